#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvin_lib::file_io {

namespace {
std::error_code last_error() { return {errno, std::system_category()}; }

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {
std::expected<void, std::error_code> write_all(Fd& f, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}
}  // namespace

std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes) {
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return std::unexpected(last_error());
    if (auto r = write_all(f, bytes); !r) return r;
    if (::close(f.fd) != 0) {
        f.fd = -1;
        return std::unexpected(last_error());
    }
    f.fd = -1;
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
    if (auto r = write_all(f, bytes); !r) return fail(r.error());
    if (::fsync(f.fd) != 0) return fail(last_error());
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return fail(last_error());
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
    return {};
}

}  // namespace quorvin_lib::file_io
