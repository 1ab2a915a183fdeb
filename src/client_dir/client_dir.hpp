#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

#include "base/file_io.hpp"
#include "error/error.hpp"
#include "framework/app_handle.hpp"
#include "manifest/road_bounds.hpp"

namespace quorvin_lib {

// The client folder: $QUORVIN_CLIENTE exactly as it is set (a relative
// value stays relative, an empty one is an empty path), else the local
// application-data folder joined with "Quorvin" and "cliente". Existence is
// not looked at, nor is the working folder.
std::expected<std::filesystem::path, LauncherError> client_dir(const framework::AppHandle& app);

// The same folder named from the root, for work that must not depend on
// the working folder (a started program changes into it): a relative
// folder, the empty one included, is taken against the working folder now,
// and fails when that folder is gone.
std::expected<std::filesystem::path, LauncherError> absolute_client_dir(const std::filesystem::path& dir);

// The record folder `.quorvin` of the client folder, opened without
// following a link (with `create`, made when missing).
std::expected<file_io::Dir, std::error_code> record_dir(const std::filesystem::path& client_dir, bool create);

// Longest installed-client record and digest index that are read: what the
// largest manifest taken can write (a release of half a million files writes
// about 100 MB for the record, 80 MB for the index); anything longer is no
// record of ours and reads as a broken one.
inline constexpr std::size_t RECORD_MAX_BYTES = quorvin_lib::road::record_bytes;

}  // namespace quorvin_lib
