#pragma once
// `comprobar`: which files of the client folder must be downloaded.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "error.hpp"
#include "framework/app_handle.hpp"
#include "manifest.hpp"
#include "updater/plan.hpp"
#include "updater/settings.hpp"

namespace quorvin_lib::updater {

struct FileStat {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds since 1970
};

// Length and whole-second modification time of a regular file, or nothing
// when it is anything else (a link at its place included: never followed),
// when either cannot be read or the time lies before 1970.
std::optional<FileStat> stat(const std::filesystem::path& path);
std::optional<FileStat> stat(const char* path);
// The same for `path` relative to the open folder `dir`, however long.
std::optional<FileStat> stat(int dir, const char* path);

// Resolves and creates the client folder, fetches the manifest and compares
// the folder with it on the blocking pool.
std::expected<UpdatePlan, LauncherError> check(const framework::AppHandle& app, bool reparar, const Settings& settings);
std::expected<UpdatePlan, LauncherError> check(const framework::AppHandle& app, bool reparar);

// The comparison itself: metadata first, then the digest index, and only
// then the file's content. Emits "comprobando" every 8 files and at the end;
// saves the index. Cannot fail: a file that cannot be examined is planned.
UpdatePlan diff(const framework::AppHandle& app, const std::filesystem::path& client, manifest::ClientManifest manifest,
                bool reparar);

}  // namespace quorvin_lib::updater
