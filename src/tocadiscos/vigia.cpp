#include "tocadiscos/vigia.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "tocadiscos/carpeta.hpp"
#include "tocadiscos/intercambio.hpp"
#include "tocadiscos/mapa.hpp"
#include "tocadiscos/ventana.hpp"

namespace quorvin_lib::tocadiscos {

namespace {

constexpr auto PAUSA = std::chrono::milliseconds(250);
constexpr auto CADA_LATIDO = std::chrono::seconds(2);
constexpr auto CADUCA = std::chrono::seconds(40);

bool es_carpeta(const std::filesystem::path& ruta) {
    struct stat st {};
    return !ruta.empty() && ::stat(ruta.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The state file's modification time, from one metadata query.
std::optional<std::chrono::nanoseconds> modificacion(const std::filesystem::path& archivo) {
    struct stat st {};
    if (::stat(archivo.c_str(), &st) != 0) return std::nullopt;
    // Whole seconds beyond a few centuries cannot be a real file time;
    // holding them there keeps the nanoseconds in range.
    constexpr std::int64_t lejos = 10'000'000'000LL;
    std::int64_t s = std::clamp<std::int64_t>(st.st_mtim.tv_sec, -lejos, lejos);
    return std::chrono::seconds(s) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

}  // namespace

Vigia::Vigia(framework::AppHandle app, Instante ahora)
    : app_(std::move(app)), estado_(app_.state<Estado>()), reloj_latido_(ahora - std::chrono::seconds(5)) {}

std::optional<bool> Vigia::ciclo(Instante ahora, Pared pared) {
    auto dir = carpeta(app_);
    if (!dir || !es_carpeta(padre(*dir))) return std::nullopt;

    if (ahora - reloj_latido_ >= CADA_LATIDO) {
        reloj_latido_ = ahora;
        std::error_code ignorado;  // the write below fails too, and is dropped the same way
        std::filesystem::create_directories(*dir, ignorado);
        ++latido_;
        (void)escribir_latido(*dir, latido_);  // the game only misses one beat
    }

    auto archivo = *dir / "estado.txt";
    auto mod = modificacion(archivo);
    std::chrono::nanoseconds edad{0};
    bool caducado = false;
    if (!mod) {
        if (!visto_) return std::nullopt;
        visto_ = false;
    } else {
        auto desde_epoca = std::chrono::duration_cast<std::chrono::nanoseconds>(pared.time_since_epoch());
        if (desde_epoca > *mod) edad = desde_epoca - *mod;
        caducado = edad > CADUCA && (!visto_ || sonando_);
        if (visto_ && !caducado && mod == ultima_modificacion_) return std::nullopt;
        visto_ = true;
        ultima_modificacion_ = mod;
    }

    std::optional<Mapa> leido = mod ? leer(archivo) : std::nullopt;
    Mapa mapa = leido && !caducado && valido(*leido) ? std::move(*leido) : Mapa{{"estado", "nada"}};
    // A time before the clock's own start stands for "long ago": now is as good.
    Instante instante = ahora;
    if (edad < ahora.time_since_epoch()) instante -= std::chrono::duration_cast<Reloj::duration>(edad);

    auto e = mapa.find("estado");
    sonando_ = e != mapa.end() && e->second == "suena";
    bool mostrar = hay_musica(mapa);
    if (estado_) {
        estado_->ultimo.con([&](std::optional<Ultimo>& u) {
            if (mostrar) u = Ultimo{mapa, instante};
            else u.reset();
        });
        mostrar = bloqueado(*estado_, mapa, ahora) ? false : mostrar;
    }
    (void)app_.post([app = app_, mostrar] { tarea(app, mostrar); });  // a loop that is gone takes no window work
    return mostrar;
}

void tarea(const framework::AppHandle& app, bool mostrar) {
    if (!mostrar) {
        cerrar_ventana(app);
        return;
    }
    abrir_ventana(app);
    auto estado = app.state<Estado>();
    if (!estado) return;
    estado->ultimo.con([&](std::optional<Ultimo>& u) {
        // A page not loaded yet misses this; it asks with tocadiscos_ultimo.
        if (u) (void)app.emit_to(ETIQUETA, "tocadiscos-estado", a_json(u->mapa, u->instante));
    });
}

bool ciclo_guardado(Vigia& vigia) {
    try {
        (void)vigia.ciclo(Reloj::now(), std::chrono::system_clock::now());
        return true;
    } catch (...) {
        // Only a bug or memory running out throws here. Leaving the thread
        // would end the whole launcher; this look is lost, the next one
        // comes 250 ms later.
        return false;
    }
}

void arrancar(framework::AppHandle app) {
    try {
        std::thread([app = std::move(app)] {
            Vigia vigia(app, Reloj::now());
            for (;;) {
                std::this_thread::sleep_for(PAUSA);
                ciclo_guardado(vigia);
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the launcher runs on without its music player.
    }
}

std::expected<void, framework::Error> setup_hook(const framework::AppHandle& app) {
    arrancar(app);
    return {};
}

}  // namespace quorvin_lib::tocadiscos
