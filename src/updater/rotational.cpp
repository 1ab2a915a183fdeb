#include "updater/rotational.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace quorvin_lib::updater {

namespace fs = std::filesystem;

namespace {

// Enough to keep every core hashing; beyond it more open files buy nothing.
constexpr unsigned MAX_READERS = 8;

std::optional<bool> flag_in(const fs::path& file) {
    std::ifstream in(file);
    char c = 0;
    if (!(in >> c)) return std::nullopt;
    if (c == '1') return true;
    if (c == '0') return false;
    return std::nullopt;
}

}  // namespace

std::optional<bool> rotational(dev_t dev, const fs::path& sysfs) {
    std::error_code ec;
    const fs::path link = sysfs / "dev" / "block" / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
    // The entry links to the device's own folder; a partition's folder sits
    // inside its disk's.
    fs::path device = fs::canonical(link, ec);
    if (ec) return std::nullopt;
    if (fs::exists(device / "queue" / "rotational", ec)) return flag_in(device / "queue" / "rotational");
    if (!fs::exists(device / "partition", ec)) return std::nullopt;
    const fs::path disk = device.parent_path();
    if (fs::exists(disk / "queue" / "rotational", ec)) return flag_in(disk / "queue" / "rotational");
    return std::nullopt;
}

unsigned readers_for(int folder, const fs::path& sysfs) {
    struct ::stat st {};
    // A folder whose disk cannot be told is read as a fast one: a wrong
    // guess there costs some seeking, never a wrong result.
    if (::fstat(folder, &st) == 0 && rotational(st.st_dev, sysfs).value_or(false)) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_READERS);
}

}  // namespace quorvin_lib::updater
