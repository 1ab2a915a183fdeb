#include "updater/installed.hpp"

#include <string>
#include <system_error>

#include "base/file_io.hpp"
#include "base/logging.hpp"
#include "client_dir/client_dir.hpp"
#include "updater/prune.hpp"

namespace quorvin_lib::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* RECORD_NAME = "instalado.json";

// The record as it lies on disk, read with the bound of the largest record
// we write; nothing when it or its folder cannot be read.
std::optional<std::string> record_bytes(const fs::path& client_dir) {
    auto dir = record_dir(client_dir, false);
    if (!dir) return std::nullopt;
    auto bytes = file_io::read_bounded(*dir, RECORD_NAME, RECORD_MAX_BYTES);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::expected<void, LauncherError> finish(const fs::path& client_dir, const manifest::ClientManifest& manifest) {
    if (auto removed = prune(client_dir, manifest); removed > 0) {
        logging::logger(logging::UPDATER)->info("borrados {} archivos que ya no están en el manifest", removed);
    }
    std::error_code ec;
    fs::create_directories(client_dir, ec);
    if (ec) return std::unexpected(LauncherError(ec));
    auto dir = record_dir(client_dir, true);
    if (!dir) return std::unexpected(LauncherError(dir.error()));
    // Replaced whole: a crash or a full disk leaves the previous record. Its
    // text is made as it is written, never held whole.
    auto written = file_io::replace_whole(*dir, RECORD_NAME, [&manifest](const file_io::Writer& write) {
        manifest::write_pretty(manifest, write);
    });
    if (!written) return std::unexpected(LauncherError(written.error()));
    return {};
}

bool record_matches(const fs::path& client_dir, const manifest::ClientManifest& manifest) {
    auto bytes = record_bytes(client_dir);
    return bytes && *bytes == manifest::to_pretty(manifest);
}

std::optional<manifest::ClientManifest> installed_record(const fs::path& client_dir) {
    // A missing, half-written or foreign record simply means "nothing
    // installed yet": it is never an error and never repaired here.
    auto bytes = record_bytes(client_dir);
    if (!bytes) return std::nullopt;
    auto record = manifest::read_manifest(*bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

}  // namespace quorvin_lib::updater
