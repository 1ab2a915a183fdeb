// Semantic versions: reading and ordering.
#include <charconv>

#include "framework/updater.hpp"

namespace framework::updater {

namespace {

// An empty string is not digits, so an empty part from split fails every numeric check.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, no leading zero unless it is "0", fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    // Leading zeros are refused, e.g. "01". from_chars fails on values above 2^64-1, which refuses
    // a number that does not fit.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Keeps empty parts: "1..2" gives three parts with an empty middle one, and "" gives one empty
// part, so callers can see and reject them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Identifiers of a pre-release or build part: non-empty, [0-9A-Za-z-].
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_rule) {
    // Any empty identifier, or any character outside [0-9A-Za-z-], refuses the whole list.
    for (auto id : ids) {
        if (id.empty()) return false;
        for (char c : id) {
            if (!is_identifier_char(c)) return false;
        }
        // A numeric pre-release identifier has no leading zero.
        if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    }
    return true;
}

// Numeric identifiers sort below alphanumeric ones. For example, "2" < "10" by length, "9" <
// "alpha", and two non-numeric identifiers compare byte by byte, so "Z" < "a".
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool an = is_digits(a), bn = is_digits(b);
    if (an && bn) {
        // Equal-length digit runs compare as text; a longer one is larger.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

// The build part after the first '+' is checked, then dropped without affecting the result. The
// pre-release part after the first '-' of what remains is kept. For example, "1.2.3-rc.1+b5" gives
// 1.2.3 with pre ["rc", "1"].
std::expected<Version, std::string> parse_version(std::string_view text) {
    auto bad = [&] { return std::unexpected("versión no válida: \"" + std::string(text) + "\""); };
    std::string_view rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(split(rest.substr(plus + 1), '.'), false)) return bad();
        rest = rest.substr(0, plus);
    }
    Version v;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto ids = split(rest.substr(dash + 1), '.');
        if (!valid_identifiers(ids, true)) return bad();
        for (auto id : ids) v.pre.emplace_back(id);
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3) return bad();
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return bad();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // A release is above every pre-release of it.
    if (pre.empty() && other.pre.empty()) return std::strong_ordering::equal;
    if (pre.empty()) return std::strong_ordering::greater;
    if (other.pre.empty()) return std::strong_ordering::less;
    // Identifiers are compared pairwise. When one list is a prefix of the other, the longer list
    // is larger, so 1.0.0-rc < 1.0.0-rc.1.
    for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
        if (auto c = compare_identifier(pre[i], other.pre[i]); c != 0) return c;
    }
    return pre.size() <=> other.pre.size();
}

}  // namespace framework::updater
