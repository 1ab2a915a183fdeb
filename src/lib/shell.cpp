#include "lib/shell.hpp"

#include <sys/stat.h>

#include "base/build_settings.hpp"
#include "base/utf8.hpp"
#include "client_dir/client_dir.hpp"
#include "json/write.hpp"
#include "updater/installed.hpp"
#include "updater/native.hpp"

namespace quorvin_lib {

namespace fs = std::filesystem;

std::string to_json(const Estado& e) {
    std::string out = "{\"carpeta\":";
    json::write_string(out, e.carpeta);
    out += ",\"version_instalada\":";
    if (e.version_instalada) json::write_string(out, *e.version_instalada);
    else out += "null";
    out += ",\"launcher\":";
    json::write_string(out, e.launcher);
    out += '}';
    return out;
}

std::expected<Estado, LauncherError> estado(const framework::AppHandle& app) {
    auto dir = client_dir(app);
    if (!dir) return std::unexpected(std::move(dir.error()));
    Estado e;
    e.carpeta = utf8::lossy(dir->string());
    if (auto record = updater::installed_record(*dir)) e.version_instalada = record->client_version;
    e.launcher = std::string(VERSION);
    return e;
}

std::expected<void, LauncherError> jugar(const framework::AppHandle& app, const StartProgram& start) {
    auto dir = client_dir(app);
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto record = updater::installed_record(*dir);
    std::string exe = record ? record->exe : manifest::exe_por_defecto();
    // The record comes from the download server: its name is placed inside
    // the client folder like any manifest path, so nothing else can start.
    // Looked for first as the folder is given: a relative folder under a
    // working folder that is gone holds no game, and says so.
    struct ::stat st {};
    if (::stat(updater::native(*dir, exe).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(LauncherError::text("El cliente no está instalado todavía."));
    }
    // The game starts in its folder, so its path must not lean on ours.
    auto folder = absolute_client_dir(*dir);
    if (!folder) return std::unexpected(std::move(folder.error()));
    fs::path program = updater::native(*folder, exe);
    if (auto started = start(program, *folder); !started) {
        return std::unexpected(LauncherError::text("No se pudo abrir QUORVIN: " + started.error()));
    }
    return {};
}

std::expected<void, LauncherError> abrir_carpeta(const framework::AppHandle& app, const OpenFolder& open) {
    auto given = client_dir(app);
    if (!given) return std::unexpected(std::move(given.error()));
    // The file browser is another program, with a working folder of its own.
    auto dir = absolute_client_dir(*given);
    if (!dir) return std::unexpected(std::move(dir.error()));
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(LauncherError(ec));
    if (auto opened = open(*dir); !opened) return std::unexpected(LauncherError(opened.error()));
    return {};
}

}  // namespace quorvin_lib
