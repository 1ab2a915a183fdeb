#pragma once
// Strict JSON reading for the launcher's records.
//
// The records refuse a field that occurs twice in one object, which a plain
// DOM parse cannot show (the later member silently wins). `parse_strict`
// builds the DOM and also remembers every member that occurred twice, by its
// object and name (never by a path, which would cost the depth for every
// repeat), so a record reader can refuse exactly its own field names and let
// any other name repeat.
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvin_lib::json {

struct Error {
    std::string message;
};

// The members whose name occurred more than once in their object, with the
// earlier values that the DOM's last value replaced. An object is known by
// its storage, which stays at one address while the DOM is built, moved and
// read; every object of the parse stays alive with the DOM (earlier values
// are kept here), so no address is reused.
class Repeats {
public:
    void add(const nlohmann::json& object, std::string key, nlohmann::json earlier);
    // True when member `key` of `object` occurred more than once.
    bool contains(const nlohmann::json& object, std::string_view key) const;
    // The earlier values of the repeated members of `object`, with their
    // names, in text order (empty when no name repeated there).
    const std::vector<std::pair<std::string, nlohmann::json>>& earlier_in(const nlohmann::json& object) const;

    // Values that the text held but that no record can take: a number
    // beyond the range of a double, a string with a lone surrogate escape.
    // They stand in the DOM as strings (so that a member that is skipped
    // costs nothing), and a reader that would use one refuses it with
    // `why`. Known by the string's storage, like objects above.
    void add_unreadable(const nlohmann::json& string, std::string why);
    // The reason `value` cannot be read, or null.
    const std::string* unreadable(const nlohmann::json& value) const;
    // How many such values the text held.
    std::size_t unreadable_count() const { return unreadable_.size(); }

private:
    static const void* identity(const nlohmann::json& object);
    std::unordered_map<const void*, std::vector<std::pair<std::string, nlohmann::json>>> by_object_;
    std::unordered_map<const void*, std::string> unreadable_;
};

struct Parsed {
    nlohmann::json value;
    Repeats repeats;
};

// One JSON value, with only space, tab, line feed and carriage return around
// it. A number beyond the range of a double and a string holding a lone
// surrogate escape do not fail the parse: they are kept as unreadable values
// (see Repeats), so that a record refuses them only where it reads them. A byte-order mark is refused (the underlying parser would skip it), and
// so is a NUL byte anywhere (the underlying parser takes it for the end of
// the input and would accept "{}\0garbage").
std::expected<Parsed, Error> parse_strict(std::string_view text);

// RFC 6901 escaping of one reference token.
std::string pointer_token(std::string_view key);

}  // namespace quorvin_lib::json
