/*
 * Turns the raw bytes of the game's state file into a key-to-value map, checks the known keys
 * against their rules, tells whether the state carries music, and builds the JSON object for the
 * player page. leer reads through file_io with a size cap and then calls leer_texto. valido and
 * hay_musica only inspect the map. a_json works on a copy of the map, so the stored state is never
 * changed when its position is advanced.
 */
#include "tocadiscos/mapa.hpp"

#include <charconv>
#include <cstdint>

#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "json/write.hpp"
#include "tocadiscos/blancos.hpp"
#include "tocadiscos/carpeta.hpp"

namespace quorvin_lib::tocadiscos {

namespace {

// An empty value passes, since no character fails.
bool solo(std::string_view valor, bool (*permitido)(char)) {
    for (char c : valor) {
        if (!permitido(c)) return false;
    }
    return true;
}
bool es_digito(char c) { return c >= '0' && c <= '9'; }
bool de_clave(char c) { return es_digito(c) || c == '^'; }
bool de_vid(char c) {
    return es_digito(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// One key's rule; an absent key passes.
bool cumple(const Mapa& mapa, const char* clave, std::size_t minimo, std::size_t maximo, bool (*permitido)(char)) {
    auto it = mapa.find(clave);
    // A minimum of 0 also lets a present but empty value pass.
    if (it == mapa.end()) return true;
    const std::string& v = it->second;
    return v.size() >= minimo && v.size() <= maximo && solo(v, permitido);
}

// `+`? digits+, within 64 bits.
std::optional<std::uint64_t> numero(std::string_view texto) {
    // Only a plus sign is allowed, so "-5" gives nullopt; values above the 64-bit maximum fail in
    // from_chars.
    if (!texto.empty() && texto.front() == '+') texto.remove_prefix(1);
    if (texto.empty() || !solo(texto, es_digito)) return std::nullopt;
    std::uint64_t n = 0;
    auto [fin, error] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
    if (error != std::errc{} || fin != texto.data() + texto.size()) return std::nullopt;
    return n;
}

}  // namespace

Mapa leer_texto(std::string_view bytes) {
    // resto views into texto, which must outlive the loop.
    std::string texto = utf8::lossy(bytes);
    Mapa mapa;
    std::string_view resto = texto;
    while (!resto.empty()) {
        std::size_t salto = resto.find('\n');
        std::string_view linea = resto.substr(0, salto);
        if (salto == std::string_view::npos) {
            resto = {};
        } else {
            resto.remove_prefix(salto + 1);
            // The carriage return is dropped only from lines that end in a newline.
            if (!linea.empty() && linea.back() == '\r') linea.remove_suffix(1);
        }
        std::size_t igual = linea.find('=');
        if (igual == std::string_view::npos) continue;
        // For "a = b = c" the key is "a" and the value is "b = c"; a repeated key keeps its last
        // value.
        mapa[std::string(recortar(linea.substr(0, igual)))] = std::string(recortar(linea.substr(igual + 1)));
    }
    return mapa;
}

std::optional<Mapa> leer(const std::filesystem::path& archivo) {
    auto bytes = file_io::read_whole(archivo, MAXIMO_LEIDO);
    if (!bytes) return std::nullopt;
    return leer_texto(*bytes);
}

bool valido(const Mapa& mapa) {
    // vid must be exactly 11 letters, digits, "-" or "_"; clave may hold up to 31 digits or "^";
    // the numeric keys allow up to 15 digits.
    if (!cumple(mapa, "vid", 11, 11, de_vid)) return false;
    if (!cumple(mapa, "clave", 0, 31, de_clave)) return false;
    for (const char* clave : {"seq", "ms", "vol", "general", "dentro", "yo"}) {
        if (!cumple(mapa, clave, 0, 15, es_digito)) return false;
    }
    return true;
}

bool hay_musica(const Mapa& mapa) {
    auto it = mapa.find("estado");
    if (it == mapa.end()) return false;
    return it->second == "suena" || it->second == "silenciado" || it->second == "otros";
}

std::string a_json(const Mapa& mapa, Instante instante, Instante ahora) {
    Mapa objeto = mapa;
    // try_emplace leaves a "tipo" that the file already sets.
    objeto.try_emplace("tipo", "estado");
    if (auto ms = objeto.find("ms"); ms != objeto.end()) {
        if (auto n = numero(ms->second)) {
            // An instante later than ahora counts as no time passed.
            auto pasado = ahora > instante ? ahora - instante : Reloj::duration::zero();
            // Example: ms "1000" with instante 2.5 seconds before ahora becomes "3500"; a value
            // that is not a number is left as it is.
            auto transcurrido = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(pasado).count());
            // A sum past 64 bits would wrap to a small, wrong position; the
            // value read is the better answer then.
            if (*n <= UINT64_MAX - transcurrido) ms->second = std::to_string(*n + transcurrido);
        }
    }
    // std::map keeps its keys in byte order already.
    std::string out = "{";
    for (const auto& [clave, valor] : objeto) {
        // The comma goes before every member but the first, because out is still just "{" until
        // then.
        if (out.size() > 1) out += ',';
        out += json::quoted(clave);
        out += ':';
        out += json::quoted(valor);
    }
    out += '}';
    return out;
}

std::string a_json(const Mapa& mapa, Instante instante) { return a_json(mapa, instante, Reloj::now()); }

}  // namespace quorvin_lib::tocadiscos
