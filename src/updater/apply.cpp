#include "updater/apply.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "client_dir/client_dir.hpp"
#include "updater/folder_lock.hpp"
#include "updater/download.hpp"
#include "updater/index.hpp"
#include "updater/index_table.hpp"
#include "updater/installed.hpp"
#include "updater/native.hpp"
#include "updater/net.hpp"
#include "updater/progress.hpp"

namespace quorvin_lib::updater {

namespace fs = std::filesystem;
using Outcome = Placed;

namespace {

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

// Downloads that would share a file on disk (the same target, as a manifest
// that lists a path twice gives, or one's part file being another's target)
// must not run at the same time, or one truncates, verifies or moves the
// other's bytes. Such entries form one group, whose downloads run one after
// another in plan order, so the last of them is what stays on disk and in
// the index. Every group is in plan order, and so is the list of groups.
//
// Held as two lists of positions, a few bytes per entry: a call of half a
// million files would otherwise keep a list and a path per entry for as long
// as it runs. (A plan's positions fit 32 bits: the call body's bound holds
// far fewer entries.)
struct Groups {
    std::vector<std::uint32_t> heads;  // each group's first entry, in plan order
    std::vector<std::uint32_t> next;   // the entry after this one in its group, or NONE
};

Groups groups_sharing_files(const fs::path& client_dir, const PlannedFiles& files) {
    const auto n = static_cast<std::uint32_t>(files.size());
    std::vector<std::uint32_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::uint32_t{0});
    auto root = [&](std::uint32_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    // Every path on disk an entry touches, by a digest of its text: sorted,
    // equal digests sit side by side. Two different paths with one digest
    // only put two downloads in one group, which is safe, just slower.
    std::vector<std::pair<std::size_t, std::uint32_t>> touched;
    touched.reserve(2 * files.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        fs::path target = native(client_dir, files[i].path);
        touched.emplace_back(std::hash<std::string>{}(target.native()), i);
        touched.emplace_back(std::hash<std::string>{}(part_path(target).native()), i);
    }
    std::sort(touched.begin(), touched.end());
    for (std::size_t k = 1; k < touched.size(); ++k) {
        if (touched[k].first == touched[k - 1].first) parent[root(touched[k].second)] = root(touched[k - 1].second);
    }
    touched = {};
    Groups g;
    g.next.assign(n, NONE);
    std::vector<std::uint32_t> last(n, NONE);  // by root: the group's latest entry so far
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t r = root(i);
        if (last[r] == NONE) g.heads.push_back(i);
        else g.next[last[r]] = i;
        last[r] = i;
    }
    return g;
}

// What the downloads of one call share, fixed before the first one starts:
// a download task is no more than the position of its group's first entry,
// and whoever runs it reads the rest from here.
struct Downloads {
    const fs::path& dir;
    const fs::path program;  // the client's program, made startable when placed
    const http::Client& client;
    Contador& counter;
    const framework::AppHandle& app;
    const Settings& settings;
    const PlannedFiles& files;
    const Groups groups;
    std::vector<Outcome> results;       // by position in the plan; each written by one runner
    std::atomic<std::size_t> taken{0};  // tasks handed to a runner so far, in order of starting

    // Runs tasks, in the order they were started, until none is left.
    void run() {
        for (std::size_t t; (t = taken.fetch_add(1)) < groups.heads.size();) {
            for (std::uint32_t i = groups.heads[t]; i != NONE; i = groups.next[i]) {
                const auto& entry = files[i];
                try {
                    const bool executable = native(dir, entry.path) == program;
                    results[i] = bajar_y_colocar(entry, dir, client, counter, app, settings, executable);
                } catch (const std::exception& e) {
                    // Only a bug, or memory running out: that task failed, the others go on.
                    results[i] = std::unexpected(LauncherError::text(std::string("task failed: ") + e.what()));
                }
            }
        }
    }
};

// A failed update leaves its text in the updater's log, at the level written
// by default, with where it failed (`where`: the client folder, or a file in
// it), so that a support request brings a trace of what the player read.
LauncherError logged(LauncherError e, std::string_view where) {
    logging::logger(logging::UPDATER)->error("no se pudo actualizar {}: {}", where, e.display());
    return e;
}

std::string in_folder(const fs::path& client_dir) { return "la carpeta " + client_dir.string(); }

}  // namespace

std::expected<void, LauncherError> complete(const framework::AppHandle& app, const fs::path& client_dir,
                                            const UpdatePlan& plan, std::vector<Placed> results) {
    std::optional<LauncherError> first_failure;
    std::size_t first_failed = 0, failed = 0;
    {
        // Gone before the pruning and the record, which need room of their own.
        IndexTable index;
        index.load(client_dir);
        for (std::size_t i = 0; i < results.size(); ++i) {
            const auto& entry = plan.to_download[i];
            if (results[i]) {
                // What the file was when its download was verified, with the
                // digest it was verified against: should it have changed since,
                // the next check sees another time and hashes it again.
                if (const auto& st = *results[i]) index.put(entry.path, IndexEntry{st->size, st->mtime, entry.sha256});
            } else if (++failed == 1) {
                first_failure.emplace(std::move(results[i].error()));
                first_failed = i;
            }
        }
        std::vector<Placed>().swap(results);
        index.save(client_dir);
    }
    if (first_failure) {
        return std::unexpected(logged(std::move(*first_failure),
                                      fmt::format("{} en {} ({} de {} archivos sin poner)",
                                                  plan.to_download[first_failed].path, in_folder(client_dir), failed,
                                                  plan.to_download.size())));
    }

    if (auto done = finish(client_dir, plan.manifest); !done) {
        return std::unexpected(logged(std::move(done.error()), in_folder(client_dir)));
    }
    const std::uint64_t files = plan.to_download.size();
    emit(app, Progress{Phase::listo, "", plan.total_bytes, plan.total_bytes, files, files});
    return {};
}

std::expected<void, LauncherError> apply(const framework::AppHandle& app, const UpdatePlan& plan,
                                         const Settings& settings) {
    auto given = client_dir(app);
    if (!given) return std::unexpected(logged(std::move(given.error()), "(sin carpeta del cliente)"));
    auto client_dir_result = absolute_client_dir(*given);
    if (!client_dir_result) return std::unexpected(logged(std::move(client_dir_result.error()), in_folder(*given)));
    const fs::path dir = *client_dir_result;
    // One update at a time in a folder, whoever runs it: another launcher
    // (another user, another namespace) would delete or replace what this one
    // just placed.
    auto lock = FolderLock::take(dir);
    if (!lock) return std::unexpected(logged(std::move(lock.error()), in_folder(dir)));

    const http::Client client = download_client(settings.roots);
    Contador counter(plan.total_bytes, plan.to_download.size());

    // Every task is started before the first is awaited: each is a place in
    // one queue, taken in plan order by at most eight runners, so the number
    // of runners, not the starting, decides how many download at once. The
    // runners are awaited before anything here goes, so no task outlives
    // the call.
    Downloads downloads{dir, native(dir, plan.manifest.exe), client, counter, app, settings, plan.to_download,
                        groups_sharing_files(dir, plan.to_download), std::vector<Outcome>(plan.to_download.size())};
    std::vector<runtime::Task<void>> runners;
    const std::size_t count = std::min(PARALLEL_DOWNLOADS, downloads.groups.heads.size());
    for (std::size_t r = 0; r < count; ++r) {
        runners.push_back(settings.executor->spawn_blocking([&downloads] { downloads.run(); }));
    }
    for (const auto& runner : runners) (void)runner.join();  // every task catches its own failure
    return complete(app, dir, plan, std::move(downloads.results));
}

std::expected<void, LauncherError> apply(const framework::AppHandle& app, const UpdatePlan& plan) {
    return apply(app, plan, from_build());
}

}  // namespace quorvin_lib::updater
