#include "updater/prune.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "updater/native.hpp"

namespace quorvin_lib::updater {

namespace fs = std::filesystem;

namespace {

// True when `p` is `base` or lies below it, comparing whole components.
bool within(const fs::path& p, const fs::path& base) {
    auto [b, pi] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
    return b == base.end();
}

struct Listing {
    DIR* d;
    ~Listing() {
        if (d) ::closedir(d);
    }
};

}  // namespace

KeepSet::KeepSet(const fs::path& client_dir, const manifest::ClientManifest& manifest)
    : record_dir(client_dir / ".quorvin"), root_(client_dir.native()) {
    if (root_.empty() || root_.back() != '/') root_ += '/';
    paths_.reserve(manifest.files.size());
    std::string native_form;
    for (const auto& f : manifest.files) {
        // What native(client_dir, f.path) holds after the client folder.
        native_form.clear();
        append_native(native_form, f.path);
        if (native_form == f.path) {
            paths_.emplace_back(f.path);
        } else {
            paths_.emplace_back(own_.emplace_back(native_form));
        }
    }
    std::sort(paths_.begin(), paths_.end());
}

bool KeepSet::contains(const std::string& path) const {
    if (!path.starts_with(root_)) return false;
    return std::binary_search(paths_.begin(), paths_.end(), std::string_view(path).substr(root_.size()));
}

std::uint64_t prune_dir(file_io::Dir folder, const fs::path& path, const KeepSet& keep) {
    // The listing gets a descriptor of its own (closedir closes it); the
    // folder's own one goes at once, so a deep tree holds one per level.
    Listing listing{nullptr};
    {
        const file_io::Dir owned = std::move(folder);
        const int fd = ::fcntl(owned.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return 0;
        listing.d = ::fdopendir(fd);
        if (!listing.d) {
            ::close(fd);
            return 0;
        }
    }
    const int at = ::dirfd(listing.d);
    std::uint64_t removed = 0;
    // Every failure below is ignored on purpose: pruning is tidying up, and
    // a file that cannot go now will be met again by the next update. Each
    // name is taken in this folder alone, so whatever it has become since it
    // was listed, nothing outside can be reached through it.
    while (const dirent* e = ::readdir(listing.d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
        fs::path p = path / name;
        if (name == ".quorvin" && p == keep.record_dir) continue;
        if (S_ISDIR(st.st_mode)) {
            // A link put here since the look above is refused (ELOOP).
            const int child = ::openat(at, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            removed += prune_dir(file_io::Dir(child), p, keep);
            // Removes only an empty folder, and never follows a link.
            ::unlinkat(at, e->d_name, AT_REMOVEDIR);
            continue;
        }
        if (keep.contains(p.native())) continue;
        if (::unlinkat(at, e->d_name, 0) == 0) ++removed;
    }
    return removed;
}

std::uint64_t prune(const fs::path& client_dir, const manifest::ClientManifest& manifest) {
    if (manifest.managed_prefixes.empty()) return 0;
    const KeepSet keep(client_dir, manifest);

    std::uint64_t total = 0;
    for (const auto& prefix : manifest.managed_prefixes) {
        fs::path folder = native(client_dir, prefix);
        if (within(folder, keep.record_dir)) continue;
        // Opened piece by piece without following a link: a prefix reached
        // through one, or that is one, is not walked, even the player's own
        // link that downloads go through. What lies behind a link is never
        // pruned; a stale file there stays, and nothing is lost.
        const std::vector<std::string_view> pieces = native_pieces(prefix);
        auto dir = file_io::open_dir(client_dir, pieces, false);
        if (!dir) continue;
        total += prune_dir(std::move(*dir), folder, keep);
    }
    return total;
}

}  // namespace quorvin_lib::updater
