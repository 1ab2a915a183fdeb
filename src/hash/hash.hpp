#pragma once
// File digests.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorvin_lib::hash {

// Size of the pieces a file is read in, into one buffer per call.
inline constexpr std::size_t PIECE = 256 * 1024;

// The file's SHA-256 as 64 lowercase hexadecimal digits, or the I/O error
// that stopped the read (nothing is retried).
// Only a regular file is read: anything else (a FIFO, a device, a folder)
// is an error at once, never a wait or an endless read.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);
// The same of an open file, read from its start (the offset is not used),
// and of its first `max` bytes when it holds more: a file that grows while
// it is read is not followed for ever.
std::expected<std::string, std::error_code> sha256_fd(int fd, std::uint64_t max = UINT64_MAX);

// The same digest of bytes in memory (for tests and small records).
std::string sha256_hex(std::string_view bytes);

}  // namespace quorvin_lib::hash
