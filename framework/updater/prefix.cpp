// Where the running launcher is installed, and whether this user may
// replace it there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "framework/updater.hpp"

namespace framework::updater {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> install_prefix(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    if (!executable.is_absolute() || folder.filename() != "bin" || folder.parent_path() == folder)
        return std::unexpected("el launcher no se ejecuta desde una instalación (" + executable.string() + ")");
    return folder.parent_path();
}

std::expected<void, std::string> check_writable_prefix(const fs::path& prefix, const fs::path& executable) {
    auto refuse = [&] {
        return std::unexpected("el launcher está instalado en " + prefix.string() +
                               ", donde este usuario no puede escribir");
    };
    // Owned by this user and writable by its owner, not merely writable:
    // a privileged user can write anywhere, yet a system package's folder is
    // not theirs to replace file by file.
    auto own = [](const fs::path& path, bool folder) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
        return st.st_uid == ::geteuid() && (st.st_mode & S_IWUSR) && ::access(path.c_str(), W_OK) == 0;
    };
    if (!own(prefix, true) || !own(prefix / "bin", true) || !own(executable, false)) return refuse();
    return {};
}

std::vector<std::string> installer_arguments(const fs::path& prefix, long launcher_pid) {
    return {"--passive", "--prefix", prefix.string(), "--wait", std::to_string(launcher_pid), "--remove-self"};
}

fs::path installer_working_folder() {
    auto usable = [](const fs::path& folder) {
        std::error_code ec;
        return folder.is_absolute() && fs::is_directory(folder, ec);
    };
    std::error_code ec;
    // A working folder that was removed reads as an error here, not as a path.
    if (fs::path here = fs::current_path(ec); !ec && usable(here)) return here;
    if (const char* home = std::getenv("HOME"); home && usable(home)) return home;
    return "/";
}

}  // namespace framework::updater
