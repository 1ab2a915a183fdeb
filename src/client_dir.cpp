/*
 * Names the client folder from $QUORVIN_CLIENTE when it is set, otherwise from the app's local
 * data folder.
 */
#include "client_dir.hpp"

#include <cstdlib>

namespace quorvin_lib {

std::expected<std::filesystem::path, LauncherError> client_dir(const framework::AppHandle& app) {
    // Any value that is set, even an empty one, is returned unchanged.
    if (const char* forced = std::getenv("QUORVIN_CLIENTE")) return std::filesystem::path(forced);
    auto data = app.local_data_dir();
    if (!data) return std::unexpected(LauncherError::text("sin carpeta de datos local: " + data.error().message));
    return *data / "Quorvin" / "cliente";
}

}  // namespace quorvin_lib
