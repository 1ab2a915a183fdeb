#include "updater/apply.hpp"

#include <memory>
#include <numeric>
#include <string>
#include <unordered_map>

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

// Downloads that would share a file on disk (the same target, as a manifest
// that lists a path twice gives, or one's part file being another's target)
// must not run at the same time, or one truncates, verifies or moves the
// other's bytes. Such entries form one group, whose downloads run one after
// another in plan order, so the last of them is what stays on disk and in
// the index. Every group is in plan order, and so is the list of groups.
std::vector<std::vector<std::size_t>> groups_sharing_files(const fs::path& client_dir,
                                                           const std::vector<manifest::ManifestFile>& files) {
    std::vector<std::size_t> parent(files.size());
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    auto root = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::unordered_map<std::string, std::size_t> first_user;  // a path on disk → the first entry touching it
    for (std::size_t i = 0; i < files.size(); ++i) {
        fs::path target = native(client_dir, files[i].path);
        for (const fs::path& p : {target, part_path(target)}) {
            auto [seen, fresh] = first_user.try_emplace(p.string(), i);
            if (!fresh) parent[root(i)] = root(seen->second);
        }
    }
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::size_t, std::size_t> slot_of_root;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto [slot, fresh] = slot_of_root.try_emplace(root(i), groups.size());
        if (fresh) groups.emplace_back();
        groups[slot->second].push_back(i);
    }
    return groups;
}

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
    IndexTable index;
    index.load(client_dir);
    std::optional<LauncherError> first_failure;
    std::size_t first_failed = 0, failed = 0;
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
    index.save(client_dir);
    if (first_failure) {
        return std::unexpected(logged(std::move(*first_failure),
                                      fmt::format("{} en {} ({} de {} archivos sin poner)",
                                                  plan.to_download[first_failed].path, in_folder(client_dir), failed,
                                                  results.size())));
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
    auto counter = std::make_shared<Contador>(plan.total_bytes, plan.to_download.size());
    runtime::Limiter permits(settings.executor->blocking_pool(), PARALLEL_DOWNLOADS);

    // Every task is started before the first is awaited; the permits, not
    // the starting, decide how many download at once.
    const auto groups = groups_sharing_files(dir, plan.to_download);
    const fs::path program = native(dir, plan.manifest.exe);
    std::vector<runtime::Task<std::vector<Outcome>>> tasks;
    tasks.reserve(groups.size());
    for (const auto& group : groups) {
        std::vector<manifest::ManifestFile> entries;
        for (std::size_t i : group) entries.push_back(plan.to_download[i]);
        tasks.push_back(permits.start([entries = std::move(entries), dir, client, counter, app, settings, program] {
            std::vector<Outcome> out;
            for (const auto& entry : entries) {
                bool executable = native(dir, entry.path) == program;
                out.push_back(bajar_y_colocar(entry, dir, client, *counter, app, settings, executable));
            }
            return out;
        }));
    }

    std::vector<Outcome> results(plan.to_download.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        auto ended = tasks[g].join();
        for (std::size_t k = 0; k < groups[g].size(); ++k) {
            if (ended) results[groups[g][k]] = std::move((*ended)[k]);
            else results[groups[g][k]] = std::unexpected(LauncherError::text(ended.error()));
        }
    }
    return complete(app, dir, plan, std::move(results));
}

std::expected<void, LauncherError> apply(const framework::AppHandle& app, const UpdatePlan& plan) {
    return apply(app, plan, from_build());
}

}  // namespace quorvin_lib::updater
