#pragma once
// Helpers shared by the record readers: typed access to a parsed JSON value
// that names the place of a fault ("at /files/2/size") and knows which
// members occurred twice in the text they came from.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/strict.hpp"

namespace quorvin_lib::json {

// A position in a parsed document. Cheap: holds references and the pointer text.
class Node {
public:
    // `repeats` is null for a value that did not come from text (no name can repeat there).
    Node(const nlohmann::json& value, const Repeats* repeats, std::string pointer = {})
        : value_(value), repeats_(repeats), pointer_(std::move(pointer)) {}

    const nlohmann::json& value() const { return value_; }
    const std::string& pointer() const { return pointer_; }

    Node member(std::string_view key, const nlohmann::json& v) const {
        return Node(v, repeats_, pointer_ + "/" + pointer_token(key));
    }
    Node element(std::size_t index, const nlohmann::json& v) const {
        return Node(v, repeats_, pointer_ + "/" + std::to_string(index));
    }
    // True when member `key` of this object occurred twice in the source text.
    bool repeated(std::string_view key) const { return repeats_ && repeats_->contains(value_, key); }
    // The earlier values of this object's repeated members, with their names.
    const std::vector<std::pair<std::string, nlohmann::json>>& earlier_values() const;

    Error fail(std::string what) const;

    std::expected<std::string, Error> text() const;
    std::expected<std::uint64_t, Error> whole_number() const;

private:
    const nlohmann::json& value_;
    const Repeats* repeats_;
    std::string pointer_;
};

// "a string", "null", "an array", … for messages.
std::string describe(const nlohmann::json& v);

// The object form of a record whose fields are `names`: exact, case-sensitive
// names in any order, other members skipped, one of these names occurring
// twice refused. `field(index, node)` reads one field. Gives which fields
// were present.
template <std::size_t N, typename Field>
std::expected<std::array<bool, N>, Error> read_fields(const Node& n, const std::array<std::string_view, N>& names,
                                                      Field field) {
    std::array<bool, N> seen{};
    for (auto it = n.value().begin(); it != n.value().end(); ++it) {
        for (std::size_t i = 0; i < N; ++i) {
            if (it.key() != names[i]) continue;
            if (n.repeated(names[i])) return std::unexpected(n.fail("duplicate field `" + std::string(names[i]) + "`"));
            auto done = field(i, n.member(names[i], it.value()));
            if (!done) return std::unexpected(done.error());
            seen[i] = true;
        }
    }
    return seen;
}

// The first of `names` (in their order) that `seen` lacks, as an error.
template <std::size_t N>
std::expected<void, Error> require_fields(const Node& n, const std::array<std::string_view, N>& names,
                                          const std::array<bool, N>& seen, std::size_t count = N) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!seen[i]) return std::unexpected(n.fail("missing field `" + std::string(names[i]) + "`"));
    }
    return {};
}

// Reads a record from text with `reader(Node) -> expected<T, Error>`.
template <typename Reader>
auto read_text(std::string_view text, Reader reader) -> decltype(reader(std::declval<Node>())) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    return reader(Node(parsed->value, &parsed->repeats));
}

}  // namespace quorvin_lib::json
