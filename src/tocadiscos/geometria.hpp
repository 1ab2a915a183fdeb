#pragma once
// The player window's pixel arithmetic, apart from any window so it can be
// checked with fractional scale factors too (GTK on X11 has whole ones only).
// Positions and sizes in physical pixels unless said otherwise.
#include <optional>
#include <span>

#include "framework/window.hpp"
#include "tocadiscos/estado.hpp"

namespace quorvin_lib::tocadiscos {

// A saved position is usable when it lies in some monitor's work area, with
// 40 pixels of slack to the top and left and at least 80 pixels of the
// window left inside to the right and bottom.
bool restaurable(Posicion guardada, std::span<const framework::Monitor> monitores);

// The default corner: 20 logical pixels from the right and bottom edges of
// the work area for a 388 by 408 window.
Posicion esquina(const framework::PhysicalRect& area, double escala);

// What tocadiscos_tamano does with an asked-for size.
struct Ajuste {
    framework::LogicalSize interior;  // the new inner size, logical pixels
    Posicion destino;                 // where the outer top-left corner goes
};
struct Ventana {
    Posicion posicion;             // outer top-left corner
    framework::PhysicalSize interior;
    double escala = 1.0;
};
// nullopt: the size is below 40 by 20 and nothing is done. `colocada` keeps
// the top-left corner, else the inner area's bottom-right one stays; the
// target is then held inside `area` when there is one.
std::optional<Ajuste> ajustar(double w, double h, const Ventana& ventana, bool colocada,
                              const std::optional<framework::PhysicalRect>& area);

// "x y" of a position file: trimmed, split at its first space, two signed
// 32-bit decimals (an optional sign, then digits only).
std::optional<Posicion> leer_posicion(std::string_view texto);
std::string escribir_posicion(Posicion p);

}  // namespace quorvin_lib::tocadiscos
