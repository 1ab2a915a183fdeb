#include "tocadiscos/ventana.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "base/file_io.hpp"
#include "base/logging.hpp"
#include "tocadiscos/carpeta.hpp"
#include "tocadiscos/estado.hpp"
#include "tocadiscos/geometria.hpp"

namespace quorvin_lib::tocadiscos {

namespace {

// The saved position, when the file holds one that lies on some monitor.
std::optional<Posicion> posicion_guardada(const framework::AppHandle& app, const framework::Window& ventana) {
    auto ruta = ruta_posicion(app);
    if (!ruta) return std::nullopt;
    auto texto = file_io::read_whole(*ruta, MAXIMO_LEIDO);
    if (!texto) return std::nullopt;
    auto guardada = leer_posicion(*texto);
    if (!guardada) return std::nullopt;
    auto monitores = ventana.available_monitors();
    if (!monitores || !restaurable(*guardada, *monitores)) return std::nullopt;
    return guardada;
}

// The monitor the window is on; the primary one only when that query fails.
std::optional<framework::Monitor> su_monitor(const framework::Window& ventana) {
    auto actual = ventana.current_monitor();
    if (actual) return *actual;
    auto primario = ventana.primary_monitor();
    if (primario) return *primario;
    return std::nullopt;
}

}  // namespace

framework::WindowConfig configuracion_ventana(const framework::AppHandle& app) {
    framework::WindowConfig c;
    c.label = ETIQUETA;
    c.url = "tocadiscos.html";
    c.title = "QUORVIN · Tocadiscos";
    c.width = 388;
    c.height = 408;
    c.resizable = false;
    c.decorations = false;
    c.transparent = true;
    c.background_color = framework::Rgba{0, 0, 0, 0};
    // Without a compositor the folded, translucent view would pile each
    // repaint onto the last: the page's own dark colour (#10161c) stands behind it.
    c.background_without_compositor = framework::Rgba{0x10, 0x16, 0x1c, 255};
    c.always_on_top = true;
    c.skip_taskbar = true;
    // It appears beside the game without taking the focus from it, yet a
    // click gives it the keys, as any window, so its page can show them.
    c.focus = false;
    c.focusable = true;
    c.visible = true;
    if (auto main = app.configured_window("main")) c.additional_browser_args = main->additional_browser_args;
    return c;
}

void abrir_ventana(const framework::AppHandle& app) {
    if (app.get_window(ETIQUETA)) return;
    auto estado = app.state<Estado>();
    auto creada = app.create_window(configuracion_ventana(app));
    if (!creada) {
        logging::logger(logging::TOCADISCOS)
            ->error("tocadiscos: no se pudo abrir la ventana: {}", creada.error().message);
        return;
    }
    framework::Window& ventana = **creada;
    if (estado) {
        auto tamano = ventana.inner_size();
        estado->tamano = tamano ? std::optional(*tamano) : std::nullopt;
    }
    if (auto guardada = posicion_guardada(app, ventana)) {
        if (estado) estado->colocada = true;
        poner(app, ventana, guardada->x, guardada->y);
    } else if (auto monitor = su_monitor(ventana)) {
        auto p = esquina(monitor->work_area, monitor->scale_factor);
        poner(app, ventana, p.x, p.y);
    }
    ventana.on_event([app](framework::Window&, const framework::WindowEvent& evento) { al_moverse(app, evento); });
}

void cerrar_ventana(const framework::AppHandle& app) {
    if (auto ventana = app.get_window(ETIQUETA)) (void)ventana->destroy();  // a failure leaves nothing to do
}

void poner(const framework::AppHandle& app, framework::Window& ventana, std::int32_t x, std::int32_t y) {
    if (auto estado = app.state<Estado>()) {
        estado->ultima_posicion.con([&](std::optional<Posicion>& p) { p = Posicion{x, y}; });
    }
    (void)ventana.set_position({x, y});  // a window that cannot move stays where it is
}

void en_hilo(std::chrono::milliseconds espera, std::function<void()> paso) {
    try {
        std::thread([espera, paso = std::move(paso)] {
            std::this_thread::sleep_for(espera);
            paso();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait on: this move is not saved; the next one may be.
    }
}

void al_moverse(const framework::AppHandle& app, const framework::WindowEvent& evento, const Diferir& diferir) {
    if (evento.kind != framework::WindowEvent::Kind::moved) return;
    auto estado = app.state<Estado>();
    if (!estado) return;
    Posicion nueva{evento.position.x, evento.position.y};
    // The user cannot resize this window, so its size changes only when the
    // launcher asks; a move that comes with a new size is the window manager
    // fitting that resize on screen, not a place the user chose.
    const bool tras_ajuste = estado->tamano && *estado->tamano != evento.size;
    estado->tamano = evento.size;
    bool propia = estado->ultima_posicion.con([&](std::optional<Posicion>& p) { return p == nueva; });
    if (propia && estado->antes_del_ajuste) {
        // The resize is over: whatever the window manager did on the way
        // (a push back on screen that came at the new size's second step)
        // was not the user's. The count goes back, so its save (which waits
        // for the count it left) never comes, and the window counts as
        // placed only if it did before.
        estado->colocada = estado->antes_del_ajuste->colocada;
        estado->generacion = estado->antes_del_ajuste->generacion;
        estado->antes_del_ajuste.reset();
    }
    if (propia || tras_ajuste) return;
    estado->colocada = true;
    std::uint64_t g = ++estado->generacion;
    diferir(ESPERA_GUARDADO, [app, estado, nueva, g] {
        if (estado->generacion.load() == g) guardar_posicion(app, nueva.x, nueva.y);
    });
}

void guardar_posicion(const framework::AppHandle& app, std::int32_t x, std::int32_t y) {
    auto ruta = ruta_posicion(app);
    if (!ruta) return;
    std::error_code ignorado;
    std::filesystem::create_directories(ruta->parent_path(), ignorado);
    (void)file_io::replace_whole(*ruta, escribir_posicion({x, y}));  // a lost save only costs the default corner
}

}  // namespace quorvin_lib::tocadiscos
