/*
 * Works out the user's data, config and cache base folders from an XDG variable and HOME. Each
 * folder has a two-argument form that takes the values directly and a no-argument form that reads
 * them from the process environment. All three go through one resolver. An absolute XDG value
 * wins; otherwise an absolute HOME is joined with a fixed relative folder; otherwise the result is
 * an error.
 */
#include "framework/xdg.hpp"

#include <cstdlib>

namespace framework::xdg {

namespace {
std::expected<std::filesystem::path, Error> resolve(const char* specific, const char* home, const char* fallback) {
    // Relative values are invalid by the base-directory rules and are ignored.
    if (specific && *specific == '/') return std::filesystem::path(specific);
    // With XDG_CONFIG_HOME unset and HOME "/home/a", config_home gives "/home/a/.config". A
    // relative HOME such as "a" falls through to the error.
    if (home && *home == '/') return std::filesystem::path(home) / fallback;
    return std::unexpected(Error{"unknown path"});
}
}  // namespace

std::expected<std::filesystem::path, Error> data_home(const char* xdg_data_home, const char* home) {
    return resolve(xdg_data_home, home, ".local/share");
}
std::expected<std::filesystem::path, Error> data_home() {
    return data_home(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

std::expected<std::filesystem::path, Error> config_home(const char* xdg_config_home, const char* home) {
    return resolve(xdg_config_home, home, ".config");
}
std::expected<std::filesystem::path, Error> config_home() {
    return config_home(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::expected<std::filesystem::path, Error> cache_home(const char* xdg_cache_home, const char* home) {
    return resolve(xdg_cache_home, home, ".cache");
}
std::expected<std::filesystem::path, Error> cache_home() {
    return cache_home(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
}

}  // namespace framework::xdg
