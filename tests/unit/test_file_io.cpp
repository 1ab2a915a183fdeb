// Whole-file replacement: the new content or the old one, never a part, and
// nothing left beside the target when it fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/file_io.hpp"
#include "test_support/temp_dir.hpp"

using quorvin_lib::file_io::replace_whole;

namespace {
std::size_t entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}
}  // namespace

TEST(FileIo, ReplaceWholeWritesBesideAndRenames) {
    test_support::TempDir dir;
    auto target = dir / "posicion";
    ASSERT_TRUE(replace_whole(target, "1 2"));
    EXPECT_EQ(test_support::read_file(target), "1 2");
    ASSERT_TRUE(replace_whole(target, "-40 7"));
    EXPECT_EQ(test_support::read_file(target), "-40 7");
    EXPECT_EQ(entries(dir.path()), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A folder in the way: the rename fails, the folder stays, no temporary is left.
    auto blocked = dir / "carpeta";
    std::filesystem::create_directories(blocked / "dentro");
    auto failed = replace_whole(blocked, "x");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "dentro"));
    EXPECT_EQ(entries(dir.path()), 2u);
    // No folder to write in: fails before anything exists.
    EXPECT_FALSE(replace_whole(dir / "falta" / "posicion", "x"));
}
