#pragma once
#include <filesystem>
#include <string_view>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with all it holds.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "quorvin-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes `bytes` to `relative` below the folder, creating parent folders.
    std::filesystem::path write(std::string_view relative, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace test_support
