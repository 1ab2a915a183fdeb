#include "json/strict.hpp"

#include <vector>

namespace quorvin_lib::json {

std::string pointer_token(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

const void* Repeats::identity(const nlohmann::json& object) {
    return &object.get_ref<const nlohmann::json::object_t&>();
}

void Repeats::add(const nlohmann::json& object, std::string key, nlohmann::json earlier) {
    by_object_[identity(object)].emplace_back(std::move(key), std::move(earlier));
}

bool Repeats::contains(const nlohmann::json& object, std::string_view key) const {
    if (!object.is_object()) return false;
    auto it = by_object_.find(identity(object));
    if (it == by_object_.end()) return false;
    for (const auto& [name, earlier] : it->second) {
        if (name == key) return true;
    }
    return false;
}

const std::vector<std::pair<std::string, nlohmann::json>>& Repeats::earlier_in(const nlohmann::json& object) const {
    static const std::vector<std::pair<std::string, nlohmann::json>> none;
    if (!object.is_object()) return none;
    auto it = by_object_.find(identity(object));
    return it == by_object_.end() ? none : it->second;
}

namespace {

using nlohmann::json;

// Builds the DOM from SAX events; the library's own DOM builder is internal
// and would not tell us about repeated member names.
class Builder {
public:
    explicit Builder(Parsed& out) : out_(out) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t& v) { return put(json(std::move(v))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        Frame& f = stack_.back();
        if (auto it = f.node->find(k); it != f.node->end()) {
            // Keep the earlier value (the DOM will hold the later one).
            out_.repeats.add(*f.node, k, std::move(*it));
        }
        f.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto cut = what.find("] "); what.starts_with("[json.exception") && cut != std::string::npos) {
            what.erase(0, cut + 2);
        }
        error_ = what;
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        json* node;
        std::string key;  // pending member name when `node` is an object
    };

    json* slot() {
        if (stack_.empty()) return &out_.value;
        Frame& f = stack_.back();
        if (f.node->is_array()) {
            f.node->push_back(nullptr);
            return &f.node->back();
        }
        return &(*f.node)[f.key];
    }
    bool put(json v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(json v) {
        json* s = slot();
        *s = std::move(v);
        stack_.push_back(Frame{s, {}});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Parsed& out_;
    std::vector<Frame> stack_;
    std::string error_;
};

}  // namespace

std::expected<Parsed, Error> parse_strict(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(Error{"a byte-order mark before the JSON value is not allowed"});
    }
    // A raw NUL byte is never JSON text (not whitespace, not a token, and a
    // control character inside a string), but the parser stops at it as at
    // the end of the input: refuse it here so trailing bytes cannot hide.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(Error{"a NUL byte is not allowed in JSON text (at byte " + std::to_string(nul) + ")"});
    }
    Parsed out;
    Builder builder(out);
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    if (!ok) {
        return std::unexpected(Error{builder.error().empty() ? "invalid JSON" : builder.error()});
    }
    return out;
}

}  // namespace quorvin_lib::json
