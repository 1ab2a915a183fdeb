#include "json/write.hpp"

#include <charconv>

#include "base/byte_scan.hpp"
#include "base/utf8.hpp"

namespace quorvin_lib::json {

namespace {

void escape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(u, sizeof u);
        }
    }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    out += '"';
    // The common text, plain ASCII with nothing to escape, is one scan and
    // one copy.
    std::size_t stop = byte_scan::plain_end<true>(s, 0);
    if (stop == s.size()) {
        out.append(s);
        out += '"';
        return;
    }
    // JSON text must be valid UTF-8; texts from the system (paths, error
    // messages) may not be, so they are repaired rather than passed on broken.
    // What comes before the first high byte is ASCII, so the check starts there.
    std::string repaired;
    if (const std::size_t high = byte_scan::ascii_end(s, stop); high < s.size() && !utf8::valid(s.substr(high))) {
        repaired = utf8::lossy(s);
        s = repaired;
    }
    // Runs of bytes that need no escape go in one append each.
    for (std::size_t at = 0;;) {
        stop = byte_scan::plain_end<false>(s, at);
        out.append(s.data() + at, stop - at);
        if (stop == s.size()) break;
        escape(out, static_cast<unsigned char>(s[stop]));
        at = stop + 1;
    }
    out += '"';
}

std::size_t escape_width(std::string_view s) {
    std::size_t extra = 0;
    for (std::size_t at = byte_scan::plain_end<false>(s, 0); at < s.size(); at = byte_scan::plain_end<false>(s, at + 1)) {
        switch (s[at]) {
            case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': extra += 1; break;
            default: extra += 5;  // \u00XX
        }
    }
    return extra;
}

void write_number(std::string& out, std::uint64_t n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;  // 24 bytes always hold a 64-bit number
    out.append(buf, end);
}

std::size_t number_width(std::uint64_t n) {
    std::size_t width = 1;
    for (; n >= 10; n /= 10) ++width;
    return width;
}

std::string quoted(std::string_view s) {
    std::string out;
    write_string(out, s);
    return out;
}

}  // namespace quorvin_lib::json
