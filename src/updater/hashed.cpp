#include "updater/hashed.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "hash/hash.hpp"

namespace quorvin_lib::updater {

std::error_code changed_while_read() { return std::make_error_code(std::errc::device_or_resource_busy); }

std::expected<Hashed, std::error_code> sha256_steady(int fd, std::uint64_t max) {
    struct ::stat before {};
    if (::fstat(fd, &before) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // Only a regular file can be the file of a manifest entry: a FIFO would
    // hold the read, a device would be read for ever.
    if (!S_ISREG(before.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto digest = hash::sha256_fd(fd, max);
    if (!digest) return std::unexpected(digest.error());
    struct ::stat after {};
    if (::fstat(fd, &after) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        return std::unexpected(changed_while_read());
    }
    Hashed hashed{std::move(*digest), std::nullopt};
    if (before.st_mtim.tv_sec >= 0) {
        hashed.st = FileStat{static_cast<std::uint64_t>(before.st_size),
                             static_cast<std::uint64_t>(before.st_mtim.tv_sec)};
    }
    return hashed;
}

}  // namespace quorvin_lib::updater
