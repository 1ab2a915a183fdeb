#pragma once
// The player page's four commands. All run on the main thread.
#include <expected>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"
#include "tocadiscos/estado.hpp"

namespace quorvin_lib::tocadiscos {

// One order for the game, written as its own file in the exchange folder.
// Errors: "orden no válida", "sin carpeta", or the system's text of an I/O failure.
std::expected<void, std::string> tocadiscos_orden(const framework::AppHandle& app, const std::string& texto);

// The last state with music as the page's state object, or nullopt (null).
std::optional<std::string> tocadiscos_ultimo(Estado& estado);

// Fits the window to the player's content (w, h in logical pixels).
void tocadiscos_tamano(const framework::AppHandle& app, double w, double h);

// The user closed the window for the jukebox `clave`.
void tocadiscos_cerrar(const framework::AppHandle& app, Estado& estado, const std::string& clave);

}  // namespace quorvin_lib::tocadiscos
