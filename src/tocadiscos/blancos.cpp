#include "tocadiscos/blancos.hpp"

namespace quorvin_lib::tocadiscos {

namespace {

// Length of the Unicode white-space character that `s` starts with, or 0.
// `s` is valid UTF-8.
std::size_t blanco_al_inicio(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() < 3) return 0;
    unsigned cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if ((c & 0xF0) != 0xE0) return 0;
    bool blanco = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                  cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return blanco ? 3 : 0;
}

// The same at the end: white space is one, two or three bytes long.
std::size_t blanco_al_final(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view cola = s.substr(s.size() - n);
        if (blanco_al_inicio(cola) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view recortar(std::string_view s) {
    while (std::size_t n = blanco_al_inicio(s)) s.remove_prefix(n);
    while (std::size_t n = blanco_al_final(s)) s.remove_suffix(n);
    return s;
}

}  // namespace quorvin_lib::tocadiscos
