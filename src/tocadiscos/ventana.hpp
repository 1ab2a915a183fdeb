#pragma once
// The player window: built at run time when music plays, placed from the
// saved position or in the work area's bottom-right corner, its user moves
// saved once per drag, destroyed when the music stops or the user closes it.
// Everything here but guardar_posicion runs on the main thread.
#include <cstdint>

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
// The window's own event handler: a move the launcher did not make marks the
// position as chosen and saves it 700 ms later unless another move came.
void al_moverse(const framework::AppHandle& app, const framework::WindowEvent& evento);
// Writes "x y" to the position file; failures are dropped. Any thread.
void guardar_posicion(const framework::AppHandle& app, std::int32_t x, std::int32_t y);

}  // namespace quorvin_lib::tocadiscos
