#include "base/logging.hpp"

#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace quorvin_lib::logging {

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        spdlog::set_level(spdlog::level::err);
        // Loggers made through the registry's factory take the levels read
        // from the environment, also those made later.
        for (auto target : {UPDATER, TOCADISCOS}) spdlog::stderr_logger_mt(std::string(target));
        spdlog::cfg::load_env_levels();
    });
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    init();
    auto found = spdlog::get(std::string(target));
    // Only the fixed targets above are asked for; anything else is a bug.
    if (!found) std::abort();
    return found;
}

}  // namespace quorvin_lib::logging
