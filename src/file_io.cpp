#include "file_io.hpp"

#include <fcntl.h>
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

std::expected<void, std::error_code> replace_whole(const Dir& dir, const char* name, std::string_view bytes) {
    // A name of this process's own, so that two writers (another launcher on
    // the same folder) never share the fresh file.
    static std::atomic<unsigned> serial{0};
    const std::string fresh = std::string(".") + name + "." + std::to_string(::getpid()) + "." +
                              std::to_string(serial.fetch_add(1)) + ".nuevo";
    Fd f{::openat(dir.fd(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (f.fd < 0) return std::unexpected(last_error());
    auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        ::unlinkat(dir.fd(), fresh.c_str(), 0);
        return std::unexpected(ec);
    };
    if (auto written = write_all(f.fd, bytes); !written) return fail(written.error());
    // On disk before it takes the name: after a crash the name holds either
    // the old bytes or all of the new ones.
    if (::fsync(f.fd) != 0) return fail(last_error());
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return fail(last_error());
    if (::renameat(dir.fd(), fresh.c_str(), dir.fd(), name) != 0) return fail(last_error());
    // The rename itself is made durable with the folder; should that fail,
    // the new name is already in place for every reader.
    (void)::fsync(dir.fd());
    return {};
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
    // A name of its own for every writer, so two saves never share one; the
    // file is the user's alone (mode 0600), as the launcher's records are.
    std::string temp = path.string() + ".XXXXXX";
    Fd f{::mkostemp(temp.data(), O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(last_error());
    auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
        if (f.fd >= 0) ::close(f.fd);
        f.fd = -1;
        ::unlink(temp.c_str());
        return std::unexpected(e);
    };
    if (auto r = write_all(f.fd, bytes); !r) return fail(r.error());
    if (::fsync(f.fd) != 0) return fail(last_error());
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return fail(last_error());
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
    return {};
}

}  // namespace quorvin_lib::file_io
