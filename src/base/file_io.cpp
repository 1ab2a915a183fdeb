#include "base/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace quorvin_lib::file_io {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole of the regular file open at `fd`, at most `max` bytes. The size
// it claims only rules out a file already too long: a sparse file claims
// what it does not hold, so the bytes are counted as they come.
std::expected<std::string, std::error_code> read_open(int fd, std::size_t max) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max) {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > max) return std::unexpected(std::make_error_code(std::errc::file_too_large));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

Dir::~Dir() {
    if (fd_ >= 0) ::close(fd_);
}

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::expected<Dir, std::error_code> open_dir(const std::filesystem::path& root,
                                             std::span<const std::string_view> pieces, bool create) {
    Dir at(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.fd() < 0) return std::unexpected(last_error());
    for (std::string_view piece : pieces) {
        const std::string name(piece);
        int fd = ::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            // Another process may make it at the same moment: that is fine.
            if (::mkdirat(at.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
            fd = ::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // A link gives ELOOP here, a file ENOTDIR: neither is walked through.
        if (fd < 0) return std::unexpected(last_error());
        at = Dir(fd);
    }
    return at;
}

std::expected<std::string, std::error_code> read_bounded(const Dir& dir, const char* name, std::size_t max) {
    // Non-blocking, so that a FIFO put in the file's place cannot hold the
    // open; it is refused just after, with every other kind of non-file.
    Fd f{::openat(dir.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(last_error());
    return read_open(f.fd, max);
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// True for ".<name>.<pid>.<serial>.nuevo": the fresh-file form of `name`,
// both numbers in decimal.
bool fresh_form_of(std::string_view entry, std::string_view name) {
    if (!entry.starts_with('.')) return false;
    entry.remove_prefix(1);
    if (!entry.starts_with(name)) return false;
    entry.remove_prefix(name.size());
    for (int number = 0; number < 2; ++number) {
        if (!entry.starts_with('.')) return false;
        entry.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9') ++digits;
        if (digits == 0) return false;
        entry.remove_prefix(digits);
    }
    return entry == ".nuevo";
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the fresh files of `name` that earlier writers left in `dir` (a
// crash between creating one and renaming it). A writer holds a lock on its
// fresh file from its creation to its rename, so one that can be locked here
// has no live writer, whatever process id its name carries (ids are reused,
// and a process of another namespace can share the folder). Failures are
// ignored: what cannot go now is met again at the next write.
void remove_stale(int dir, std::string_view name) {
    DIR* listing = nullptr;
    {
        const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        listing = ::fdopendir(fd);
        if (!listing) {
            ::close(fd);
            return;
        }
    }
    while (const dirent* e = ::readdir(listing)) {
        if (!fresh_form_of(e->d_name, name)) continue;
        struct stat listed {};
        if (::fstatat(dir, e->d_name, &listed, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(listed.st_mode)) continue;
        Fd f{::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat held {};
        if (f.fd < 0 || ::fstat(f.fd, &held) != 0 || !same_file(listed, held)) continue;
        if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its writer is at work
        // Still the file that was locked under that name: a writer renames
        // its own away only while it holds the lock, which is ours now.
        struct stat now {};
        if (::fstatat(dir, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, held)) {
            ::unlinkat(dir, e->d_name, 0);
        }
    }
    ::closedir(listing);
}

// Creates a fresh file for `name` in `dir`, named for this process, and
// locks it before anything is written. A cleaner of another writer may have
// removed it between the creation and the lock: then it is made again.
// The descriptor is the caller's to close.
std::expected<int, std::error_code> create_fresh(int dir, const char* name, mode_t mode, std::string& fresh) {
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        fresh = std::string(".") + name + "." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1)) +
                ".nuevo";
        Fd f{::openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
        if (f.fd < 0) {
            // The same name from a process of the same id elsewhere: another number.
            if (errno == EEXIST) continue;
            return std::unexpected(last_error());
        }
        while (::flock(f.fd, LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(last_error());
        }
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
        if (st.st_nlink > 0) {
            const int fd = f.fd;
            f.fd = -1;
            return fd;
        }
    }
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Both replace_whole functions: the stale fresh files of `name` go first, then
// a locked fresh file is written, flushed and renamed over `name`; the lock
// goes with the descriptor, closed only after the rename.
std::expected<void, std::error_code> replace_in(int dir, const char* name, const Pieces& pieces, mode_t mode) {
    remove_stale(dir, name);
    std::string fresh;
    auto created = create_fresh(dir, name, mode, fresh);
    if (!created) return std::unexpected(created.error());
    Fd f{*created};
    auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        ::unlinkat(dir, fresh.c_str(), 0);
        return std::unexpected(ec);
    };
    std::error_code failed;
    pieces([&](std::string_view bytes) {
        if (failed) return false;
        if (auto written = write_all(f.fd, bytes); !written) failed = written.error();
        return !failed;
    });
    if (failed) return fail(failed);
    // On disk before it takes the name: after a crash the name holds either
    // the old bytes or all of the new ones.
    if (::fsync(f.fd) != 0) return fail(last_error());
    if (::renameat(dir, fresh.c_str(), dir, name) != 0) return fail(last_error());
    // The rename itself is made durable with the folder; should that fail,
    // the new name is already in place for every reader.
    (void)::fsync(dir);
    // Closed (and unlocked) as `f` goes: a failure to close now would say
    // nothing new, the bytes were flushed and already carry the name.
    return {};
}

Pieces whole(std::string_view bytes) {
    return [bytes](const Writer& write) { write(bytes); };
}

}  // namespace

std::expected<void, std::error_code> replace_whole(const Dir& dir, const char* name, std::string_view bytes) {
    return replace_in(dir.fd(), name, whole(bytes), 0666);
}

std::expected<void, std::error_code> replace_whole(const Dir& dir, const char* name, const Pieces& pieces) {
    return replace_in(dir.fd(), name, pieces, 0666);
}

mode_t current_umask() {
    // umask() can only be read by setting it, which would race with every
    // other thread creating files; the kernel shows it here instead.
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return static_cast<mode_t>(mask & 0777);
    }
    return 022;
}

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path, std::size_t max) {
    // Not blocking on open: a FIFO put where a small file belongs must not
    // hold the caller (the music player's watcher) forever.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return std::unexpected(last_error());
    return read_open(f.fd, max);
}

std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes) {
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return std::unexpected(last_error());
    if (auto r = write_all(f.fd, bytes); !r) return r;
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> replace_whole(const std::filesystem::path& path, std::string_view bytes) {
    // The file is the user's alone (mode 0600), as the launcher's records are.
    const std::filesystem::path parent = path.parent_path();
    Fd dir{::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return std::unexpected(last_error());
    const std::string name = path.filename().string();
    return replace_in(dir.fd, name.c_str(), whole(bytes), 0600);
}

}  // namespace quorvin_lib::file_io
