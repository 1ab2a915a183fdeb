#include "updater/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <span>

#include "client_dir.hpp"
#include "file_io.hpp"
#include "hash.hpp"
#include "logging.hpp"
#include "updater/apply.hpp"
#include "updater/beneath.hpp"
#include "updater/folder_lock.hpp"
#include "updater/index.hpp"
#include "updater/index_table.hpp"
#include "updater/native.hpp"
#include "updater/net.hpp"
#include "updater/progress.hpp"
#include "updater/stat_ahead.hpp"

namespace quorvin_lib::updater {

namespace fs = std::filesystem;

std::optional<FileStat> stat(const fs::path& path) { return stat(path.c_str()); }

std::optional<FileStat> stat(const char* path) { return stat(AT_FDCWD, path); }

std::optional<FileStat> stat(int dir, const char* path) { return stat_beneath(dir, path); }

namespace {

// The client's program is started only when it is marked executable: a copy
// that lost the marks (unpacked by hand, copied from elsewhere) is given
// them, as far as the umask lets new programs have them. Reached without
// following a link, so no file outside the client folder changes.
void make_startable(const fs::path& client, std::string_view exe) {
    const auto pieces = native_pieces(exe);
    if (pieces.empty()) return;
    auto folder = file_io::open_dir(client, std::span(pieces).first(pieces.size() - 1), false);
    if (!folder) return;
    const std::string name(pieces.back());
    int fd = ::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    std::unique_ptr<int, void (*)(int*)> close_fd(&fd, [](int* f) { ::close(*f); });
    struct ::stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const mode_t wanted = (st.st_mode & 07777) | (0111 & ~file_io::current_umask());
    // A failure leaves the file as it was; starting it then says why.
    if (wanted != (st.st_mode & 07777)) (void)::fchmod(fd, wanted);
}

// The digest of the file at `rel` below the client folder, read as its
// metadata was: never through a link, however deep.
std::expected<std::string, std::error_code> sha256_beneath(int client, std::string_view rel) {
    if (client < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    int fd = open_beneath(client, rel);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::unique_ptr<int, void (*)(int*)> close_fd(&fd, [](int* f) { ::close(*f); });
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // What stands there now may not be what the metadata saw.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return hash::sha256_fd(fd);
}

}  // namespace

UpdatePlan diff(const framework::AppHandle& app, const fs::path& client, manifest::ClientManifest manifest,
                bool reparar) {
    // A repair trusts nothing that was cached before.
    IndexTable index;
    if (!reparar) index.load(client);
    const std::uint64_t n = manifest.files.size();
    std::vector<manifest::ManifestFile> to_download;
    std::uint64_t bytes = 0;

    std::string p = client.native();
    const std::size_t folder = p.size();
    std::string rel;  // the same below the client folder, as the download reached it
    // O_PATH: a folder that may be searched but not listed opens too.
    const file_io::Dir client_fd(::open(p.empty() ? "." : p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string program = native(client, manifest.exe).native();
    bool program_in_place = false;
    {
        // The helpers only read the manifest, which stays as it is until
        // they have gone at the end of this block.
        const auto& files = manifest.files;
        StatAhead metadata(
            client, files.size(),
            [&files](std::size_t i, std::string& out) {
                out.clear();
                append_native(out, files[i].path);
            },
            StatAhead::helpers_for(files.size()));
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto& entry = files[i];
            if (i % 8 == 0) emit(app, Progress{Phase::comprobando, entry.path, 0, 0, i, n});

            auto plan = [&] {
                to_download.push_back(entry);
                bytes += entry.size;
            };
            auto st = metadata.get(i);
            if (!st || st->size != entry.size) {
                plan();
                continue;
            }
            p.resize(folder);
            append_native(p, entry.path);
            rel.clear();
            append_native(rel, entry.path);
            auto cached = index.find(entry.path);
            if (cached && cached->size == st->size && cached->mtime == st->mtime) {
                // Unchanged since it was hashed: the entry already holds what
                // would be written back, so it stays as it is.
                if (cached->sha256 != entry.sha256) plan();
                else if (p == program) program_in_place = true;
                continue;
            }
            auto computed = sha256_beneath(client_fd.fd(), rel);
            if (!computed) {
                plan();
                continue;
            }
            std::string digest = std::move(*computed);
            // Recorded before the comparison: a wrong file keeps its real digest
            // until the next update replaces it.
            index.put(entry.path, IndexEntry{st->size, st->mtime, digest});
            if (digest != entry.sha256) plan();
            else if (p == program) program_in_place = true;
        }
    }
    if (program_in_place) make_startable(client, manifest.exe);

    index.save(client);
    emit(app, Progress{Phase::comprobando, "", 0, 0, n, n});

    std::uint64_t planned = to_download.size();
    return UpdatePlan{std::move(manifest), std::move(to_download), n - planned, bytes};
}

std::expected<UpdatePlan, LauncherError> check(const framework::AppHandle& app, bool reparar, const Settings& settings) {
    auto given = client_dir(app);
    if (!given) return std::unexpected(std::move(given.error()));
    auto client = absolute_client_dir(*given);
    if (!client) return std::unexpected(std::move(client.error()));

    std::error_code ec;
    fs::create_directories(*client, ec);
    if (ec) return std::unexpected(LauncherError(ec));

    auto manifest = manifest::fetch_manifest(manifest::short_client(settings.roots), settings.manifest_url);
    if (!manifest) return std::unexpected(net_err("el manifest", std::move(manifest.error())));

    auto job = settings.executor->spawn_blocking(
        [app, dir = *client, m = std::move(*manifest), reparar]() mutable { return diff(app, dir, std::move(m), reparar); });
    auto plan = job.join();
    if (!plan) return std::unexpected(LauncherError::text(plan.error()));

    // Every file is in place, but the record may still say otherwise (a
    // crash before it was written, a release that changed only the record or
    // what is to be pruned). The page starts no update for a plan with
    // nothing to download, so the check finishes the install itself and the
    // folder always ends as the manifest describes it.
    if (plan->to_download.empty() && !record_matches(*client, plan->manifest)) {
        // Another update runs in the folder: it writes the record itself,
        // and the page may ask again once it is done.
        auto lock = FolderLock::take(*client);
        if (!lock) return std::unexpected(std::move(lock.error()));
        // Ignored here, and only logged: every file is in place, so the plan
        // stands. A folder where the record cannot be written (a read-only
        // one, a full disk) must not keep the player from the game for good.
        if (auto done = finish(*client, plan->manifest); !done) {
            logging::logger(logging::UPDATER)
                ->warn("no se pudo completar la instalación en {}: {}", client->string(), done.error().display());
        }
    }
    return std::move(*plan);
}

std::expected<UpdatePlan, LauncherError> check(const framework::AppHandle& app, bool reparar) {
    return check(app, reparar, from_build());
}

}  // namespace quorvin_lib::updater
