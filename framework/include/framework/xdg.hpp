#pragma once
// The per-user folders of a Linux desktop (XDG base directories).
#include <expected>
#include <filesystem>

#include "framework/error.hpp"

namespace framework::xdg {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share;
// "unknown path" when neither is usable. Values are passed in so callers
// and tests decide where they come from.
std::expected<std::filesystem::path, Error> data_home(const char* xdg_data_home, const char* home);
// The same from this process's environment.
std::expected<std::filesystem::path, Error> data_home();

// $XDG_CONFIG_HOME, else $HOME/.config, by the same rules.
std::expected<std::filesystem::path, Error> config_home(const char* xdg_config_home, const char* home);
std::expected<std::filesystem::path, Error> config_home();

// $XDG_CACHE_HOME, else $HOME/.cache, by the same rules.
std::expected<std::filesystem::path, Error> cache_home(const char* xdg_cache_home, const char* home);
std::expected<std::filesystem::path, Error> cache_home();

}  // namespace framework::xdg
