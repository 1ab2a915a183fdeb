/*
 * Turns failed requests into player-readable Spanish texts and builds the game-file download
 * client from a profile with a 15-second connect limit and the build's user agent.
 */
#include "updater/net.hpp"

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "manifest/manifest.hpp"

namespace quorvin_lib::updater {

LauncherError net_err(std::string_view target, http::Error error) {
    switch (error.kind) {
        case http::Failure::connect:
            return LauncherError::text(fmt::format("No hay conexión con el servidor de QUORVIN ({}).", target));
        case http::Failure::timeout:
        case http::Failure::head_timeout:
        case http::Failure::stalled:
            return LauncherError::text(fmt::format("El servidor de QUORVIN no respondió a tiempo ({}).", target));
        case http::Failure::body:
            return LauncherError::text(fmt::format("Respuesta inesperada del servidor ({}).", target));
        // Every other failure kind keeps the request's own error rather than a fixed text.
        default:
            return LauncherError(std::move(error));
    }
}

http::Profile download_profile() {
    // The nullopt leaves the whole-request time-out unset, so a long download is not cut short.
    return http::Profile{std::chrono::seconds(15), std::nullopt, std::string(USER_AGENT)};
}

http::Client download_client(http::RootSet roots) { return manifest::client_or_default(download_profile(), roots); }
// Without roots given, the compiled-in root set is used.
http::Client download_client() { return download_client(http::compiled_roots()); }

}  // namespace quorvin_lib::updater
