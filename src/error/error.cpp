/*
 * Turns a LauncherError into the player's text by visiting its kind, and wraps that text as one
 * JSON string for the page.
 */
#include "error/error.hpp"

#include "json/write.hpp"

namespace quorvin_lib::error {

namespace {
// Merges the lambdas below into one visitor that holds all their call operators.
template <class... F>
struct overload : F... {
    using F::operator()...;
};
}  // namespace

std::string LauncherError::display() const {
    // Each of the five kinds has its own lambda; a hash mismatch puts its path in front of a fixed
    // notice.
    return std::visit(overload{
                          [](const IoFailure& k) { return k.error.text; },
                          [](const RequestFailure& k) { return k.error.text; },
                          [](const JsonFailure& k) { return k.error.message; },
                          [](const HashMismatch& k) { return k.path + " llegó dañado (sha256 distinto); se reintentará"; },
                          [](const TextMessage& k) { return k.text; },
                      },
                      kind_);
}

std::string LauncherError::to_json() const { return json::quoted(display()); }

}  // namespace quorvin_lib::error
