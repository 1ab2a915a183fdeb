// `native`, a manifest path placed inside the client folder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/native.hpp"

namespace {

namespace fs = std::filesystem;
using quorvin_lib::updater::native;

TEST(Native, Table) {
    const fs::path client = "/home/j/.local/share/Quorvin/cliente";
    struct Case {
        std::string manifest_path;
        std::string below;  // "" = the client folder itself
    };
    const std::vector<Case> cases = {
        {"bin/a.dll", "bin/a.dll"},
        {"Quorvin.exe", "Quorvin.exe"},
        {"a//b/./c", "a/b/c"},
        {"../x", "x"},
        {"../../x", "x"},
        {"/x", "x"},
        {"C:/x", "x"},
        {"C:\\x", "x"},
        {"..\\x", "x"},
        {"a\\b\\c.txt", "a/b/c.txt"},
        {"a/../b", "a/b"},  // ".." is dropped, never climbed
        {"a/./../../b/", "a/b"},
        {"x/C:/y", "x/y"},
        {"file.txt:stream", ""},
        {"a/file.txt:stream", "a"},
        {"bin/a:b/c", "bin/c"},
        {"///", ""},
        {"\\\\server\\share\\f", "server/share/f"},
        {"...", "..."},  // three dots is a name like any other
        {".hidden/..x", ".hidden/..x"},
        {" a /b ", " a /b "},
        {"ñandú/€.bin", "ñandú/€.bin"},
        {"", ""},
        {"..", ""},
        {".", ""},
        {"/", ""},
        {"\\", ""},
        {"C:", ""},
        {"../..", ""},
        {"./.\\..", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest_path);
        const fs::path got = native(client, c.manifest_path);
        const fs::path expected = c.below.empty() ? client : client / c.below;
        EXPECT_EQ(got.native(), expected.native());
        // Whatever the path, the result lies inside the client folder.
        auto rel = got.lexically_relative(client);
        EXPECT_FALSE(rel.empty());
        EXPECT_NE(*rel.begin(), "..");
    }
}

TEST(Native, TheClientFolderIsTakenUnchanged) {
    EXPECT_EQ(native("rel/dir", "a/b").native(), "rel/dir/a/b");
    EXPECT_EQ(native("/c/", "a").native(), "/c/a");
    EXPECT_EQ(native("/c/", "").native(), "/c/");
    EXPECT_EQ(native("/c", "../../etc/passwd").native(), "/c/etc/passwd");
    EXPECT_EQ(native("/c", "/etc/passwd").native(), "/c/etc/passwd");
}

TEST(Native, EachPieceIsOneName) {
    const fs::path got = native("/c", "a/b\\c");
    std::vector<std::string> pieces;
    for (const auto& p : got.lexically_relative("/c")) pieces.push_back(p.string());
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c"}));
}

// Found by review: a manifest may write a NUL byte as \u0000, and every
// system call ends a name at it, so the kept piece "..\0" reached the folder
// above the client folder (pruning a managed prefix "..\u0000" would have
// listed and deleted files there). Such pieces are dropped like "C:".
TEST(NativeRegression, APieceWithANulByteCannotClimb) {
    using namespace std::string_literals;
    const fs::path client = "/c/cliente";
    struct Case {
        std::string manifest_path;
        std::string below;
    };
    const std::vector<Case> cases = {
        {"..\0/x"s, "x"},       {"..\0"s, ""},          {"\0"s, ""},
        {"a/.\0./b"s, "a/b"},   {"a/b\0c/d"s, "a/d"},   {"bin/a.dll\0.txt"s, "bin"},
        {"..\0\\..\0/etc"s, "etc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.below);
        const fs::path got = native(client, c.manifest_path);
        EXPECT_EQ(got.native(), (c.below.empty() ? client : client / c.below).native());
        // What the system sees is the whole path.
        EXPECT_EQ(std::strlen(got.c_str()), got.native().size());
    }
}

}  // namespace
