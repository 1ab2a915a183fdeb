#include "updater/apply.hpp"

#include <memory>

#include "client_dir.hpp"
#include "file_io.hpp"
#include "logging.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/index.hpp"
#include "updater/native.hpp"
#include "updater/net.hpp"
#include "updater/progress.hpp"
#include "updater/prune.hpp"

namespace quorvin_lib::updater {

namespace fs = std::filesystem;

std::expected<void, LauncherError> complete(const framework::AppHandle& app, const fs::path& client_dir,
                                            const UpdatePlan& plan,
                                            std::vector<std::expected<void, LauncherError>> results) {
    HashIndex index = load_index(client_dir);
    std::optional<LauncherError> first_failure;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& entry = plan.to_download[i];
        if (results[i]) {
            // The digest is the one the download was just verified against.
            if (auto st = stat(native(client_dir, entry.path))) {
                index.files[entry.path] = IndexEntry{st->size, st->mtime, entry.sha256};
            }
        } else if (!first_failure) {
            first_failure.emplace(std::move(results[i].error()));
        }
    }
    save_index(client_dir, index);
    if (first_failure) return std::unexpected(std::move(*first_failure));

    if (auto removed = prune(client_dir, plan.manifest); removed > 0) {
        logging::logger(logging::UPDATER)->info("borrados {} archivos que ya no están en el manifest", removed);
    }

    std::error_code ec;
    fs::create_directories(client_dir / ".quorvin", ec);
    if (ec) return std::unexpected(LauncherError(ec));
    auto written = file_io::write_whole(client_dir / ".quorvin" / "instalado.json", manifest::to_pretty(plan.manifest));
    if (!written) return std::unexpected(LauncherError(written.error()));

    const std::uint64_t files = plan.to_download.size();
    emit(app, Progress{Phase::listo, "", plan.total_bytes, plan.total_bytes, files, files});
    return {};
}

std::expected<void, LauncherError> apply(const framework::AppHandle& app, const UpdatePlan& plan,
                                         const Settings& settings) {
    auto client_dir_result = client_dir(app);
    if (!client_dir_result) return std::unexpected(std::move(client_dir_result.error()));
    const fs::path dir = *client_dir_result;

    const http::Client client = download_client(settings.roots);
    auto counter = std::make_shared<Contador>(plan.total_bytes, plan.to_download.size());
    runtime::Limiter permits(settings.executor->blocking_pool(), PARALLEL_DOWNLOADS);

    // Every task is started before the first is awaited; the permits, not
    // the starting, decide how many download at once.
    std::vector<runtime::Task<std::expected<void, LauncherError>>> tasks;
    tasks.reserve(plan.to_download.size());
    for (const auto& entry : plan.to_download) {
        tasks.push_back(permits.start([entry, dir, client, counter, app, settings] {
            return bajar_y_colocar(entry, dir, client, *counter, app, settings);
        }));
    }

    std::vector<std::expected<void, LauncherError>> results;
    results.reserve(tasks.size());
    for (auto& task : tasks) {
        auto ended = task.join();
        if (ended) results.push_back(std::move(*ended));
        else results.push_back(std::unexpected(LauncherError::text(ended.error())));
    }
    return complete(app, dir, plan, std::move(results));
}

std::expected<void, LauncherError> apply(const framework::AppHandle& app, const UpdatePlan& plan) {
    return apply(app, plan, from_build());
}

}  // namespace quorvin_lib::updater
