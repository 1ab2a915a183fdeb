#pragma once
// The game's state file "estado.txt": reading it into a map, the rules its
// known keys must keep, whether music plays, and the JSON object the player
// page is given.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tocadiscos/estado.hpp"

namespace quorvin_lib::tocadiscos {

// Lines of key "=" value, as they are in the file's text (invalid UTF-8
// repaired): split at the first "=", both sides trimmed of Unicode white
// space, a later key replacing an earlier one, lines without "=" skipped.
Mapa leer_texto(std::string_view bytes);
// The same from a file; nullopt when it cannot be read or is longer than
// MAXIMO_LEIDO.
std::optional<Mapa> leer(const std::filesystem::path& archivo);

// Every known key present keeps its rule (vid, clave and the numeric keys).
bool valido(const Mapa& mapa);

// `estado` is "suena", "silenciado" or "otros".
bool hay_musica(const Mapa& mapa);

// The music-player state object: `tipo` "estado" (unless the map has its
// own) and every key as a string, members in byte order, `ms` advanced by
// the whole milliseconds from `instante` to `ahora` when it is a number.
std::string a_json(const Mapa& mapa, Instante instante, Instante ahora);
std::string a_json(const Mapa& mapa, Instante instante);

}  // namespace quorvin_lib::tocadiscos
