#pragma once
// `aplicar`: download the plan's files, eight at a time, then record them,
// prune and write the installed-client record.
#include <expected>
#include <filesystem>
#include <vector>

#include "error/error.hpp"
#include "framework/app_handle.hpp"
#include "manifest/manifest.hpp"
#include "updater/download.hpp"
#include "updater/plan.hpp"
#include "updater/settings.hpp"

namespace quorvin_lib::updater {

std::expected<void, LauncherError> apply(const framework::AppHandle& app, const UpdatePlan& plan,
                                         const Settings& settings);
std::expected<void, LauncherError> apply(const framework::AppHandle& app, const UpdatePlan& plan);

// What happens once every download task has ended: `results` holds one
// outcome per `to_download` entry, in plan order. Runs under the caller's
// folder lock.
std::expected<void, LauncherError> complete(const framework::AppHandle& app, const std::filesystem::path& client_dir,
                                            const UpdatePlan& plan, std::vector<Placed> results);

}  // namespace quorvin_lib::updater
