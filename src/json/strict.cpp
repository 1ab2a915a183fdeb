#include "json/strict.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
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

void Repeats::add_unreadable(const nlohmann::json& string, std::string why) {
    unreadable_[&string.get_ref<const nlohmann::json::string_t&>()] = std::move(why);
}

const std::string* Repeats::unreadable(const nlohmann::json& value) const {
    if (!value.is_string() || unreadable_.empty()) return nullptr;
    auto it = unreadable_.find(&value.get_ref<const nlohmann::json::string_t&>());
    return it == unreadable_.end() ? nullptr : &it->second;
}

namespace {

using nlohmann::json;

// Values the underlying parser would refuse although the text is
// well-formed JSON, rewritten into strings before it sees them. Each is known
// by its place among the text's strings (keys included), which the builder
// counts in the same order.
struct Rewritten {
    bool rewritten = false;                                // else the text is parsed as it is
    std::string text;                                      // the text to parse, when rewritten
    std::vector<std::pair<std::size_t, std::string>> why;  // string ordinal → reason, in order
};

// Where the scan stands in the text's structure, kept from the bytes outside
// strings alone. A number turned into a string must stand where a value
// stands: in a key's place the string would be a valid name, and text that is
// not JSON ({1e400:1}) would read as JSON. For well-formed text this is exact;
// for any other text it only keeps the rewrite out of places where no value
// stands, and the parser refuses the text as it is.
class Place {
public:
    // `c` is a byte outside strings that is not whitespace; a string counts
    // as '"', a number as '0'.
    void saw(char c) {
        if (c == '{' || c == '[') {
            objects_.push_back(c == '{');
        } else if ((c == '}' || c == ']') && !objects_.empty()) {
            objects_.pop_back();
        }
        last_ = c;
    }
    // A value may stand here: first in the text, first in an array, after a
    // name's colon or after a comma in an array.
    bool value() const {
        return last_ == 0 || last_ == '[' || last_ == ':' || (last_ == ',' && !objects_.empty() && !objects_.back());
    }

private:
    std::vector<bool> objects_;  // the open containers, innermost last: true for an object
    char last_ = 0;              // 0 before the first token
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(std::string_view s) {
    int v = 0;
    for (char c : s) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
        else return -1;
    }
    return v;
}

// A number token of JSON's grammar (-?(0|[1-9]digits)(.digits)?([eE][+-]?digits)?)
// whose value lies beyond a double, which the parser would refuse as an
// overflow. A token outside the grammar is left for the parser to refuse.
bool overflows_double(std::string_view tok) {
    auto digit = [&](std::size_t k) { return k < tok.size() && tok[k] >= '0' && tok[k] <= '9'; };
    std::size_t i = tok.starts_with('-') ? 1 : 0;
    if (!digit(i)) return false;
    const std::size_t int_start = i;
    if (tok[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    const std::string_view int_part = tok.substr(int_start, i - int_start);
    std::string_view frac;
    if (i < tok.size() && tok[i] == '.') {
        const std::size_t f = ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
        frac = tok.substr(f, i - f);
    }
    long long exp = 0;
    if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
        if (!digit(i)) return false;
        // Saturated far beyond any exponent that matters.
        for (; digit(i); ++i) exp = std::min(exp * 10 + (tok[i] - '0'), 1'000'000'000LL);
        if (neg) exp = -exp;
    }
    if (i != tok.size()) return false;
    // The decimal magnitude: how many digits stand before the point once
    // leading zeros are gone (negative for 0.000…).
    std::size_t lead = int_part.find_first_not_of('0');
    long long magnitude;
    if (lead != std::string_view::npos) {
        magnitude = static_cast<long long>(int_part.size() - lead);
    } else {
        std::size_t first = frac.find_first_not_of('0');
        if (first == std::string_view::npos) return false;  // zero
        magnitude = -static_cast<long long>(first);
    }
    magnitude += exp;
    if (magnitude < 309) return false;
    if (magnitude > 309) return true;
    // Around the limit itself only a real conversion tells.
    double v = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    return r.ec == std::errc::result_out_of_range;
}

// Scans `text` as JSON tokens and rewrites the values above. Text that is
// not well-formed is left for the parser to refuse.
Rewritten rewrite_unreadable(std::string_view text) {
    Rewritten out;
    std::size_t copied = 0;  // text[copied, …) is not yet in out.text
    std::size_t ordinal = 0;
    Place place;
    auto splice = [&](std::size_t from, std::size_t to, std::string_view with) {
        out.text.append(text.substr(copied, from - copied));
        out.text.append(with);
        copied = to;
        out.rewritten = true;
    };
    auto replace = [&](std::size_t from, std::size_t to, std::string_view with, std::string why) {
        splice(from, to, with);
        out.why.emplace_back(ordinal, std::move(why));
    };
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            std::size_t start = i++;
            std::string fixed;  // the string with its lone surrogates replaced, when it has any
            bool lone = false;
            std::size_t run = i;  // start of the stretch not yet in `fixed`
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == '"') {
                    closed = true;
                    break;
                }
                if (text[i] != '\\') {
                    ++i;
                    continue;
                }
                if (i + 1 >= text.size()) break;
                if (text[i + 1] != 'u') {
                    i += 2;
                    continue;
                }
                if (i + 6 > text.size()) break;
                int cp = hex_value(text.substr(i + 2, 4));
                if (cp < 0) break;
                bool paired = false;
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
                    int low = hex_value(text.substr(i + 8, 4));
                    paired = low >= 0xDC00 && low <= 0xDFFF;
                }
                if (paired) {
                    i += 12;
                } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                    fixed.append(text.substr(run, i - run));
                    fixed.append("\\uFFFD");
                    i += 6;
                    run = i;
                    lone = true;
                } else {
                    i += 6;
                }
            }
            if (!closed) break;  // not well-formed: the parser says so
            std::size_t end = ++i;  // just past the closing quote
            if (lone) {
                fixed.append(text.substr(run, end - 1 - run));
                const std::string with = "\"" + fixed + "\"";
                // A name with a lone surrogate names no field: it only has to
                // parse, so nothing needs remembering. The escape becomes
                // another escape, so the text's grammar is unchanged.
                if (place.value()) {
                    replace(start, end, with, "a string with a lone surrogate escape");
                } else {
                    splice(start, end, with);
                }
            }
            place.saw('"');
            ++ordinal;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t start = i;
            while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-' ||
                                       text[i] == '+' || text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
                ++i;
            }
            std::string_view tok = text.substr(start, i - start);
            if (place.value() && overflows_double(tok)) {
                // Built piece by piece: GCC 12's -O3 misreads `"\"" + std::string(tok)` as an overlapping copy.
                std::string quoted;
                quoted.reserve(tok.size() + 2);
                quoted.push_back('"');
                quoted.append(tok);
                quoted.push_back('"');
                replace(start, i, quoted, "a number beyond the range of a double");
                ++ordinal;
            }
            place.saw('0');
        } else {
            if (!is_space(c)) place.saw(c);
            ++i;
        }
    }
    // Tested by the flag: when only names were rewritten, `why` is empty.
    if (out.rewritten) out.text.append(text.substr(copied));
    return out;
}

// Builds the DOM from SAX events; the library's own DOM builder is internal
// and would not tell us about repeated member names.
class Builder {
public:
    Builder(Parsed& out, const std::vector<std::pair<std::size_t, std::string>>& unreadable)
        : out_(out), unreadable_(unreadable) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    bool string(json::string_t& v) {
        json* s = slot();
        *s = json(std::move(v));
        if (next_ < unreadable_.size() && unreadable_[next_].first == strings_) {
            out_.repeats.add_unreadable(*s, unreadable_[next_].second);
            ++next_;
        }
        ++strings_;
        return true;
    }
    bool binary(json::binary_t& v) { return put(json(std::move(v))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        ++strings_;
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
    const std::vector<std::pair<std::size_t, std::string>>& unreadable_;
    std::size_t next_ = 0;     // the next entry of unreadable_
    std::size_t strings_ = 0;  // strings (keys included) seen so far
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
    Rewritten rewritten = rewrite_unreadable(text);
    std::string_view source = rewritten.rewritten ? std::string_view(rewritten.text) : text;
    Parsed out;
    Builder builder(out, rewritten.why);
    bool ok = json::sax_parse(source.begin(), source.end(), &builder, json::input_format_t::json, true, false);
    if (!ok) {
        return std::unexpected(Error{builder.error().empty() ? "invalid JSON" : builder.error()});
    }
    return out;
}

}  // namespace quorvin_lib::json
