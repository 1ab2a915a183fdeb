#pragma once
// Where the updater talks to and the waits it keeps. Production uses
// `from_build()`; tests pass their own loopback endpoints and, where a real
// wait would take minutes, shorter limits.
#include <chrono>
#include <string>

#include "base/runtime.hpp"
#include "http/http.hpp"

namespace quorvin_lib::updater {

struct Limits {
    std::chrono::milliseconds head{std::chrono::seconds(60)};   // request handed over → response head
    std::chrono::milliseconds chunk{std::chrono::seconds(60)};  // between two chunks of a body
    std::chrono::milliseconds pause_step{600};                  // pause after failed attempt k: k × this
};

inline constexpr int ATTEMPTS = 4;
inline constexpr std::size_t PARALLEL_DOWNLOADS = 8;

struct Settings {
    std::string manifest_url;
    std::string base_url;
    http::RootSet roots;
    Limits limits;
    runtime::Executor* executor = nullptr;
};

// The build's addresses and roots, the real limits, the shared runtime.
Settings from_build();

}  // namespace quorvin_lib::updater
