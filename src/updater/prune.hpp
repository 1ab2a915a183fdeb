#pragma once
// Deleting files the manifest no longer lists, below its managed prefixes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "base/file_io.hpp"
#include "manifest/manifest.hpp"

namespace quorvin_lib::updater {

struct KeepSet {
    std::unordered_set<std::string> paths;  // native paths of every manifest file
    std::filesystem::path record_dir;       // `.quorvin` of the client folder: never entered
};

// Walks the open folder `folder`, whose path is `path` (only compared with
// the keep set and the record folder, never opened). Every entry is looked
// at, opened and removed relative to its folder's descriptor, never through
// a link: a folder swapped for a link during the walk cannot lead it outside.
// Links are never followed or deleted, the record folder is skipped, unlisted
// files are removed and counted, folders left empty are removed (not
// counted). `folder` itself stays. Never fails.
std::uint64_t prune_dir(file_io::Dir folder, const std::filesystem::path& path, const KeepSet& keep);

// prune_dir over every managed prefix that is a real folder outside the
// record folder, reached from the client folder without passing a link; the
// total of files removed.
std::uint64_t prune(const std::filesystem::path& client_dir, const manifest::ClientManifest& manifest);

}  // namespace quorvin_lib::updater
