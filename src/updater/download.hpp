#pragma once
// One file of `aplicar`: download into "<name>.part", verify, move into place.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/file_io.hpp"
#include "error/error.hpp"
#include "framework/app_handle.hpp"
#include "http/http.hpp"
#include "manifest/manifest.hpp"
#include "updater/beneath.hpp"
#include "updater/progress.hpp"
#include "updater/settings.hpp"

namespace quorvin_lib::updater {

// One download task's outcome: the placed file's length and time when it was
// verified (nothing when they could not be read), or the task's failure.
using Placed = std::expected<std::optional<FileStat>, LauncherError>;

// "<target's name>.part" beside the target; "archivo.part" when the name is
// missing or not valid text. A name too long to take the suffix is shortened
// first, to a start of it and a digest of the whole.
std::filesystem::path part_path(const std::filesystem::path& target);

// Where one attempt writes: the part file's name in the target's folder,
// which was reached from the client folder as the check reads it (through a
// link only where nobody but the player could have placed it, beneath.hpp).
struct PartPlace {
    const file_io::Dir& folder;
    std::string name;
    bool executable = false;  // the client's program: made startable (modes after the umask)
};

// The part file as its digest was checked: the length and time the index
// is to vouch for (nothing when they cannot be read), and which file it was,
// so that what the rename places can be told from a file put at the part
// file's name since.
struct Verified {
    std::optional<FileStat> st;
    dev_t dev = 0;
    ino_t ino = 0;
};

// One attempt: GET, stream into the part file, check the digest. A body
// longer than the manifest's size stops at its first extra byte, as the
// content mismatch it is. `attempt_bytes` counts what this attempt wrote, so
// a failure can take it back.
std::expected<Verified, LauncherError> download_one(
    const http::Client& client, const manifest::ManifestFile& entry, const PartPlace& part, Contador& counter,
    const framework::AppHandle& app, std::uint64_t& attempt_bytes, const Limits& limits, std::string_view base_url);

// The whole task of one file: folder, up to four attempts with their pauses,
// placement. Runs under one of the call's eight permits (the caller's limiter).
// `executable`: the file is the client's program, which this system starts
// only when it is marked as one. On success, the placed file's length and
// time as they were when it was verified (nothing when unreadable).
Placed bajar_y_colocar(
    const manifest::ManifestFile& entry, const std::filesystem::path& client_dir, const http::Client& client,
    Contador& counter, const framework::AppHandle& app, const Settings& settings, bool executable = false);

}  // namespace quorvin_lib::updater
