#pragma once
// The client folder's update lock: an exclusive advisory lock on the folder
// itself, held for a whole `aplicar` (or a check's completion), so that two
// launchers sharing one folder never update it at the same time.
#include <expected>
#include <filesystem>

#include "base/file_io.hpp"
#include "error/error.hpp"

namespace quorvin_lib::updater {

// The text of an update refused because another one runs in the folder.
inline constexpr const char* FOLDER_BUSY =
    "Otra actualización de QUORVIN está en curso en esta carpeta. Espera a que termine y vuelve a intentarlo.";

class FolderLock {
public:
    // Creates the folder when missing and locks it; fails at once with
    // FOLDER_BUSY when another process (or another call) holds the lock.
    static std::expected<FolderLock, LauncherError> take(const std::filesystem::path& client_dir);

private:
    explicit FolderLock(file_io::Dir dir) : dir_(std::move(dir)) {}
    file_io::Dir dir_;  // the lock goes with the descriptor
};

}  // namespace quorvin_lib::updater
