/*
 * The bodies of the player page's commands, working over the shared Estado. Orders go out as files
 * in the exchange folder, and the last state with music is read back as JSON. The window is fitted
 * to its content. A close is recorded in Estado::cierre, which bloqueado then reads.
 */
#include "tocadiscos/comandos.hpp"

#include "tocadiscos/carpeta.hpp"
#include "tocadiscos/geometria.hpp"
#include "tocadiscos/intercambio.hpp"
#include "tocadiscos/mapa.hpp"
#include "tocadiscos/ventana.hpp"

namespace quorvin_lib::tocadiscos {

// The text is checked before anything touches the disk. The folder is created first so an order
// can be written before it exists. Each order is stamped with the current time in nanoseconds.
std::expected<void, std::string> tocadiscos_orden(const framework::AppHandle& app, const std::string& texto) {
    if (!orden_valida(texto)) return std::unexpected(std::string("orden no válida"));
    auto dir = carpeta(app);
    if (!dir) return std::unexpected(std::string("sin carpeta"));
    std::error_code error;
    std::filesystem::create_directories(*dir, error);
    if (error) return std::unexpected(error.message());
    auto escrita = escribir_orden(*dir, texto, nanos_desde_epoca());
    if (!escrita) return std::unexpected(escrita.error().message());
    return {};
}

std::optional<std::string> tocadiscos_ultimo(Estado& estado) {
    return estado.ultimo.con([](std::optional<Ultimo>& u) -> std::optional<std::string> {
        if (!u) return std::nullopt;
        return a_json(u->mapa, u->instante);
    });
}

// Does nothing when the window, its position or its inner size cannot be had, or when ajustar
// gives no fit. The scale falls back to 1.0 and the monitor to the primary one; with neither
// monitor, the fit gets no work area.
void tocadiscos_tamano(const framework::AppHandle& app, double w, double h) {
    auto ventana = app.get_window(ETIQUETA);
    if (!ventana) return;
    double escala = ventana->scale_factor().value_or(1.0);
    auto posicion = ventana->outer_position();
    auto interior = ventana->inner_size();
    if (!posicion || !interior) return;
    auto estado = app.state<Estado>();
    bool colocada = estado && estado->colocada.load();
    auto monitor = ventana->current_monitor();
    if (!monitor) monitor = ventana->primary_monitor();
    std::optional<framework::PhysicalRect> area;
    if (monitor && *monitor) area = (*monitor)->work_area;
    auto ajuste = ajustar(w, h, Ventana{{posicion->x, posicion->y}, *interior, escala}, colocada, area);
    if (!ajuste) return;
    const bool se_mueve = ajuste->destino != Posicion{posicion->x, posicion->y};
    // The earlier state is kept only for a real move: whether the window was already placed, and
    // the generation at that moment.
    if (se_mueve && estado) estado->antes_del_ajuste = Estado::AntesDelAjuste{colocada, estado->generacion.load()};
    (void)ventana->set_size(ajuste->interior);  // at its old size the player still shows, only not fitted
    if (se_mueve) poner(app, *ventana, ajuste->destino.x, ajuste->destino.y);
}

void tocadiscos_cerrar(const framework::AppHandle& app, Estado& estado, const std::string& clave) {
    Instante ahora = Reloj::now();
    // A new close replaces any earlier one and starts with no silence seen. Its time starts the
    // grace period that bloqueado checks.
    estado.cierre.con([&](std::optional<Cierre>& c) { c = Cierre{clave, ahora, false}; });
    (void)app.post([app] { cerrar_ventana(app); });  // a loop that is gone has no window left to close
}

}  // namespace quorvin_lib::tocadiscos
