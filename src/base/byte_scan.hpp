#pragma once
// Scans over text eight bytes at a time, for the JSON writer and readers and
// the UTF-8 check: long runs of plain bytes are passed over word by word and
// only the byte that stops a run is looked at on its own.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvin_lib::byte_scan {

inline constexpr std::uint64_t ones = 0x0101010101010101ull;
inline constexpr std::uint64_t highs = 0x8080808080808080ull;

inline std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The high bit of each byte of `w` that is '"', '\\' or below 0x20, and when
// `stop_high` of each byte of 0x80 or above. The lowest flagged byte is
// always a real one (a borrow only ever carries past a flagged byte, into
// the bytes above it).
template <bool stop_high>
inline std::uint64_t stops(std::uint64_t w) {
    const std::uint64_t q = w ^ (ones * '"');
    const std::uint64_t b = w ^ (ones * '\\');
    std::uint64_t m = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
    m &= highs;
    if constexpr (stop_high) m |= w & highs;
    return m;
}

template <bool stop_high>
inline bool stops_at(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20 || (stop_high && c >= 0x80);
}

// The position of the first byte of `s` at or after `from` that a JSON
// string cannot hold as it is: '"', '\\', a control byte, and when
// `stop_high` a byte of 0x80 or above (the start of a sequence to check).
// s.size() when there is none.
template <bool stop_high>
inline std::size_t plain_end(std::string_view s, std::size_t from) {
    const char* p = s.data();
    std::size_t i = from;
    for (; i + 8 <= s.size(); i += 8) {
        if (const std::uint64_t m = stops<stop_high>(word_at(p + i)); m != 0) {
            if constexpr (std::endian::native == std::endian::little) return i + std::countr_zero(m) / 8;
            break;  // the flags' order is the bytes' order only on little-endian: find it byte by byte
        }
    }
    for (; i < s.size(); ++i) {
        if (stops_at<stop_high>(static_cast<unsigned char>(p[i]))) return i;
    }
    return s.size();
}

// The position of the first byte of 0x80 or above at or after `from`, or s.size().
inline std::size_t ascii_end(std::string_view s, std::size_t from) {
    const char* p = s.data();
    std::size_t i = from;
    while (i + 8 <= s.size() && (word_at(p + i) & highs) == 0) i += 8;
    while (i < s.size() && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

}  // namespace quorvin_lib::byte_scan
