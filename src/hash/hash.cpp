#include "hash/hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace quorvin_lib::hash {

namespace {

std::string hex(const unsigned char* d, unsigned n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(n) * 2, '0');
    for (unsigned i = 0; i < n; ++i) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 0xF];
    }
    return out;
}

using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Ctx new_ctx() {
    Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Without a context or the algorithm nothing can work; that is a broken
    // installation, not an input error.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
    return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    return hex(digest, len);
}

}  // namespace

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::unique_ptr<int, void (*)(int*)> close_fd(&fd, [](int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return sha256_fd(fd);
}

std::expected<std::string, std::error_code> sha256_fd(int fd, std::uint64_t max) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Ctx ctx = new_ctx();
    // Not zeroed: every byte hashed is one read into it first, and clearing
    // 256 KiB cost more than hashing a small file.
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(PIECE);
    for (std::uint64_t at = 0; at < max;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, max - at));
        ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        if (n == 0) break;
        at += static_cast<std::uint64_t>(n);
        EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
    }
    return finish(ctx.get());
}

std::string sha256_hex(std::string_view bytes) {
    Ctx ctx = new_ctx();
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return finish(ctx.get());
}

}  // namespace quorvin_lib::hash
