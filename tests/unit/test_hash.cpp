/*
 * Checks sha256_file against digests of files on disk. It covers known digests for empty and short
 * content, agreement with the in-memory sha256_hex for sizes around the PIECE read size, and the
 * std::errc codes given when the path is missing or is a folder.
 */
#include <gtest/gtest.h>

#include "hash/hash.hpp"
#include "test_support/temp_dir.hpp"

using quorvin_lib::hash::sha256_file;
using quorvin_lib::hash::sha256_hex;

TEST(Sha256File, KnownDigests) {
    test_support::TempDir dir;
    struct Case {
        std::string content;
        std::string digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        auto p = dir.write("f", c.content);
        auto d = sha256_file(p);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(*d, c.digest);
    }
}

TEST(Sha256File, FilesAcrossPieceBoundaries) {
    test_support::TempDir dir;
    // The sizes are one byte below, at and above PIECE, then three whole pieces plus a partial
    // one.
    for (std::size_t size : {quorvin_lib::hash::PIECE - 1, quorvin_lib::hash::PIECE, quorvin_lib::hash::PIECE + 1,
                             3 * quorvin_lib::hash::PIECE + 12345}) {
        std::string content(size, '\0');
        // The bytes come from the index, so a piece dropped, repeated or read out of order changes
        // the digest; the i >> 9 term changes the pattern every 512 bytes, so it does not repeat
        // every 256.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
        auto d = sha256_file(dir.write("big", content));
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(*d, sha256_hex(content)) << size;
        EXPECT_EQ(d->size(), 64u);
        EXPECT_EQ(d->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(Sha256File, ReadFailuresAreIoErrors) {
    test_support::TempDir dir;
    auto missing = sha256_file(dir / "nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    auto folder = sha256_file(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}
