#include "base/utf8.hpp"

#include "base/byte_scan.hpp"

namespace quorvin_lib::utf8 {

namespace {

// Length of the valid sequence starting at s[i], or 0 when it is not valid.
// Follows the well-formed table of Unicode (no overlongs, no surrogates,
// nothing above U+10FFFF). `*consumed` receives the length of the maximal
// invalid subpart when the result is 0.
std::size_t sequence(std::string_view s, std::size_t i, std::size_t* consumed) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    *consumed = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char x = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return 0;
        *consumed = k + 1;
    }
    return need + 1;
}

}  // namespace

bool valid(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while ((i = byte_scan::ascii_end(s, i)) < s.size()) {
        auto n = sequence(s, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view s) {
    if (valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        auto n = sequence(s, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace quorvin_lib::utf8
