#pragma once
// The music player's one managed state, shared by the watcher thread, the
// main-thread tasks, the window's move handler, the save threads and the
// commands through the application handle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "framework/window.hpp"

namespace quorvin_lib::tocadiscos {

using Reloj = std::chrono::steady_clock;
using Instante = Reloj::time_point;

// The game's state file: every key with its value, known keys or not.
using Mapa = std::map<std::string, std::string>;

// An outer window position in physical pixels.
struct Posicion {
    std::int32_t x = 0, y = 0;
    bool operator==(const Posicion&) const = default;
};

// The last processed state with music, and the moment it stands for.
struct Ultimo {
    Mapa mapa;
    Instante instante;
};

// The user's last close of the window.
struct Cierre {
    std::string clave;
    Instante instante;
    bool visto_silencio = false;  // a muted (or "otros") state came since
};

// A value behind its own lock, taken for one short step at a time; no code
// holds two of these at once.
template <class T>
class Cerrojo {
public:
    template <class F>
    decltype(auto) con(F&& paso) {
        std::lock_guard lock(mutex_);
        return paso(valor_);
    }

private:
    std::mutex mutex_;
    T valor_{};
};

struct Estado {
    Cerrojo<std::optional<Posicion>> ultima_posicion;  // the last position the launcher itself set
    // The inner size at the window's last move. Opening and moves both run on
    // the main thread, the only one that touches it: it needs no lock.
    std::optional<framework::PhysicalSize> tamano;
    // Set by a size request that moves the window, until the launcher's own
    // move arrives: whether the window counted as placed before it, and the
    // count of the user's moves then. Any move the window manager makes
    // meanwhile to fit the new size is undone then. Main thread only, as above.
    struct AntesDelAjuste {
        bool colocada;
        std::uint64_t generacion;
    };
    std::optional<AntesDelAjuste> antes_del_ajuste;
    Cerrojo<std::optional<Ultimo>> ultimo;
    Cerrojo<std::optional<Cierre>> cierre;
    std::atomic<std::uint64_t> generacion{0};  // moves made by the user
    std::atomic<bool> colocada{false};         // placed from the file or by the user; never cleared
};

// True while the user's close still keeps the window shut for this state;
// clears or marks the close record on the way. `ahora` is the monotonic now.
bool bloqueado(Estado& estado, const Mapa& mapa, Instante ahora);
bool bloqueado(Estado& estado, const Mapa& mapa);

}  // namespace quorvin_lib::tocadiscos
