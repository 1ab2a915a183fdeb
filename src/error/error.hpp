#pragma once
// LauncherError: the error of the shell's own commands and of the client
// updater. It crosses to the page as its display text alone, one JSON string.
// The player's commands (`tocadiscos_orden`) and the news front page
// (`portada`) fail with plain text of their own instead.
#include <string>
#include <system_error>
#include <variant>

#include "http/http.hpp"
#include "json/strict.hpp"

namespace quorvin_lib::error {

// An operating-system I/O error. Most carry the system's code; a few are made
// by the launcher with their own text ("background task failed").
struct IoError {
    std::error_code code;
    std::string text;

    explicit IoError(std::error_code c) : code(c), text(c.message()) {}
    IoError(std::error_code c, std::string t) : code(c), text(std::move(t)) {}
};

class LauncherError {
public:
    struct IoFailure { IoError error; };
    struct RequestFailure { http::Error error; };
    struct JsonFailure { json::Error error; };
    struct HashMismatch { std::string path; };
    struct TextMessage { std::string text; };

    // The three outside errors convert as they come.
    LauncherError(IoError e) : kind_(IoFailure{std::move(e)}) {}              // NOLINT(google-explicit-constructor)
    LauncherError(http::Error e) : kind_(RequestFailure{std::move(e)}) {}     // NOLINT(google-explicit-constructor)
    LauncherError(json::Error e) : kind_(JsonFailure{std::move(e)}) {}        // NOLINT(google-explicit-constructor)
    LauncherError(std::error_code c) : LauncherError(IoError(c)) {}          // NOLINT(google-explicit-constructor)

    // The launcher's own two kinds are only made on purpose.
    static LauncherError hash_mismatch(std::string manifest_path) {
        return LauncherError(HashMismatch{std::move(manifest_path)});
    }
    static LauncherError text(std::string message) { return LauncherError(TextMessage{std::move(message)}); }

    template <typename Kind>
    bool is() const {
        return std::holds_alternative<Kind>(kind_);
    }
    template <typename Kind>
    const Kind& as() const {
        return std::get<Kind>(kind_);
    }

    // The text the player reads; nothing is added before or after it.
    std::string display() const;
    // The wire form: one JSON string holding the display text.
    std::string to_json() const;

private:
    using Kind = std::variant<IoFailure, RequestFailure, JsonFailure, HashMismatch, TextMessage>;
    explicit LauncherError(Kind k) : kind_(std::move(k)) {}
    Kind kind_;
};

}  // namespace quorvin_lib::error

namespace quorvin_lib {
using error::LauncherError;
}
