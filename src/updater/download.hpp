#pragma once
// One file of `aplicar`: download into "<name>.part", verify, move into place.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "error.hpp"
#include "framework/app_handle.hpp"
#include "http.hpp"
#include "manifest.hpp"
#include "updater/progress.hpp"
#include "updater/settings.hpp"

namespace quorvin_lib::updater {

// "<target's name>.part" beside the target; "archivo.part" when the name is
// missing or not valid text.
std::filesystem::path part_path(const std::filesystem::path& target);

// One attempt: GET, stream into `part`, check the digest. `attempt_bytes`
// counts what this attempt wrote, so a failure can take it back.
std::expected<void, LauncherError> download_one(const http::Client& client, const manifest::ManifestFile& entry,
                                                const std::filesystem::path& part, Contador& counter,
                                                const framework::AppHandle& app, std::uint64_t& attempt_bytes,
                                                const Limits& limits, std::string_view base_url);

// The whole task of one file: folder, up to four attempts with their pauses,
// placement. Runs under one of the call's eight permits (the caller's limiter).
// `executable`: the file is the client's program, which this system starts
// only when it is marked as one.
std::expected<void, LauncherError> bajar_y_colocar(const manifest::ManifestFile& entry,
                                                   const std::filesystem::path& client_dir,
                                                   const http::Client& client, Contador& counter,
                                                   const framework::AppHandle& app, const Settings& settings,
                                                   bool executable = false);

}  // namespace quorvin_lib::updater
