#pragma once
// The installed-client record `.quorvin/instalado.json`: the manifest of the
// release last installed whole, in pretty form. Written at the end of an
// update, compared by the check, read by the shell for the installed version
// and the program to start.
#include <expected>
#include <filesystem>
#include <optional>

#include "error/error.hpp"
#include "manifest/manifest.hpp"

namespace quorvin_lib::updater {

// The end of a complete update, also run by a check that finds every file in
// place but the installed-client record missing, broken or of another
// release: prune the managed prefixes and write the record (replaced whole).
// Runs under the caller's folder lock.
std::expected<void, LauncherError> finish(const std::filesystem::path& client_dir,
                                          const manifest::ClientManifest& manifest);

// True when the installed-client record holds exactly what `finish` would
// write for `manifest`.
bool record_matches(const std::filesystem::path& client_dir, const manifest::ClientManifest& manifest);

// The installed-client record, or nothing when it is missing or does not
// read as a manifest.
std::optional<manifest::ClientManifest> installed_record(const std::filesystem::path& client_dir);

}  // namespace quorvin_lib::updater
