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
        if (f.node->contains(k)) {
            out_.duplicates.insert(path_of_member(k));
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

    // The pointer of member `k` of the innermost open object, built only when
    // a duplicate turns up.
    std::string path_of_member(const std::string& k) const {
        std::string p;
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
            const Frame& f = stack_[i];
            p += '/';
            if (f.node->is_array()) p += std::to_string(f.node->size() - 1);
            else p += pointer_token(f.key);
        }
        p += '/';
        p += pointer_token(k);
        return p;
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
    Parsed out;
    Builder builder(out);
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    if (!ok) {
        return std::unexpected(Error{builder.error().empty() ? "invalid JSON" : builder.error()});
    }
    return out;
}

}  // namespace quorvin_lib::json
