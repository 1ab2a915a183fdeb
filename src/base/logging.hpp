#pragma once
// The launcher's loggers: one per target, errors only unless SPDLOG_LEVEL
// says otherwise, written to standard error.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace quorvin_lib::logging {

inline constexpr std::string_view UPDATER = "quorvin_lib::updater";
inline constexpr std::string_view TOCADISCOS = "quorvin_lib::tocadiscos";

// Sets the levels from the environment and creates the loggers; safe to call
// more than once and from any thread (the first call does the work).
void init();

// The logger of `target` (one of the names above); init() runs first if needed.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace quorvin_lib::logging
