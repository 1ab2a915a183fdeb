#include "updater/folder_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace quorvin_lib::updater {

namespace fs = std::filesystem;

std::expected<FolderLock, LauncherError> FolderLock::take(const fs::path& client_dir) {
    std::error_code ec;
    fs::create_directories(client_dir, ec);
    if (ec) return std::unexpected(LauncherError(ec));
    auto dir = file_io::open_dir(client_dir, {}, false);
    if (!dir) return std::unexpected(LauncherError(dir.error()));
    // Not waiting: the player would see an update that sits still with no
    // reason given. Refused at once, the page shows why and offers a retry.
    while (::flock(dir->fd(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::unexpected(LauncherError::text(FOLDER_BUSY));
        return std::unexpected(LauncherError(std::error_code(errno, std::system_category())));
    }
    return FolderLock(std::move(*dir));
}

}  // namespace quorvin_lib::updater
