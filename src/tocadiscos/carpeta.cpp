/*
 * Works out where the player's files are, with QUORVIN_TOCADISCOS, when set, taking precedence
 * over the framework's configuration folders. carpeta and ruta_posicion only read the environment
 * and the app's folders and hand them on to carpeta_de and ruta_posicion_de, which make the
 * decision and can be given values directly. Nothing is cached, so a changed variable counts at
 * the next call.
 */
#include "tocadiscos/carpeta.hpp"

#include <cstdlib>

namespace quorvin_lib::tocadiscos {

namespace {
constexpr const char* VARIABLE = "QUORVIN_TOCADISCOS";
}

// Trailing slashes are dropped, but a lone "/" is kept. So "/a/b/" gives "/a", "/" gives an empty
// path, and "a" gives an empty one from parent_path.
std::filesystem::path padre(const std::filesystem::path& carpeta) {
    std::string texto = carpeta.string();
    while (texto.size() > 1 && texto.back() == '/') texto.pop_back();
    std::filesystem::path ruta(texto);
    if (ruta == ruta.root_path()) return {};  // the root has no parent
    return ruta.parent_path();
}

// A set variable wins even when the configuration folder is known.
std::optional<std::filesystem::path> carpeta_de(const char* variable,
                                                const std::expected<std::filesystem::path, framework::Error>& config) {
    if (variable) return std::filesystem::path(variable);
    if (!config) return std::nullopt;
    return *config / "otcr" / "otclient" / "otclient" / "tocadiscos";
}

std::optional<std::filesystem::path> ruta_posicion_de(
    const char* variable, const std::expected<std::filesystem::path, framework::Error>& app_config) {
    if (variable) {
        // The final component is the name, also when the value ends in a
        // separator; "." and ".." have no name to give an extension to.
        std::string texto = variable;
        while (texto.size() > 1 && texto.back() == '/') texto.pop_back();
        std::filesystem::path ruta(texto);
        auto nombre = ruta.filename();
        if (nombre.empty() || nombre == "." || nombre == "..") return ruta;
        // For example, "/x/musica/" becomes "/x/musica.posicion". An existing extension is
        // replaced, not added to.
        return ruta.replace_extension("posicion");
    }
    if (!app_config) return std::nullopt;
    return *app_config / "tocadiscos-posicion.txt";
}

std::optional<std::filesystem::path> carpeta(const framework::AppHandle& app) {
    if (const char* variable = std::getenv(VARIABLE)) return carpeta_de(variable, {});
    return carpeta_de(nullptr, app.config_dir());
}

std::optional<std::filesystem::path> ruta_posicion(const framework::AppHandle& app) {
    if (const char* variable = std::getenv(VARIABLE)) return ruta_posicion_de(variable, {});
    return ruta_posicion_de(nullptr, app.app_config_dir());
}

}  // namespace quorvin_lib::tocadiscos
