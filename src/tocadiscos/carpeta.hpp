#pragma once
// Where the music player's files live: the exchange folder shared with the
// game, and the file that remembers the window's position. Worked out afresh
// at every use.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>

#include "framework/app_handle.hpp"
#include "framework/error.hpp"

namespace quorvin_lib::tocadiscos {

// The most read of the game's state file or of the position file. Both hold
// a few short lines; anything longer is not one of them and counts as a
// failed read, however large it claims to be.
inline constexpr std::size_t MAXIMO_LEIDO = 64 * 1024;

// QUORVIN_TOCADISCOS as it is; else the user's configuration folder joined
// with the game client's own folder words; none without that folder.
std::optional<std::filesystem::path> carpeta(const framework::AppHandle& app);

// The position file: beside the folder QUORVIN_TOCADISCOS names (its
// extension replaced by "posicion"), else "tocadiscos-posicion.txt" in the
// launcher's own configuration folder; none without that folder.
std::optional<std::filesystem::path> ruta_posicion(const framework::AppHandle& app);

// The folder `carpeta` lies in (a trailing separator does not count as a
// component); empty when it has none.
std::filesystem::path padre(const std::filesystem::path& carpeta);

// The same from given values, for tests: `variable` is the environment
// variable's value or null, `config` the folder the resolver gave.
std::optional<std::filesystem::path> carpeta_de(const char* variable,
                                                const std::expected<std::filesystem::path, framework::Error>& config);
std::optional<std::filesystem::path> ruta_posicion_de(
    const char* variable, const std::expected<std::filesystem::path, framework::Error>& app_config);

}  // namespace quorvin_lib::tocadiscos
