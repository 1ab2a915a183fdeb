#pragma once
#include <expected>
#include <filesystem>

#include "error.hpp"
#include "framework/app_handle.hpp"

namespace quorvin_lib {

// The client folder: $QUORVIN_CLIENTE taken as is, else the local
// application-data folder joined with "Quorvin" and "cliente". Existence is
// not looked at.
std::expected<std::filesystem::path, LauncherError> client_dir(const framework::AppHandle& app);

}  // namespace quorvin_lib
