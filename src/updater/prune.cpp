#include "updater/prune.hpp"

#include <algorithm>

#include "updater/native.hpp"

namespace quorvin_lib::updater {

namespace fs = std::filesystem;

namespace {

// True when `p` is `base` or lies below it, comparing whole components.
bool within(const fs::path& p, const fs::path& base) {
    auto [b, pi] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
    return b == base.end();
}

// True when a folder between the client folder and `folder`, or `folder`
// itself, is a link: the walk would then leave the client folder. The client
// folder itself may be a link; it is where the player chose to keep the game.
bool through_link(const fs::path& client_dir, const fs::path& folder) {
    fs::path at = client_dir;
    for (const auto& piece : folder.lexically_relative(client_dir)) {
        if (piece == ".") continue;
        at /= piece;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
    }
    return false;
}

}  // namespace

std::uint64_t prune_dir(const fs::path& folder, const KeepSet& keep) {
    std::uint64_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    // Every failure below is ignored on purpose: pruning is tidying up, and
    // a file that cannot go now will be met again by the next update.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        std::error_code type_ec;
        fs::file_status own = it->symlink_status(type_ec);
        if (type_ec || fs::is_symlink(own)) continue;
        // The record folder's last piece is ".quorvin": the text test first
        // spares the piece by piece comparison for every other entry.
        if (p.native().ends_with(".quorvin") && p == keep.record_dir) continue;
        if (fs::is_directory(own)) {
            removed += prune_dir(p, keep);
            std::error_code empty_ec;
            if (fs::is_empty(p, empty_ec) && !empty_ec) fs::remove(p, empty_ec);
            continue;
        }
        if (keep.paths.contains(p.native())) continue;
        std::error_code rm_ec;
        if (fs::remove(p, rm_ec) && !rm_ec) ++removed;
    }
    return removed;
}

std::uint64_t prune(const fs::path& client_dir, const manifest::ClientManifest& manifest) {
    if (manifest.managed_prefixes.empty()) return 0;
    KeepSet keep;
    keep.record_dir = client_dir / ".quorvin";
    keep.paths.reserve(manifest.files.size());
    for (const auto& f : manifest.files) {
        std::string p = client_dir.native();  // as native(client_dir, f.path), without making a path of it
        append_native(p, f.path);
        keep.paths.insert(std::move(p));
    }

    std::uint64_t total = 0;
    for (const auto& prefix : manifest.managed_prefixes) {
        fs::path folder = native(client_dir, prefix);
        std::error_code ec;
        fs::file_status own = fs::symlink_status(folder, ec);
        if (ec || !fs::is_directory(own) || within(folder, keep.record_dir) || through_link(client_dir, folder)) continue;
        total += prune_dir(folder, keep);
    }
    return total;
}

}  // namespace quorvin_lib::updater
