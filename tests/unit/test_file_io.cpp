// Whole-file replacement: the new content or the old one, never a part, and
// nothing left beside the target when it fails.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "base/file_io.hpp"
#include "test_support/temp_dir.hpp"

using quorvin_lib::file_io::replace_whole;

namespace {
std::size_t entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// What a replacement asked of the disk, in order: a flush of a file (its
// length then), or a file taking a name.
struct DiskStep {
    enum Kind { flush, rename } kind;
    ino_t file;
    off_t length;
    std::string name;  // the name taken
};
// Where this thread's calls are noted, while a test listens.
thread_local std::vector<DiskStep>* noted = nullptr;

template <typename F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

// The test executable stands in for these two calls of the C library (the
// launcher's code is linked into it): each is noted while a test of the
// calling thread listens, then made as usual.
extern "C" int fsync(int fd) {
    static const auto made = next_definition<int (*)(int)>("fsync");
    struct stat st {};
    if (noted && ::fstat(fd, &st) == 0) noted->push_back({DiskStep::flush, st.st_ino, st.st_size, {}});
    return made(fd);
}
extern "C" int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    static const auto made = next_definition<int (*)(int, const char*, int, const char*)>("renameat");
    struct stat st {};
    if (noted && ::fstatat(old_dir, old_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        noted->push_back({DiskStep::rename, st.st_ino, st.st_size, new_name});
    }
    return made(old_dir, old_name, new_dir, new_name);
}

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

// After a power cut the name holds the old bytes or all of the new ones:
// the new file is flushed whole before it takes the name, and the folder
// after, so that the rename lasts too.
TEST(FileIo, ANewFileIsOnDiskWholeBeforeItTakesTheName) {
    namespace file_io = quorvin_lib::file_io;
    test_support::TempDir dir;
    struct stat folder {};
    ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
    const std::string bytes(200 * 1024, 'r');
    const struct {
        const char* name;
        std::function<bool()> replace;
    } ways[] = {
        {"by path", [&] { return bool(replace_whole(dir / "registro", bytes)); }},
        {"in an open folder",
         [&] {
             auto open = file_io::open_dir(dir.path(), {}, false);
             return open && bool(replace_whole(*open, "registro", bytes));
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        std::vector<DiskStep> steps;
        noted = &steps;
        const bool replaced = way.replace();
        noted = nullptr;
        ASSERT_TRUE(replaced);
        EXPECT_EQ(test_support::read_file(dir / "registro"), bytes);

        auto renamed = std::find_if(steps.begin(), steps.end(),
                                    [](const DiskStep& s) { return s.kind == DiskStep::rename && s.name == "registro"; });
        ASSERT_NE(renamed, steps.end()) << "never renamed into place";
        auto flushed = std::find_if(steps.begin(), renamed, [&](const DiskStep& s) {
            return s.kind == DiskStep::flush && s.file == renamed->file;
        });
        ASSERT_NE(flushed, renamed) << "took the name before it was flushed";
        EXPECT_EQ(flushed->length, static_cast<off_t>(bytes.size())) << "flushed before it was whole";
        EXPECT_TRUE(std::any_of(renamed + 1, steps.end(), [&](const DiskStep& s) {
            return s.kind == DiskStep::flush && s.file == folder.st_ino;
        })) << "the folder was not flushed after the rename";
    }
}
