/*
 * Splits a request body that must be one JSON object into its members, keeping each value as a
 * byte range of the body and parsing only the small values into json. A private scanner checks the
 * JSON grammar without building any values. It steps over plain string bytes eight at a time and
 * tracks nesting on a stack, not by recursion. read_args drives that scanner across the top-level
 * object, lets the last of repeated keys win, and then parses every value shorter than `large`.
 * is_plain_json runs the same scanner over text made only of ASCII.
 */
#include "framework/args_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace framework {

namespace {

using json = nlohmann::json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when one of the eight bytes of `x` is a quote, a backslash, below
// 0x20 or above 0x7f: the bytes a string scan must look at one by one.
bool needs_a_look(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const std::uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
    // Subtracting 0x20 from every byte sets a byte's high bit only when that byte was below 0x20.
    // The `& ~x` masks bytes whose high bit was already set, and the `x` term in the return
    // catches those.
    const std::uint64_t low = (x - ones * 0x20) & ~x;
    // The XOR above turns each quote byte into zero, and the same borrow trick with 0x01 flags
    // zero bytes. For a word such as "abcdefgh", nothing is flagged, so string() steps over all
    // eight bytes at once.
    const std::uint64_t zero_q = (quote - ones) & ~quote;
    const std::uint64_t zero_b = (backslash - ones) & ~backslash;
    return ((x | low | zero_q | zero_b) & highs) != 0;
}

// A scan over one JSON text, with the rules of nlohmann::json::parse: the
// grammar of RFC 8259, strings of valid UTF-8 with escapes whose surrogates
// pair up, and no number beyond the range of a double.
class Scan {
public:
    // The scan starts at `at`, which lets read_args begin after a UTF-8 byte order mark.
    explicit Scan(std::string_view text, std::size_t at) : t_(text), i_(at) {}

    std::size_t at() const { return i_; }
    const std::string& error() const { return error_; }
    bool at_end() const { return i_ >= t_.size(); }
    // Has no bounds check, so callers test at_end() first.
    char peek() const { return t_[i_]; }
    void skip() { ++i_; }

    void space() {
        while (i_ < t_.size() && is_space(t_[i_])) ++i_;
    }

    bool take(char c, const char* what) {
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return fail(what);
    }

    // Keeps only the first error, so a later fail in an outer caller cannot overwrite the precise
    // position, e.g. "at byte 5: ':' was expected". It returns false so that callers can write
    // `return fail(...)`.
    bool fail(const char* what) {
        if (error_.empty()) error_ = "at byte " + std::to_string(i_) + ": " + what;
        return false;
    }

    bool string() {
        if (!take('"', "a string was expected")) return false;
        const char* p = t_.data();
        const std::size_t n = t_.size();
        for (;;) {
            // The word loop runs only while a whole eight-byte word remains. A flagged word and
            // the tail end are read one byte at a time, and then the word loop resumes.
            while (i_ + 8 <= n) {
                std::uint64_t word;
                // memcpy reads the word without assuming the alignment of p + i_.
                std::memcpy(&word, p + i_, 8);
                if (needs_a_look(word)) break;
                i_ += 8;
            }
            if (i_ >= n) return fail("the string does not end");
            const auto c = static_cast<unsigned char>(p[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c < 0x20) {
                return fail("a control character in a string");
            } else if (c >= 0x80) {
                if (!utf8()) return false;
            } else {
                // Covers plain ASCII, including the harmless bytes of a flagged word.
                ++i_;
            }
        }
    }

    // One value, however deeply nested, without recursion.
    bool value() {
        // Holds '{' or '[' for each open container. Its last entry decides which closing character
        // is expected.
        std::vector<char> open;
        for (;;) {
            space();
            if (at_end()) return fail("a value was expected");
            const char c = t_[i_];
            bool done = true;  // a whole value was read; else a container was opened
            if (c == '{' || c == '[') {
                ++i_;
                space();
                const char close = c == '{' ? '}' : ']';
                // An empty container closes at once and counts as a whole value.
                if (i_ < t_.size() && t_[i_] == close) {
                    ++i_;
                } else {
                    open.push_back(c);
                    // After '{', the first member's name and colon are read here, so the next pass
                    // reads that member's value.
                    if (c == '{' && !member_name()) return false;
                    done = false;
                }
            } else if (c == '"') {
                if (!string()) return false;
            } else if (c == '-' || is_digit(c)) {
                if (!number()) return false;
            } else if (c == 't') {
                if (!word("true")) return false;
            } else if (c == 'f') {
                if (!word("false")) return false;
            } else if (c == 'n') {
                if (!word("null")) return false;
            } else {
                return fail("a value was expected");
            }
            if (!done) continue;
            // After a value: close what ends here, up to the next value.
            for (;;) {
                // An empty stack means the outermost value just ended, and the scan stops right
                // after it.
                if (open.empty()) return true;
                space();
                if (at_end()) return fail("the text ends inside a value");
                const char k = t_[i_];
                const char close = open.back() == '{' ? '}' : ']';
                if (k == close) {
                    ++i_;
                    open.pop_back();
                    continue;
                }
                if (k != ',') return fail(open.back() == '{' ? "',' or '}' was expected" : "',' or ']' was expected");
                ++i_;
                // In an object, each comma must be followed by a name. In an array, the next pass
                // reads a value, so a trailing comma such as "[1,]" fails there. For example,
                // "[1,{\"a\":2}]" opens '[', reads 1, opens '{', reads "a": and 2, then pops '}'
                // and ']' and returns true.
                if (open.back() == '{') {
                    space();
                    if (!member_name()) return false;
                }
                break;
            }
        }
    }

    // A member's name and its colon (whitespace after the colon is left).
    bool member_name() {
        if (!string()) return false;
        space();
        return take(':', "':' was expected");
    }

private:
    bool word(std::string_view w) {
        // substr clamps at the end of the text, so a cut-off tail such as "tru" fails as an
        // unknown word.
        if (t_.substr(i_, w.size()) != w) return fail("an unknown word");
        i_ += w.size();
        return true;
    }

    bool hex4(unsigned& out) {
        if (i_ + 4 > t_.size()) return fail("a \\u escape needs four hex digits");
        out = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(t_[i_ + k]);
            if (h < 0) return fail("a \\u escape needs four hex digits");
            out = out * 16 + static_cast<unsigned>(h);
        }
        i_ += 4;
        return true;
    }

    bool escape() {
        ++i_;  // the backslash
        if (at_end()) return fail("the string does not end");
        const char e = t_[i_++];
        switch (e) {
            // The escape letter was already consumed by the i_++ above, so these are done.
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
            case 'u': break;
            default: return fail("an unknown escape");
        }
        unsigned unit = 0;
        if (!hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("a low surrogate without its high one");
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        if (t_.substr(i_, 2) != "\\u") return fail("a high surrogate without its low one");
        i_ += 2;
        unsigned low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("a high surrogate without its low one");
        return true;
    }

    bool utf8() {
        // Past the end, byte() gives 0, which no continuation range accepts, so a cut-off sequence
        // fails.
        auto byte = [&](std::size_t k) { return i_ + k < t_.size() ? static_cast<unsigned char>(t_[i_ + k]) : 0u; };
        auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) { return b >= lo && b <= hi; };
        const unsigned b0 = byte(0);
        std::size_t len = 0;
        // The lead byte sets the sequence length, and the narrowed second-byte ranges refuse
        // overlong forms (C0, C1, E0 below A0, F0 below 90), encoded surrogates (ED above 9F) and
        // code points above U+10FFFF (F4 above 8F). Lead bytes F5 to FF and stray continuation
        // bytes leave len at 0. For example, "é" is C3 A9, with len 2.
        if (b0 >= 0xC2 && b0 <= 0xDF) len = cont(byte(1)) ? 2 : 0;
        else if (b0 == 0xE0) len = cont(byte(1), 0xA0) && cont(byte(2)) ? 3 : 0;
        else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) len = cont(byte(1)) && cont(byte(2)) ? 3 : 0;
        else if (b0 == 0xED) len = cont(byte(1), 0x80, 0x9F) && cont(byte(2)) ? 3 : 0;
        else if (b0 == 0xF0) len = cont(byte(1), 0x90) && cont(byte(2)) && cont(byte(3)) ? 4 : 0;
        else if (b0 >= 0xF1 && b0 <= 0xF3) len = cont(byte(1)) && cont(byte(2)) && cont(byte(3)) ? 4 : 0;
        else if (b0 == 0xF4) len = cont(byte(1), 0x80, 0x8F) && cont(byte(2)) && cont(byte(3)) ? 4 : 0;
        if (len == 0) return fail("invalid UTF-8 in a string");
        i_ += len;
        return true;
    }

    bool number() {
        const std::size_t start = i_;
        if (t_[i_] == '-') ++i_;
        if (at_end() || !is_digit(t_[i_])) return fail("a digit was expected");
        // A leading zero stands alone, so in "012" only "0" is read and the caller then fails on
        // the '1'.
        if (t_[i_] == '0') {
            ++i_;
        } else {
            while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
        }
        bool fraction_or_exponent = false;
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            if (at_end() || !is_digit(t_[i_])) return fail("a digit was expected after the point");
            while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
            fraction_or_exponent = true;
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (at_end() || !is_digit(t_[i_])) return fail("a digit was expected in the exponent");
            while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
            fraction_or_exponent = true;
        }
        // A whole number that fits 64 bits is no double; anything else is
        // read as one, and refused when it overflows.
        if (!fraction_or_exponent && i_ - start <= 19) return true;
        return finite(t_.substr(start, i_ - start)) ? true : fail("a number beyond the range of a double");
    }

    // Whether the number reads as a finite double (an underflow reads as
    // zero or a denormal, which is finite).
    static bool finite(std::string_view number) {
        double d = 0;
        const char* first = number.data() + (number.front() == '-' ? 1 : 0);
        auto [end, ec] = std::from_chars(first, number.data() + number.size(), d);
        (void)end;
        // Any other outcome counts as finite here. from_chars reports out of range for magnitudes
        // that are too large and too small alike, and the rest of this function tells the two
        // apart.
        if (ec != std::errc::result_out_of_range) return true;
        // Out of range both ways: the magnitude's decimal exponent tells which.
        std::string_view digits = std::string_view(first, number.data() + number.size() - first);
        std::size_t e = digits.find_first_of("eE");
        std::string_view mantissa = digits.substr(0, e);
        long long exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view ex = digits.substr(e + 1);
            bool negative = !ex.empty() && ex.front() == '-';
            if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
            // Growth stops past 100000, which keeps a very long exponent from overflowing long
            // long. Any such exponent is far out of range either way.
            for (char c : ex) exponent = exponent > 100000 ? exponent : exponent * 10 + (c - '0');
            if (negative) exponent = -exponent;
        }
        std::size_t point = mantissa.find('.');
        std::size_t first_digit = mantissa.find_first_of("123456789");
        // A mantissa with no nonzero digit is zero, whatever its exponent.
        if (first_digit == std::string_view::npos) return true;  // a zero
        long long integer_digits = static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
        long long position = static_cast<long long>(first_digit) - (point != std::string_view::npos && first_digit > point ? 1 : 0);
        // The sum is the count of digits before the point once the exponent is applied. A positive
        // count means a magnitude of at least 1, which must have been an overflow. For example,
        // "1e400" gives 1 - 0 + 400 = 401 and is refused. "0.001e-400" gives 1 - 3 - 400 = -402,
        // an underflow, and is kept.
        return integer_digits - position + exponent <= 0;
    }

    std::string_view t_;
    std::size_t i_;
    std::string error_;
};

// Takes a key as scanned, quotes included. A key without a backslash is its raw bytes between the
// quotes, and only escaped keys go through a full parse to decode them.
std::string member_key(std::string_view quoted) {
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    return json::parse(quoted).get<std::string>();  // checked already: it parses
}

}  // namespace

// Does a linear search. Keys are unique because read_args replaces repeated ones in place.
const ArgsText::Member* ArgsText::find(std::string_view key) const {
    for (const auto& m : members) {
        if (m.key == key) return &m;
    }
    return nullptr;
}

bool is_plain_json(std::string_view text) {
    // Any byte of 0x80 or above refuses the text before scanning begins, so only ASCII text
    // passes.
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    Scan s(text, 0);
    if (!s.value()) return false;
    s.space();
    // Only whitespace may follow the one value. Empty text already fails in value().
    return s.at_end();
}

std::expected<ReadArgs, std::string> read_args(std::string body, std::size_t large) {
    ReadArgs out;
    const std::string_view t = body;
    // A leading UTF-8 byte order mark is skipped.
    Scan s(t, t.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0);
    s.space();
    if (!s.take('{', "one JSON object was expected")) return std::unexpected(s.error());
    // Maps each key to its index in members. A repeated key replaces the earlier value in its
    // first position. For example, {"a":1,"b":2,"a":3} gives a (value 3) and then b.
    std::unordered_map<std::string, std::size_t> seen;
    s.space();
    if (!s.at_end() && s.peek() == '}') {
        s.skip();
    } else {
        for (;;) {
            s.space();
            const std::size_t key_begin = s.at();
            if (!s.string()) return std::unexpected(s.error());
            std::string key = member_key(t.substr(key_begin, s.at() - key_begin));
            s.space();
            if (!s.take(':', "':' was expected")) return std::unexpected(s.error());
            s.space();
            // The value starts after the whitespace and, once set, ends right after the value. The
            // range holds the value's text exactly, without surrounding space.
            ArgsText::Member m{std::move(key), s.at(), 0};
            if (!s.value()) return std::unexpected(s.error());
            m.end = s.at();
            if (auto [it, fresh] = seen.try_emplace(m.key, out.text.members.size()); fresh) {
                out.text.members.push_back(std::move(m));
            } else {
                out.text.members[it->second] = std::move(m);  // the last of repeated keys counts
            }
            s.space();
            if (!s.at_end() && s.peek() == ',') {
                s.skip();
                continue;
            }
            if (!s.take('}', "',' or '}' was expected")) return std::unexpected(s.error());
            break;
        }
    }
    s.space();
    if (!s.at_end()) {
        s.fail("text after the object");
        return std::unexpected(s.error());
    }
    for (const auto& m : out.text.members) {
        // Values of `large` bytes or more stay only as ranges, and a `large` of 0 parses none.
        if (m.end - m.begin >= large) continue;
        // The parse runs with exceptions turned off, so a failure shows as a discarded value
        // instead of a throw.
        json v = json::parse(t.substr(m.begin, m.end - m.begin), nullptr, false);
        if (v.is_discarded()) return std::unexpected("the member " + m.key + " does not parse");
        out.small[m.key] = std::move(v);
    }
    // Members hold offsets rather than views, so they still index the body after it moves into the
    // result.
    out.text.body = std::move(body);
    return out;
}

}  // namespace framework
