#pragma once
// Hand-written JSON output: the records are written with a fixed member order
// and exactly the escapes JSON requires, byte for byte the same every time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvin_lib::json {

// Appends `s` as a JSON string: quotation mark, reverse solidus and control
// characters below U+0020 are escaped, nothing else (non-ASCII stays UTF-8).
// Invalid UTF-8 is written as U+FFFD.
void write_string(std::string& out, std::string_view s);
// How many bytes write_string writes for `s` beyond its own bytes and the two
// quotation marks: what its escapes add (exact for valid UTF-8).
std::size_t escape_width(std::string_view s);
void write_number(std::string& out, std::uint64_t n);
// How many bytes write_number writes for `n`.
std::size_t number_width(std::uint64_t n);

std::string quoted(std::string_view s);

}  // namespace quorvin_lib::json
