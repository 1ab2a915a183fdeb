#pragma once
// A digest with the length and time of the very bytes it was made of. The
// digest index vouches for a file by its length and time alone, so what it
// records must come from the open file that was read, unchanged from before
// the first byte to after the last, and never from an earlier look at the
// file's name (another file may stand there by the time it is opened).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "updater/beneath.hpp"

namespace quorvin_lib::updater {

struct Hashed {
    std::string sha256;
    // The open file's length and whole-second time while it was read;
    // nothing when that time lies before 1970 (no index entry can hold it).
    std::optional<FileStat> st;
};

// The digest of the open regular file `fd`, read from its start and no
// further than `max` bytes, with its length and time. When its length or
// time (to the nanosecond) after the read is not what it was before, the
// bytes were being changed: the error is `changed_while_read()`.
std::expected<Hashed, std::error_code> sha256_steady(int fd, std::uint64_t max);

// How far a file listed at `size` bytes is worth reading: one byte past its
// end already tells that it is not the listed file, whatever it holds beyond.
constexpr std::uint64_t read_bound(std::uint64_t size) { return size == UINT64_MAX ? size : size + 1; }

std::error_code changed_while_read();

}  // namespace quorvin_lib::updater
