#pragma once
// The player window: built at run time when music plays, placed from the
// saved position or in the work area's bottom-right corner, its user moves
// saved once per drag, destroyed when the music stops or the user closes it.
// Everything here but guardar_posicion runs on the main thread.
#include <chrono>
#include <cstdint>
#include <functional>

#include "framework/app_handle.hpp"
#include "framework/config.hpp"
#include "framework/window.hpp"

namespace quorvin_lib::tocadiscos {

inline constexpr const char* ETIQUETA = "tocadiscos";

// The window's settings; the browser arguments are those of `main`.
framework::WindowConfig configuracion_ventana(const framework::AppHandle& app);

// Builds, places and hooks the window unless one labelled "tocadiscos" exists.
void abrir_ventana(const framework::AppHandle& app);
// Destroys it at once, without asking its page, if it exists.
void cerrar_ventana(const framework::AppHandle& app);
// Records (x, y) as the launcher's own position, then moves the window there.
void poner(const framework::AppHandle& app, framework::Window& ventana, std::int32_t x, std::int32_t y);
inline constexpr std::chrono::milliseconds ESPERA_GUARDADO{700};

// Runs `paso` once `espera` has passed, on a thread of its own.
using Diferir = std::function<void(std::chrono::milliseconds espera, std::function<void()> paso)>;
void en_hilo(std::chrono::milliseconds espera, std::function<void()> paso);

// The window's own event handler: a move the launcher did not make, at the
// size of the move before it (a move with a new size follows the launcher's
// resize), marks the position as chosen and saves it ESPERA_GUARDADO later (through `diferir`;
// tests hold the wait) unless another move came meanwhile.
void al_moverse(const framework::AppHandle& app, const framework::WindowEvent& evento,
                const Diferir& diferir = en_hilo);
// Writes "x y" to the position file; failures are dropped. Any thread.
void guardar_posicion(const framework::AppHandle& app, std::int32_t x, std::int32_t y);

}  // namespace quorvin_lib::tocadiscos
