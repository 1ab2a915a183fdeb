#include "client_dir/client_dir.hpp"

#include <cstdlib>
#include <string_view>

namespace quorvin_lib {

namespace fs = std::filesystem;

std::expected<fs::path, LauncherError> client_dir(const framework::AppHandle& app) {
    if (const char* forced = std::getenv("QUORVIN_CLIENTE")) return fs::path(forced);
    auto data = app.local_data_dir();
    if (!data) return std::unexpected(LauncherError::text("sin carpeta de datos local: " + data.error().message));
    return *data / "Quorvin" / "cliente";
}

std::expected<fs::path, LauncherError> absolute_client_dir(const fs::path& dir) {
    // An absolute folder never asks for the working folder, which may be
    // gone (a launcher started in a folder that was removed after).
    if (dir.is_absolute()) return dir;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) return std::unexpected(LauncherError(ec));
    if (dir.empty()) return here;
    return here / dir;
}

std::expected<file_io::Dir, std::error_code> record_dir(const fs::path& client_dir, bool create) {
    static constexpr std::string_view pieces[] = {".quorvin"};
    return file_io::open_dir(client_dir, pieces, create);
}

}  // namespace quorvin_lib
