#include "updater/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "base/file_io.hpp"
#include "base/logging.hpp"
#include "client_dir/client_dir.hpp"
#include "hash/hash.hpp"
#include "updater/beneath.hpp"
#include "updater/digest_ahead.hpp"
#include "updater/folder_lock.hpp"
#include "updater/hashed.hpp"
#include "updater/index.hpp"
#include "updater/index_table.hpp"
#include "updater/installed.hpp"
#include "updater/native.hpp"
#include "updater/net.hpp"
#include "updater/progress.hpp"
#include "updater/rotational.hpp"
#include "updater/stat_ahead.hpp"

namespace quorvin_lib::updater {

namespace fs = std::filesystem;

namespace {

// The client's program is started only when it is marked executable: a copy
// that lost the marks (unpacked by hand, copied from elsewhere) is given
// them, as far as the umask lets new programs have them. Reached as the
// check read it (never through a link at its place or one that someone else
// could have placed), so no file but the client's changes.
void make_startable(const fs::path& client, std::string_view exe) {
    const auto pieces = native_pieces(exe);
    if (pieces.empty()) return;
    auto root = file_io::open_dir(client, {}, false);
    if (!root) return;
    auto folder = open_folder_beneath(std::move(*root), std::span(pieces).first(pieces.size() - 1), false);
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

}  // namespace

namespace {

// How far the comparison looks ahead of the entry it compares, for files
// whose content it will read: far enough that every reader stays busy while
// the entry in hand is a large pack, near enough that a file's metadata is
// read moments before its content, not minutes.
constexpr std::size_t LOOK_AHEAD = 2048;
constexpr std::size_t MAX_QUEUED_FILES = 512;
constexpr std::uint64_t MAX_QUEUED_BYTES = 256u << 20;

// What is known of one entry before its turn comes.
struct Ahead {
    std::optional<FileStat> st;
    enum class Cached : std::uint8_t { unknown, same, differs } cached = Cached::unknown;
    std::size_t puts = 0;  // index entries put when `cached` was found
    bool queued = false;   // its digest is being read ahead
};

// The first entry of each manifest path, made only once a digest is to be
// read ahead: a later entry of the same path finds what the first one put in
// the index, so only first entries are read ahead, and no file twice.
class FirstEntries {
public:
    explicit FirstEntries(const std::vector<manifest::ManifestFile>& files) {
        first_.reserve(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) first_.try_emplace(files[i].path, i);
    }
    bool is_first(const std::vector<manifest::ManifestFile>& files, std::size_t i) const {
        return first_.find(std::string_view(files[i].path))->second == i;
    }

private:
    std::unordered_map<std::string_view, std::size_t> first_;
};

}  // namespace

UpdatePlan diff(const framework::AppHandle& app, const fs::path& client, manifest::ClientManifest manifest,
                bool reparar, const Readers& readers) {
    // A repair trusts nothing that was cached before.
    IndexTable index;
    if (!reparar) index.load(client);
    std::size_t puts = 0;
    const std::uint64_t n = manifest.files.size();
    PlannedFiles to_download;  // positions in the manifest's files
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
        std::optional<DigestAhead> digests;
        const unsigned count = readers.pool ? readers.count : 1;
        if (count > 1) digests.emplace(*readers.pool, client_fd.fd(), count, readers.open);
        std::optional<FirstEntries> first;
        // With one reader the comparison reads each file in its turn.
        std::vector<Ahead> ahead(digests ? LOOK_AHEAD : 1);
        std::size_t known = 0;  // entries before this one have their Ahead
        std::size_t queued_files = 0;
        std::uint64_t queued_bytes = 0;
        std::string queued_rel;

        // What can be known of entry j before its turn: its metadata, the
        // index's verdict, and, for a file that will have to be read, its
        // digest on the way.
        auto learn = [&](std::size_t j) {
            const auto& entry = files[j];
            Ahead& a = ahead[j % ahead.size()];
            a = Ahead{metadata.get(j)};
            if (!a.st || a.st->size != entry.size) return;
            if (!reparar) {
                auto cached = index.find(entry.path);
                a.puts = puts;
                if (cached && cached->size == a.st->size && cached->mtime == a.st->mtime) {
                    a.cached = cached->sha256 == entry.sha256 ? Ahead::Cached::same : Ahead::Cached::differs;
                    return;
                }
            }
            if (!digests) return;
            if (!first) first.emplace(files);
            if (!first->is_first(files, j)) return;
            queued_rel.clear();
            append_native(queued_rel, entry.path);
            digests->add(queued_rel, read_bound(entry.size));
            a.queued = true;
            ++queued_files;
            queued_bytes += entry.size;
        };

        for (std::uint64_t i = 0; i < n; ++i) {
            const auto& entry = files[i];
            if (i % 8 == 0) emit(app, Progress{Phase::comprobando, entry.path, 0, 0, i, n});

            while (known <= i || (known < n && known < i + ahead.size() && queued_files < MAX_QUEUED_FILES &&
                                  queued_bytes < MAX_QUEUED_BYTES)) {
                learn(known++);
            }
            const Ahead& a = ahead[i % ahead.size()];
            if (a.queued) {
                --queued_files;
                queued_bytes -= entry.size;
            }

            auto plan = [&] {
                to_download.push_shared(i);
                bytes += entry.size;
            };
            const auto& st = a.st;
            if (!st || st->size != entry.size) {
                plan();
                continue;
            }
            p.resize(folder);
            append_native(p, entry.path);
            std::optional<DigestAhead::Digest> computed;
            if (a.queued) {
                // A first entry of its path: the index holds for it what it
                // held when it was queued, so the digest is needed.
                computed = digests->take();
            } else {
                Ahead::Cached cached = a.cached;
                if (a.puts != puts) {
                    // An earlier entry of the same path may have put its own.
                    cached = Ahead::Cached::unknown;
                    if (auto found = index.find(entry.path);
                        found && found->size == st->size && found->mtime == st->mtime) {
                        cached = found->sha256 == entry.sha256 ? Ahead::Cached::same : Ahead::Cached::differs;
                    }
                }
                if (cached != Ahead::Cached::unknown) {
                    // Unchanged since it was hashed: the entry already holds
                    // what would be written back, so it stays as it is.
                    if (cached == Ahead::Cached::differs) plan();
                    else if (p == program) program_in_place = true;
                    continue;
                }
                rel.clear();
                append_native(rel, entry.path);
                computed = digests ? digests->read(rel, read_bound(entry.size))
                                   : sha256_beneath(client_fd.fd(), rel, read_bound(entry.size), readers.open);
            }
            // The file read must be the one whose metadata was compared: one
            // put there since (a rename over it, a restore) has bytes the
            // index must not keep under that earlier length and time.
            if (!*computed || (*computed)->st != st) {
                plan();
                continue;
            }
            std::string digest = std::move((*computed)->sha256);
            // Recorded before the comparison: a wrong file keeps its real digest
            // until the next update replaces it.
            index.put(entry.path, IndexEntry{st->size, st->mtime, digest});
            ++puts;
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

UpdatePlan diff(const framework::AppHandle& app, const fs::path& client, manifest::ClientManifest manifest,
                bool reparar) {
    return diff(app, client, std::move(manifest), reparar, Readers::for_folder(runtime::shared().blocking_pool(), client));
}

Readers Readers::for_folder(runtime::Pool& pool, const fs::path& client) {
    const file_io::Dir dir(::open(client.empty() ? "." : client.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return Readers{&pool, dir.fd() >= 0 ? readers_for(dir.fd()) : 1};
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

    // The plan is handed over here rather than as the job's result, which
    // would be copied out of it: a first install's plan is a few hundred MB.
    std::optional<UpdatePlan> plan;
    auto job = settings.executor->spawn_blocking(
        [&plan, app, dir = *client, m = std::move(*manifest), reparar, pool = &settings.executor->blocking_pool()]() mutable {
            plan.emplace(diff(app, dir, std::move(m), reparar, Readers::for_folder(*pool, dir)));
        });
    if (auto ended = job.join(); !ended) return std::unexpected(LauncherError::text(ended.error()));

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
