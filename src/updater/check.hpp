#pragma once
// `comprobar`: which files of the client folder must be downloaded.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/runtime.hpp"
#include "error/error.hpp"
#include "framework/app_handle.hpp"
#include "manifest/manifest.hpp"
#include "updater/beneath.hpp"
#include "updater/plan.hpp"
#include "updater/settings.hpp"

namespace quorvin_lib::updater {

// Resolves and creates the client folder, fetches the manifest and compares
// the folder with it on the blocking pool.
std::expected<UpdatePlan, LauncherError> check(const framework::AppHandle& app, bool reparar, const Settings& settings);
std::expected<UpdatePlan, LauncherError> check(const framework::AppHandle& app, bool reparar);

// Who reads the files a comparison hashes: `count` files at once, on the
// comparing thread and workers of `pool`. One reader: the comparing thread
// alone, each file in its turn.
struct Readers {
    runtime::Pool* pool = nullptr;
    unsigned count = 1;
    // Empty: `open_beneath`. A test puts its own step before that open (a
    // file exchanged at that very moment, descriptors held), so that what
    // happens between a file's metadata and its read is no race.
    OpenFile open = {};
    // One on a spinning disk, else one per core: what `readers_for` says
    // of the client folder's disk.
    static Readers for_folder(runtime::Pool& pool, const std::filesystem::path& client);
};

// The comparison itself: metadata first, then the digest index, and only
// then the file's content. Emits "comprobando" every 8 files and at the end;
// saves the index. Cannot fail: a file that cannot be examined is planned.
// The files it must read are read ahead by `readers`; what it gives, saves
// and emits is the same for any number of them. Without `readers`: those of
// the client folder's disk, on the shared runtime's blocking pool.
UpdatePlan diff(const framework::AppHandle& app, const std::filesystem::path& client, manifest::ClientManifest manifest,
                bool reparar);
UpdatePlan diff(const framework::AppHandle& app, const std::filesystem::path& client, manifest::ClientManifest manifest,
                bool reparar, const Readers& readers);

}  // namespace quorvin_lib::updater
