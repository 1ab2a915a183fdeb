#include "json/write.hpp"

#include <charconv>

#include "utf8.hpp"

namespace quorvin_lib::json {

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    // JSON text must be valid UTF-8; texts from the system (paths, error
    // messages) may not be, so they are repaired rather than passed on broken.
    std::string repaired;
    if (!utf8::valid(s)) {
        repaired = utf8::lossy(s);
        s = repaired;
    }
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void write_number(std::string& out, std::uint64_t n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;  // 24 bytes always hold a 64-bit number
    out.append(buf, end);
}

std::string quoted(std::string_view s) {
    std::string out;
    write_string(out, s);
    return out;
}

}  // namespace quorvin_lib::json
