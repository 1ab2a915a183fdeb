#pragma once
// Deleting files the manifest no longer lists, below its managed prefixes.
#include <cstdint>
#include <filesystem>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.hpp"
#include "manifest/manifest.hpp"

namespace quorvin_lib::updater {

// Every manifest file's native path below the client folder, sorted: views
// into the manifest's own paths where they are already in native form, into
// `own` where not. Half a million files then cost a view each, not a copy.
class KeepSet {
public:
    KeepSet(const std::filesystem::path& client_dir, const manifest::ClientManifest& manifest);
    // True when the native path `path` is one of the manifest's files.
    bool contains(const std::string& path) const;

    std::filesystem::path record_dir;  // `.quorvin` of the client folder: never entered

private:
    std::string root_;  // the client folder's native path, ending in '/'
    std::deque<std::string> own_;  // paths whose native form differs from the manifest's
    std::vector<std::string_view> paths_;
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
