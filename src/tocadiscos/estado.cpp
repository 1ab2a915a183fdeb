/*
 * Decides whether a state from the game is held back after the user closed a jukebox's window,
 * judged from the close that tocadiscos_cerrar recorded.
 */
#include "tocadiscos/estado.hpp"

namespace quorvin_lib::tocadiscos {

namespace {
constexpr auto GRACIA = std::chrono::seconds(8);  // time the game gets to act on the close's "silenciar"
}

// With no close, nothing is blocked. A "suena" for the closed clave is blocked if it comes within
// 8 s and before any silence; any other "suena" forgets the close. "silenciado" or "otros" is
// blocked and marks the silence as seen. Anything else forgets the close.
bool bloqueado(Estado& estado, const Mapa& mapa, Instante ahora) {
    return estado.cierre.con([&](std::optional<Cierre>& cierre) {
        if (!cierre) return false;
        auto it = mapa.find("estado");
        const std::string* valor = it == mapa.end() ? nullptr : &it->second;
        if (valor && *valor == "suena") {
            auto clave = mapa.find("clave");
            if (!cierre->visto_silencio && clave != mapa.end() && clave->second == cierre->clave &&
                ahora - cierre->instante <= GRACIA) {
                return true;
            }
            cierre.reset();
            return false;
        }
        if (valor && (*valor == "silenciado" || *valor == "otros")) {
            cierre->visto_silencio = true;
            return true;
        }
        cierre.reset();
        return false;
    });
}

bool bloqueado(Estado& estado, const Mapa& mapa) { return bloqueado(estado, mapa, Reloj::now()); }

}  // namespace quorvin_lib::tocadiscos
