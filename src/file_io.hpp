#pragma once
// Whole-file reads and writes for the launcher's small records.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvin_lib::file_io {

// The whole content of a regular file (a folder is an error, EISDIR).
std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` in place.
std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` atomically: written whole to a new file beside
// it, flushed to disk, then renamed over it, so a reader sees the old content
// or the new one and never a part. The new file is removed on failure. The
// file is readable and writable by the user only.
std::expected<void, std::error_code> replace_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvin_lib::file_io
