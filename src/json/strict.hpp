#pragma once
// Strict JSON reading for the launcher's records.
//
// The records refuse a field that occurs twice in one object, which a plain
// DOM parse cannot show (the later member silently wins). `parse_strict`
// builds the DOM and also remembers every member that occurred twice, by its
// JSON pointer, so a record reader can refuse exactly its own field names and
// let any other name repeat.
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace quorvin_lib::json {

struct Error {
    std::string message;
};

struct Parsed {
    nlohmann::json value;
    // JSON pointers ("/files", "/files/0/path", …) of members whose name
    // occurred more than once in their object; the DOM holds the last value.
    std::unordered_set<std::string> duplicates;
};

// One JSON value, with only space, tab, line feed and carriage return around
// it. A byte-order mark is refused (the underlying parser would skip it).
std::expected<Parsed, Error> parse_strict(std::string_view text);

// RFC 6901 escaping of one reference token.
std::string pointer_token(std::string_view key);

}  // namespace quorvin_lib::json
