#include "updater/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/file_io.hpp"

namespace quorvin_lib::updater {

namespace {

// Runs `use(folder, name)` on the last piece of `rel` and the folder that
// holds it, or `use(dir, nullptr)` with errno set when that folder cannot be
// reached. A path the system takes in one call is handed over whole; a
// longer one (a file thousands of folders deep) is walked one folder at a
// time, no link followed, exactly as the download made it.
template <typename Use>
auto at_parent(int dir, std::string_view rel, Use use) -> decltype(use(dir, nullptr)) {
    if (rel.size() < PATH_MAX) return use(dir, std::string(rel).c_str());
    if (rel.front() == '/') {
        // Only a path below an open folder is walked.
        errno = ENAMETOOLONG;
        return use(dir, nullptr);
    }
    file_io::Dir held;
    int at = dir;
    std::size_t start = 0;
    for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', start)) {
        const std::string piece(rel.substr(start, slash - start));
        start = slash + 1;
        if (piece.empty()) continue;
        int next = ::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return use(dir, nullptr);  // errno stays as openat left it
        held = file_io::Dir(next);
        at = next;
    }
    return use(at, std::string(rel.substr(start)).c_str());
}

}  // namespace

std::optional<FileStat> stat_beneath(int dir, std::string_view rel) {
    return at_parent(dir, rel, [](int folder, const char* name) -> std::optional<FileStat> {
        if (!name) return std::nullopt;
        struct ::stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        // Only a regular file can be the file of a manifest entry: a FIFO
        // would hold the check in its open, a device would be hashed for ever.
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        if (st.st_mtim.tv_sec < 0) return std::nullopt;
        return FileStat{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
    });
}

int open_beneath(int dir, std::string_view rel) {
    return at_parent(dir, rel, [](int folder, const char* name) {
        if (!name) return -1;
        return ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    });
}

std::optional<FileStat> stat(const std::filesystem::path& path) { return stat(path.c_str()); }

std::optional<FileStat> stat(const char* path) { return stat(AT_FDCWD, path); }

std::optional<FileStat> stat(int dir, const char* path) { return stat_beneath(dir, path); }

}  // namespace quorvin_lib::updater
