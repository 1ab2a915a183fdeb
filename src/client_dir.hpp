#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

#include "error.hpp"
#include "file_io.hpp"
#include "framework/app_handle.hpp"
#include "framework/road_bounds.hpp"

namespace quorvin_lib {

// The client folder: $QUORVIN_CLIENTE (a relative value taken against the
// launcher's working folder, an empty one being that folder itself), else
// the local application-data folder joined with "Quorvin" and "cliente".
// Always absolute, so that a later change of folder (starting the game in
// it) cannot change what it names. Existence is not looked at.
std::expected<std::filesystem::path, LauncherError> client_dir(const framework::AppHandle& app);

// The record folder `.quorvin` of the client folder, opened without
// following a link (with `create`, made when missing).
std::expected<file_io::Dir, std::error_code> record_dir(const std::filesystem::path& client_dir, bool create);

// Longest installed-client record and digest index that are read: what the
// largest manifest taken can write (a release of half a million files writes
// about 100 MB for the record, 80 MB for the index); anything longer is no
// record of ours and reads as a broken one.
inline constexpr std::size_t RECORD_MAX_BYTES = framework::road::record_bytes;

}  // namespace quorvin_lib
