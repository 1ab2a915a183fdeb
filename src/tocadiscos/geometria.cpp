/*
 * Pure pixel arithmetic for the player window, with no window involved: whether a saved position
 * still lies on some monitor, the default bottom-right corner, where the window goes and how large
 * it gets when a new inner size is asked for, and the "x y" text of the position file. Every
 * computation runs in 64 bits and goes back to 32 through truncar or limitar, which saturate
 * instead of wrapping. leer_posicion parses with entero and escribir_posicion writes the same
 * format back.
 */
#include "tocadiscos/geometria.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/utf8.hpp"
#include "tocadiscos/blancos.hpp"

namespace quorvin_lib::tocadiscos {

namespace {

// NaN, the only value unequal to itself, gives 0; values at or past the 32-bit bounds saturate,
// and the rest truncate toward zero, so 408 * 1.25 gives 510.
std::int32_t truncar(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::trunc(v));
}

// Sums of monitor coordinates and sizes can leave the 32-bit range; they are clamped to its ends
// rather than wrapped.
std::int32_t limitar(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::int32_t> entero(std::string_view texto) {
    bool negativo = false;
    if (!texto.empty() && (texto.front() == '+' || texto.front() == '-')) {
        negativo = texto.front() == '-';
        texto.remove_prefix(1);
    }
    if (texto.empty()) return std::nullopt;
    // Digits are checked first, so a second sign, a space or an empty rest after the sign is
    // rejected.
    for (char c : texto) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t n = 0;
    auto [fin, error] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
    if (error != std::errc{} || fin != texto.data() + texto.size()) return std::nullopt;
    // The range is checked after negation, so "-2147483648" is accepted and "2147483648" is not;
    // digit strings past 64 bits already fail in from_chars.
    if (negativo) n = -n;
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(n);
}

}  // namespace

bool restaurable(Posicion p, std::span<const framework::Monitor> monitores) {
    for (const auto& m : monitores) {
        std::int64_t mx = m.work_area.position.x, my = m.work_area.position.y;
        std::int64_t mw = m.work_area.size.width, mh = m.work_area.size.height;
        // For a work area at x 0 and 1920 wide, x passes from -40 up to 1839.
        if (mx - 40 <= p.x && p.x < mx + mw - 80 && my - 40 <= p.y && p.y < my + mh - 80) return true;
    }
    return false;
}

Posicion esquina(const framework::PhysicalRect& area, double escala) {
    // At scale 1 on a 1920 by 1080 area at the origin this gives (1512, 652).
    std::int64_t x = std::int64_t{area.position.x} + area.size.width - truncar(408 * escala);
    std::int64_t y = std::int64_t{area.position.y} + area.size.height - truncar(428 * escala);
    return Posicion{limitar(x), limitar(y)};
}

std::optional<Ajuste> ajustar(double w, double h, const Ventana& v, bool colocada,
                              const std::optional<framework::PhysicalRect>& area) {
    // The negated comparisons also reject NaN.
    if (!(w >= 40) || !(h >= 20)) return std::nullopt;
    double W = std::min(w, 440.0);
    double H = std::min(h, 480.0) + 24;
    std::int64_t nw = truncar(W * v.escala), nh = truncar(H * v.escala);
    std::int64_t x = v.posicion.x, y = v.posicion.y;
    // Example at scale 1: an inner size of 388 by 408 asked to become 300 by 300 gives nw 300 and
    // nh 324, so x grows by 88 and y by 84.
    if (!colocada) {
        x += std::int64_t{v.interior.width} - nw;
        y += std::int64_t{v.interior.height} - nh;
    }
    if (area) {
        std::int64_t mx = area->position.x, my = area->position.y;
        // The max is applied last, so a window larger than the area sticks to its left or top
        // edge.
        x = std::max(mx, std::min(x, mx + std::int64_t{area->size.width} - nw));
        y = std::max(my, std::min(y, my + std::int64_t{area->size.height} - nh));
    }
    return Ajuste{{W, H}, {limitar(x), limitar(y)}};
}

std::optional<Posicion> leer_posicion(std::string_view texto) {
    if (!utf8::valid(texto)) return std::nullopt;  // not text: the file is unusable
    texto = recortar(texto);
    std::size_t espacio = texto.find(' ');
    // With no space there is only one number; with two spaces the second part starts with a space
    // and entero rejects it.
    if (espacio == std::string_view::npos) return std::nullopt;
    auto x = entero(texto.substr(0, espacio));
    auto y = entero(texto.substr(espacio + 1));
    if (!x || !y) return std::nullopt;
    return Posicion{*x, *y};
}

std::string escribir_posicion(Posicion p) { return std::to_string(p.x) + " " + std::to_string(p.y); }

}  // namespace quorvin_lib::tocadiscos
