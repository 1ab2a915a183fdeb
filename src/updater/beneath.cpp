#include "updater/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

namespace quorvin_lib::updater {

namespace {

// True when nobody but this user or root can write the open folder: one of
// them owns it and neither its group nor others may write it. An access list
// that lets someone else write shows in the group bits too (they hold its
// mask), so it is refused with them.
bool only_ours(int folder) {
    struct ::stat st {};
    if (::fstat(folder, &st) != 0) return false;
    const bool owner = st.st_uid == ::geteuid() || st.st_uid == 0;
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct Step {
    int fd = -1;
    WalkStop::Why why = WalkStop::Why::failed;
    int error = 0;
};

// The folder `name` in the open folder `at`, by the rule. Whether a link
// there may be followed is decided from `at`'s own descriptor and the link is
// followed on that same descriptor: as nobody else can write `at`, nobody
// else can swap the link between the two. Where others can write, only a real
// folder is entered (no link is followed at any moment), so a link put there
// by someone else, before or during the walk, leads nowhere.
Step step(int at, const char* name, bool create) {
    for (bool made = false;;) {
        int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return {fd};
        const int err = errno;
        if (err == ENOENT && create && !made) {
            // Another process may make it at the same moment: that is fine.
            if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) return {-1, WalkStop::Why::failed, errno};
            made = true;
            continue;
        }
        // A link gives ENOTDIR here (ELOOP without O_PATH), and so does a file.
        if (err != ENOTDIR && err != ELOOP) return {-1, WalkStop::Why::failed, err};
        struct ::stat st {};
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {-1, WalkStop::Why::failed, errno};
        if (!S_ISLNK(st.st_mode)) return {-1, WalkStop::Why::failed, ENOTDIR};
        if (!only_ours(at)) return {-1, WalkStop::Why::foreign_link, ELOOP};
        fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return {fd};
        return {-1, WalkStop::Why::unreachable, errno};
    }
}

// Walks `pieces` below `dir` (empty pieces are skipped); `held` then holds
// the last folder opened, or nothing when no piece was walked.
std::optional<WalkStop> walk(int dir, std::span<const std::string_view> pieces, bool create, file_io::Dir& held) {
    int at = dir;
    std::string name;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].empty()) continue;
        name.assign(pieces[i]);
        const Step s = step(at, name.c_str(), create);
        if (s.fd < 0) {
            WalkStop stop{s.why, {}, std::error_code(s.error, std::system_category())};
            for (std::size_t k = 0; k <= i; ++k) {
                if (pieces[k].empty()) continue;
                if (!stop.folder.empty()) stop.folder += '/';
                stop.folder += pieces[k];
            }
            return stop;
        }
        held = file_io::Dir(s.fd);
        at = s.fd;
    }
    return std::nullopt;
}

// The whole path in one call that refuses every link on the way (the last
// piece's is left to O_NOFOLLOW in `flags`): the common case, a folder
// without links, costs what one open costs.
int open_whole(int dir, const char* rel, int flags) {
    ::open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, rel, &how, sizeof how));
}

// What the one call leaves to the walk: a link on the way (or at the file's
// place, which the walk refuses in turn), a path too long for one call, and
// a system that lacks or forbids the call.
bool walk_instead(int error) {
    return error == ELOOP || error == ENAMETOOLONG || error == ENOSYS || error == EPERM || error == EINVAL ||
           error == E2BIG;
}

// The pieces of `rel` between its slashes.
std::vector<std::string_view> pieces_of(std::string_view rel) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t slash = rel.find('/', start);
        pieces.push_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return pieces;
        start = slash + 1;
    }
}

// The folder `rel` below `dir` by the rule: in one call when no link stands
// on the way, else walked. None, with errno set, when it cannot be reached.
file_io::Dir open_folder(int dir, std::string_view rel) {
    if (rel.size() < PATH_MAX) {
        file_io::Dir whole(open_whole(dir, std::string(rel).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (whole.fd() >= 0 || !walk_instead(errno)) return whole;
    }
    file_io::Dir held;
    if (auto stop = walk(dir, pieces_of(rel), false, held)) {
        held = file_io::Dir();
        errno = stop->error.value();
        return held;
    }
    // A path of slashes alone names `dir` itself.
    if (held.fd() < 0) return file_io::Dir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    return held;
}

// A path the caller named whole, not one below a folder: handed to the
// system as it is (the folders of an absolute path are the player's choice
// of where the client lives), up to the length one call takes.
bool named_whole(std::string_view rel) { return !rel.empty() && rel.front() == '/'; }

// The file at `rel` below `dir`, opened with `flags` (O_NOFOLLOW among them).
int open_at(int dir, std::string_view rel, int flags) {
    if (rel.empty()) {
        // The folder itself is no file.
        errno = ENOENT;
        return -1;
    }
    const bool one_call = rel.size() < PATH_MAX;
    if (named_whole(rel)) {
        if (one_call) return ::openat(dir, std::string(rel).c_str(), flags);
        errno = ENAMETOOLONG;
        return -1;
    }
    if (one_call) {
        const int fd = open_whole(dir, std::string(rel).c_str(), flags);
        if (fd >= 0 || !walk_instead(errno)) return fd;
    }
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return ::openat(dir, std::string(rel).c_str(), flags);
    const file_io::Dir folder = open_folder(dir, rel.substr(0, slash));
    if (folder.fd() < 0) return -1;
    return ::openat(folder.fd(), std::string(rel.substr(slash + 1)).c_str(), flags);
}

// Only a regular file can be the file of a manifest entry: a FIFO would
// hold the check in its open, a device would be hashed for ever, and a link
// at the file's place (seen as itself) is no file of the client.
std::optional<FileStat> file_stat(const struct ::stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) return std::nullopt;
    return FileStat{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
}

}  // namespace

std::expected<file_io::Dir, WalkStop> open_folder_beneath(file_io::Dir root, std::span<const std::string_view> pieces,
                                                          bool create) {
    file_io::Dir held;
    if (auto stop = walk(root.fd(), pieces, create, held)) return std::unexpected(std::move(*stop));
    return held.fd() >= 0 ? std::move(held) : std::move(root);
}

std::optional<FileStat> stat_beneath(int dir, std::string_view rel) { return StatsBeneath(dir)(rel); }

int StatsBeneath::folder(std::string_view parent, file_io::Dir& spare) const {
    {
        std::shared_lock lock(mutex_);
        if (auto it = folders_.find(parent); it != folders_.end()) return it->second.fd();
    }
    spare = open_folder(dir_, parent);
    std::unique_lock lock(mutex_);
    if (folders_.size() >= KEPT) return spare.fd();
    // Another thread may have reached it meanwhile: then its copy is kept.
    auto [it, fresh] = folders_.try_emplace(std::string(parent));
    if (fresh) it->second = std::move(spare);
    return it->second.fd();
}

std::optional<FileStat> StatsBeneath::operator()(std::string_view rel) const {
    // The folder itself is no file.
    if (rel.empty() || (named_whole(rel) && rel.size() >= PATH_MAX)) return std::nullopt;
    int at = dir_;
    file_io::Dir spare;
    const std::size_t slash = rel.rfind('/');
    std::string_view name = rel;
    if (slash != std::string_view::npos && !named_whole(rel)) {
        at = folder(rel.substr(0, slash), spare);
        if (at < 0) return std::nullopt;
        name = rel.substr(slash + 1);
    }
    // Without a folder on the way below `dir_` (or for a path named whole),
    // the one call is the rule.
    struct ::stat st {};
    if (::fstatat(at, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return file_stat(st);
}

int open_beneath(int dir, std::string_view rel) {
    return open_at(dir, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

std::optional<FileStat> stat(const std::filesystem::path& path) { return stat(path.c_str()); }

std::optional<FileStat> stat(const char* path) { return stat(AT_FDCWD, path); }

std::optional<FileStat> stat(int dir, const char* path) { return stat_beneath(dir, path); }

}  // namespace quorvin_lib::updater
