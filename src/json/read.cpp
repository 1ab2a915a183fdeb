/*
 * Typed reads of a parsed value that report faults with their JSON pointer. Before checking a
 * value's type, they ask the Repeats record whether the string was put there by the strict
 * parser's rewrite, and report the original reason instead.
 */
#include "json/read.hpp"

namespace quorvin_lib::json {

std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::number_unsigned: return "an unsigned integer";
        case nlohmann::json::value_t::number_integer:
            // A signed integer can still be zero or positive (a parsed "-0", or json(5) built in
            // code), so the sign picks the wording.
            return v.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
        case nlohmann::json::value_t::number_float: return "a number with a fraction or exponent";
        default: return "a value of another type";
    }
}

const std::vector<std::pair<std::string, nlohmann::json>>& Node::earlier_values() const {
    // The empty static gives a reference that stays valid when there is no Repeats or no entry.
    static const std::vector<std::pair<std::string, nlohmann::json>> none;
    return repeats_ ? repeats_->earlier_in(value_) : none;
}

Error Node::fail(std::string what) const {
    // For example, "missing field `size`" at pointer "/files/2" becomes "missing field `size` (at
    // /files/2)"; an empty pointer means the root.
    return Error{what + " (at " + (pointer_.empty() ? std::string("the top level") : pointer_) + ")"};
}

std::expected<std::string, Error> Node::text() const {
    // Checked before the type: a rewritten value is a string in the DOM, so without this check the
    // replacement text would be returned as if it had been read.
    if (const std::string* why = repeats_ ? repeats_->unreadable(value_) : nullptr) {
        return std::unexpected(fail("expected a string, found " + *why));
    }
    if (!value_.is_string()) return std::unexpected(fail("expected a string, found " + describe(value_)));
    return value_.get<std::string>();
}

std::expected<std::uint64_t, Error> Node::whole_number() const {
    if (const std::string* why = repeats_ ? repeats_->unreadable(value_) : nullptr) {
        return std::unexpected(fail("expected a whole number from 0 to 18446744073709551615, found " + *why));
    }
    if (value_.is_number_unsigned()) return value_.get<std::uint64_t>();
    // A parsed "-0" arrives as a signed zero, and a value built in code from a
    // plain int (json(5)) holds a signed integer: a non-negative one is still
    // a whole number.
    if (value_.is_number_integer() && value_.get<std::int64_t>() >= 0) {
        // The check above keeps this cast from wrapping a negative value.
        return static_cast<std::uint64_t>(value_.get<std::int64_t>());
    }
    return std::unexpected(fail("expected a whole number from 0 to 18446744073709551615, found " + describe(value_)));
}

}  // namespace quorvin_lib::json
