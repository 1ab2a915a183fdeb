// The digest index — every tolerance rule of loading, the compact
// form on disk, and saving that never fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_support/readers_agree.hpp"
#include "test_support/temp_dir.hpp"
#include "updater/index.hpp"
#include "updater/index_table.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = quorvin_lib::updater;
using quorvin_lib::updater::HashIndex;
using quorvin_lib::updater::IndexEntry;
using test_support::TempDir;
using namespace std::string_literals;

const std::string kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

HashIndex index_of(std::initializer_list<std::pair<const std::string, IndexEntry>> entries) {
    HashIndex i;
    i.files = entries;
    return i;
}

TEST(IndexPath, IsQuorvinThenIndiceJson) {
    EXPECT_EQ(up::index_path("/c"), fs::path("/c/.quorvin/indice.json"));
    EXPECT_EQ(up::index_path("/c").parent_path().filename(), ".quorvin");
    EXPECT_EQ(up::index_path("rel/dir"), fs::path("rel") / "dir" / ".quorvin" / "indice.json");
}

// ---------------------------------------------------------------- parsing

TEST(IndexParse, AcceptedTable) {
    struct Case {
        const char* name;
        std::string text;
        HashIndex expected;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", {}},
        {"empty array", "[]", {}},
        {"empty files", R"({"files":{}})", {}},
        {"empty files and another member", R"({"files":{},"otro":[1,{"a":null}]})", {}},
        {"another member only", R"({"x":{"files":1}})", {}},
        {"other names may repeat", R"({"x":1,"x":2,"files":{}})", {}},
        {"files repeated inside a skipped member", R"({"x":{"files":1,"files":2},"files":{}})", {}},
        {"one entry", R"({"files":{"bin/a.dll":[3,1700000000,")" + kDigest + R"("]}})",
         index_of({{"bin/a.dll", IndexEntry{3, 1700000000, kDigest}}})},
        {"array form with the map", R"([{"bin/a.dll":[3,1700000000,"d"]}])",
         index_of({{"bin/a.dll", IndexEntry{3, 1700000000, "d"}}})},
        {"array form with an empty map", "[{}]", {}},
        {"limits of the numbers", R"({"files":{"a":[0,18446744073709551615,""],"b":[18446744073709551615,0,"x"]}})",
         index_of({{"a", IndexEntry{0, 18446744073709551615ull, ""}}, {"b", IndexEntry{18446744073709551615ull, 0, "x"}}})},
        {"a key twice: the later wins", R"({"files":{"a":[1,1,"old"],"b":[2,2,"b"],"a":[9,9,"new"]}})",
         index_of({{"a", IndexEntry{9, 9, "new"}}, {"b", IndexEntry{2, 2, "b"}}})},
        {"a key three times in the array form", R"([{"a":[1,1,"1"],"a":[2,2,"2"],"a":[3,3,"3"]}])",
         index_of({{"a", IndexEntry{3, 3, "3"}}})},
        {"keys compared byte for byte", R"({"files":{"A":[1,1,"u"],"a":[2,2,"l"],"a/":[3,3,"s"]}})",
         index_of({{"A", IndexEntry{1, 1, "u"}}, {"a", IndexEntry{2, 2, "l"}}, {"a/", IndexEntry{3, 3, "s"}}})},
        {"escaped and non-ASCII keys", R"({"files":{"d\u00edr/\"q\"\\x":[1,2,"ñ"],"":[0,0,""]}})",
         index_of({{"dír/\"q\"\\x", IndexEntry{1, 2, "ñ"}}, {"", IndexEntry{0, 0, ""}}})},
        {"whitespace around and between", " \t\r\n{ \"files\" : { \"a\" : [ 1 , 2 , \"d\" ] } }\n\r\t ",
         index_of({{"a", IndexEntry{1, 2, "d"}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = up::parse_index(c.text);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(IndexParse, RefusedTable) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        // not JSON, or more than one value
        {"empty file", ""},
        {"only whitespace", " \n"},
        {"broken JSON", R"({"files":{"a":[1,2,"d"])"},
        {"cut off", R"({"files":)"},
        {"two objects in a row", "{}{}"},
        {"two indexes in a row", R"({"files":{}}{"files":{}})"},
        {"trailing garbage", R"({"files":{}}x)"},
        {"trailing NUL", "{\"files\":{}}\0"s},
        {"trailing NUL then more", "{\"files\":{}}\0{}"s},
        {"byte-order mark", "\xEF\xBB\xBF{\"files\":{}}"},
        {"malformed skipped member", R"({"files":{},"x":[1,]})"},
        // other values at the top
        {"a string", R"("files")"},
        {"a number", "0"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        // the object and array forms
        {"files twice", R"({"files":{},"files":{}})"},
        {"files twice with entries", R"({"files":{"a":[1,2,"d"]},"x":0,"files":{"a":[1,2,"d"]}})"},
        {"files null", R"({"files":null})"},
        {"files an array", R"({"files":[]})"},
        {"files a string", R"({"files":"a"})"},
        {"array with two elements", "[{},{}]"},
        {"array with a null", "[null]"},
        {"array with an array", "[[]]"},
        {"array with the whole object", R"([{"files":{}}])"},  // the element is the map: "files" is an entry, not an array
        // entries
        {"two elements", R"({"files":{"a":[1,2]}})"},
        {"four elements", R"({"files":{"a":[1,2,"d","e"]}})"},
        {"no elements", R"({"files":{"a":[]}})"},
        {"an object entry", R"({"files":{"a":{"size":1,"mtime":2,"sha256":"d"}}})"},
        {"a null entry", R"({"files":{"a":null}})"},
        {"negative length", R"({"files":{"a":[-1,2,"d"]}})"},
        {"negative time", R"({"files":{"a":[1,-2,"d"]}})"},
        {"fractional length", R"({"files":{"a":[1.5,2,"d"]}})"},
        {"length with a decimal point", R"({"files":{"a":[1.0,2,"d"]}})"},
        {"time with an exponent", R"({"files":{"a":[1,2e3,"d"]}})"},
        {"length 2^64", R"({"files":{"a":[18446744073709551616,2,"d"]}})"},
        {"length as a string", R"({"files":{"a":["1",2,"d"]}})"},
        {"digest as a number", R"({"files":{"a":[1,2,3]}})"},
        {"digest null", R"({"files":{"a":[1,2,null]}})"},
        {"one bad entry among good ones", R"({"files":{"a":[1,2,"d"],"b":[1,2],"c":[1,2,"d"]}})"},
        {"bad entry in the array form", R"([{"a":[1,2,"d"],"b":[true,2,"d"]}])"},
        // the earlier of two members with one key must be an entry too
        {"a malformed earlier entry under a repeated key", R"({"files":{"a":[1],"a":[1,2,"d"]}})"},
        {"a null earlier entry under a repeated key", R"([{"a":null,"a":[1,2,"d"]}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(up::parse_index(c.text).has_value());
    }
}

// ---------------------------------------------------------------- the compact form

TEST(IndexWrite, CompactForm) {
    EXPECT_EQ(up::index_to_json(HashIndex{}), R"({"files":{}})");
    EXPECT_EQ(up::index_to_json(index_of({{"bin/a.dll", IndexEntry{3, 1700000000, kDigest}}})),
              R"({"files":{"bin/a.dll":[3,1700000000,")" + kDigest + R"("]}})");
    EXPECT_EQ(up::index_to_json(index_of({{"dír/\"q\"\\\n", IndexEntry{18446744073709551615ull, 0, "ñ\t"}}})),
              "{\"files\":{\"dír/\\\"q\\\"\\\\\\n\":[18446744073709551615,0,\"ñ\\t\"]}}");
    // Several entries: any order, every one once, no whitespace.
    const HashIndex many = index_of({{"a", IndexEntry{1, 2, "x"}}, {"b", IndexEntry{3, 4, "y"}}, {"c", IndexEntry{5, 6, "z"}}});
    const std::string text = up::index_to_json(many);
    EXPECT_TRUE(text.starts_with(R"({"files":{)"));
    EXPECT_TRUE(text.ends_with("]}}"));
    for (const char* member : {R"("a":[1,2,"x"])", R"("b":[3,4,"y"])", R"("c":[5,6,"z"])"}) {
        EXPECT_NE(text.find(member), std::string::npos) << text;
    }
    EXPECT_EQ(text.size(), std::string(R"({"files":{"a":[1,2,"x"],"b":[3,4,"y"],"c":[5,6,"z"]}})").size());
    EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos);
    auto back = up::parse_index(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, many);
}

// ---------------------------------------------------------------- loading and saving

TEST(IndexLoad, MissingPlacesGiveTheEmptyIndex) {
    TempDir dir;
    EXPECT_EQ(up::load_index(dir.path()), HashIndex{});                 // no .quorvin
    EXPECT_EQ(up::load_index(dir / "does-not-exist"), HashIndex{});    // no client folder
    fs::create_directories(dir / ".quorvin");
    EXPECT_EQ(up::load_index(dir.path()), HashIndex{});                 // no indice.json
    fs::create_directories(up::index_path(dir.path()));                 // a folder at the path
    EXPECT_EQ(up::load_index(dir.path()), HashIndex{});
}

TEST(IndexLoad, WhatTheFileHolds) {
    struct Case {
        const char* name;
        std::string bytes;
        HashIndex expected;
    };
    const std::vector<Case> cases = {
        {"a good index", R"({"files":{"a":[1,2,"d"]}})", index_of({{"a", IndexEntry{1, 2, "d"}}})},
        {"the array form", R"([{"a":[1,2,"d"]}])", index_of({{"a", IndexEntry{1, 2, "d"}}})},
        {"broken JSON", R"({"files":{"a":[1,2,"d"]})", {}},
        {"a wrong shape", R"({"files":{"a":[1,2,"d"],"b":[1,2]}})", {}},
        {"files twice", R"({"files":{"a":[1,2,"d"]},"files":{}})", {}},
        {"a byte-order mark", "\xEF\xBB\xBF{\"files\":{\"a\":[1,2,\"d\"]}}", {}},
        {"binary garbage", "\x00\xff\xfe\x01"s, {}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write(".quorvin/indice.json", c.bytes);
        EXPECT_EQ(up::load_index(dir.path()), c.expected);
    }
}

TEST(IndexSave, CreatesTheRecordFolderAndWritesCompactJson) {
    TempDir dir;
    const fs::path client = dir / "cliente";  // not there yet: made with its parents
    up::save_index(client, HashIndex{});
    ASSERT_TRUE(fs::is_directory(client / ".quorvin"));
    EXPECT_EQ(test_support::read_file(up::index_path(client)), R"({"files":{}})");

    const HashIndex one = index_of({{"bin/ñ.dll", IndexEntry{3, 1700000000, kDigest}}});
    up::save_index(client, one);
    EXPECT_EQ(test_support::read_file(up::index_path(client)),
              R"({"files":{"bin/ñ.dll":[3,1700000000,")" + kDigest + R"("]}})");
    EXPECT_EQ(up::load_index(client), one);
}

TEST(IndexSave, ReplacesTheWholeContent) {
    TempDir dir;
    dir.write(".quorvin/indice.json", std::string(4096, 'x'));
    up::save_index(dir.path(), HashIndex{});
    EXPECT_EQ(test_support::read_file(up::index_path(dir.path())), R"({"files":{}})");
}

TEST(IndexSave, RoundTripsManyEntries) {
    TempDir dir;
    HashIndex big;
    for (int i = 0; i < 500; ++i) {
        big.files["carpeta/" + std::to_string(i) + ".bin"] =
            IndexEntry{static_cast<std::uint64_t>(i) * 1000, 1700000000ull + i, std::string(64, "0123456789abcdef"[i % 16])};
    }
    up::save_index(dir.path(), big);
    EXPECT_EQ(up::load_index(dir.path()), big);
}

// The table writes a large index in pieces: the file must hold every entry
// once, whole, whether the table came from a file, from put, or both.
TEST(IndexSave, ATableWrittenInPiecesHoldsEveryEntryOnce) {
    TempDir dir;
    HashIndex big;
    for (int i = 0; i < 30000; ++i) {  // some 3 MB of text: several pieces
        big.files["carpeta/" + std::to_string(i) + ".bin"] =
            IndexEntry{static_cast<std::uint64_t>(i), 1700000000ull + i, std::string(64, "0123456789abcdef"[i % 16])};
    }
    up::save_index(dir.path(), big);
    up::IndexTable table;
    table.load(dir.path());
    for (int i = 0; i < 30000; i += 3) {
        IndexEntry e{7, 8, std::string(64, 'e')};
        big.files["carpeta/" + std::to_string(i) + ".bin"] = e;
        big.files["nueva/" + std::to_string(i) + ".bin"] = e;
        table.put("carpeta/" + std::to_string(i) + ".bin", e);
        table.put("nueva/" + std::to_string(i) + ".bin", e);
    }
    table.save(dir.path());
    const std::string written = test_support::read_file(up::index_path(dir.path()));
    const std::string whole = table.to_json();  // compared whole: a diff of megabytes takes gtest minutes
    EXPECT_TRUE(written == whole) << written.size() << " bytes written, " << whole.size() << " whole";
    EXPECT_EQ(up::parse_index(written), big);
}

TEST(IndexSave, AnUnwritablePlaceIsIgnored) {
    // Tests run as root, so permissions prove nothing: put things in the way instead.
    const HashIndex one = index_of({{"a", IndexEntry{1, 2, "d"}}});
    {
        TempDir dir;  // a folder where indice.json should be
        fs::create_directories(up::index_path(dir.path()));
        EXPECT_NO_THROW(up::save_index(dir.path(), one));
        EXPECT_TRUE(fs::is_directory(up::index_path(dir.path())));
        EXPECT_EQ(up::load_index(dir.path()), HashIndex{});
    }
    {
        TempDir dir;  // a file where the folder .quorvin should be
        dir.write(".quorvin", "not a folder");
        EXPECT_NO_THROW(up::save_index(dir.path(), one));
        EXPECT_EQ(test_support::read_file(dir / ".quorvin"), "not a folder");
        EXPECT_EQ(up::load_index(dir.path()), HashIndex{});
    }
    {
        TempDir dir;  // a file where the client folder should be
        dir.write("cliente", "x");
        EXPECT_NO_THROW(up::save_index(dir / "cliente", one));
        EXPECT_EQ(test_support::read_file(dir / "cliente"), "x");
    }
}

// ---------------------------------------------------------------- regressions

// Found by review while writing the tables: a NUL byte ended the JSON
// library's input, so anything after it was taken as the end of the file.
TEST(IndexRegression, TrailingNulByteGivesTheEmptyIndex) {
    EXPECT_FALSE(up::parse_index("{\"files\":{\"a\":[1,2,\"d\"]}}\0garbage"s).has_value());
    TempDir dir;
    dir.write(".quorvin/indice.json", "{\"files\":{\"a\":[1,2,\"d\"]}}\0"s);
    EXPECT_EQ(up::load_index(dir.path()), HashIndex{});
}

// Found by review: when a path stood twice in the map, only the later value
// was ever looked at, so a malformed earlier entry passed. Each member's value
// must be an entry; only then does the later one replace the earlier.
TEST(IndexRegression, EveryMemberOfARepeatedKeyMustBeAnEntry) {
    EXPECT_FALSE(up::parse_index(R"({"files":{"a":[1],"a":[1,2,"d"]}})").has_value());
    EXPECT_FALSE(up::parse_index(R"({"files":{"a":"x","b":[0,0,""],"a":[1,2,"d"]}})").has_value());
    EXPECT_FALSE(up::parse_index(R"([{"a":[1,2,"d"],"a":{},"a":[1,2,"d"]}])").has_value());
    auto ok = up::parse_index(R"({"files":{"a":[1,2,"d"],"a":[3,4,"e"]}})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, index_of({{"a", IndexEntry{3, 4, "e"}}}));
}

}  // namespace

// The index's own compact form is read by a short path; everything else must
// still be decided by the strict reader exactly as before. Both readers are
// run on every input: what the short reader accepts, the strict one must
// accept with the very same entries, and parse_index must always give what
// the strict reader gives.
namespace {

// The folder check's table holds what parse_index gives: the same entries
// found under the same keys, and written back as the same index.
void expect_table_holds(const up::IndexTable& table, const HashIndex& index) {
    EXPECT_EQ(table.size(), index.files.size());
    for (const auto& [key, e] : index.files) {
        auto found = table.find(key);
        ASSERT_TRUE(found.has_value()) << key;
        EXPECT_EQ((IndexEntry{found->size, found->mtime, std::string(found->sha256)}), e) << key;
    }
    EXPECT_EQ(up::parse_index(table.to_json()), index);
}

void expect_readers_agree(std::string_view text) {
    SCOPED_TRACE(testing::Message() << "input: " << text);
    const auto strict = up::parse_index_strict(text);
    const auto own = up::read_own_form(text);
    if (own) {
        ASSERT_TRUE(strict.has_value()) << "the short reader accepted what the strict reader refuses";
        EXPECT_EQ(*own, *strict);
    }
    EXPECT_EQ(up::parse_index(text), strict);
    up::IndexTable table;
    ASSERT_EQ(table.read(std::string(text)), strict.has_value());
    expect_table_holds(table, strict.value_or(HashIndex{}));
}

// An index of a few entries with awkward but plain values: zero, the largest
// whole number, empty and long keys and digests.
HashIndex random_index(std::mt19937_64& rng) {
    static const std::uint64_t numbers[] = {0, 1, 9, 10, 1700000000, 18446744073709551615ull};
    static const char* keys[] = {"", "a", "datos/x.pak", "Quorvin.exe", "a b/c,d", "{}[]:"};
    HashIndex index;
    const int n = static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k) {
        std::string key = std::string(keys[rng() % std::size(keys)]) + std::to_string(rng() % 100);
        auto number = [&] { return rng() % 3 == 0 ? numbers[rng() % std::size(numbers)] : rng() >> (rng() % 64); };
        std::uint64_t size = number();
        std::uint64_t mtime = number();
        index.files[key] = IndexEntry{size, mtime, rng() % 4 == 0 ? "" : kDigest.substr(0, rng() % 65)};
    }
    return index;
}

}  // namespace

TEST(IndexFastPath, AgreesWithTheStrictReader) {
    struct Case {
        const char* text;
        int entries;  // -1: not an index
    } cases[] = {
        {R"({"files":{}})", 0},
        {R"({"files":{"a/b.dll":[1,2,"d"],"c":[0,0,""]}})", 2},
        {R"({"files":{"a":[18446744073709551615,1,"d"]}})", 1},
        {R"({"files":{"a":[18446744073709551616,1,"d"]}})", -1},  // too large
        {R"({"files":{"a":[01,1,"d"]}})", -1},                    // leading zero: not JSON
        {R"({"files":{"a":[1,2,"d"],"a":[3,4,"e"]}})", 1},        // repeated: the later wins
        {R"({"files":{"a":[1],"a":[3,4,"e"]}})", -1},             // repeated with a broken earlier value
        {R"({"files":{"\u0061":[1,2,"d"]}})", 1},                 // escapes go the long way
        {R"({"files":{"ñ":[1,2,"d"]}})", 1},
        {R"({"files":{"a":[1,2,"d"]},"x":{}})", 1},               // another member, skipped
        {R"({"files":{"a":[1,2,"d"]}} )", 1},                     // trailing blank
        {R"({"files":{"a":[1,2,"d"]}}})", -1},
        {R"({"files":{"a":[1,2,"d"],}})", -1},
        {R"({"files":{"a":[1,2,"d",4]}})", -1},
        {R"({"files":{"a":[-1,2,"d"]}})", -1},
        {R"({"files":{"a":[1.0,2,"d"]}})", -1},
        {R"({"files":{"a":[1,2,"d"]},"files":{}})", -1},          // files named twice
        {R"({"files":{"a":[1,2,"d\u0000"]}})", 1},
    };
    for (const auto& c : cases) {
        expect_readers_agree(c.text);
        auto strict = up::parse_index_strict(c.text);
        if (c.entries < 0) {
            EXPECT_FALSE(strict.has_value()) << c.text;
        } else {
            ASSERT_TRUE(strict.has_value()) << c.text;
            EXPECT_EQ(strict->files.size(), static_cast<std::size_t>(c.entries)) << c.text;
        }
    }
    auto later = up::parse_index(R"({"files":{"a":[1,2,"d"],"a":[3,4,"e"]}})");
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->files.at("a"), (IndexEntry{3, 4, "e"}));

    // The short reader's own ground: every text index_to_json writes it reads
    // itself, into the index written; and every text one byte away from one
    // of those (dropped, doubled, replaced by a byte that matters to the
    // grammar) is decided as the strict reader decides it.
    std::mt19937_64 rng(20261216);
    const std::string grammar = "{}[],:\"0123456789-+.e \\";
    for (int round = 0; round < 400; ++round) {
        const HashIndex index = random_index(rng);
        const std::string text = up::index_to_json(index);
        auto own = up::read_own_form(text);
        ASSERT_TRUE(own.has_value()) << "the short reader refused its own form: " << text;
        EXPECT_EQ(*own, index) << text;
        expect_readers_agree(text);
        for (int k = 0; k < 8; ++k) {
            expect_readers_agree(test_support::edited(text, rng, grammar));
        }
    }
}

// What the check puts replaces what was read, also for a key named twice
// in the check; a file read unchanged is written back byte for byte, any
// other is written compact.
TEST(IndexTable, KeepsWhatIsPutAndSavesTheIndexItHolds) {
    const std::string compact = R"({"files":{"a":[1,2,"d"],"b/ñ":[3,4,"e"]}})";
    const std::string spaced = R"( { "files" : { "a" : [1, 2, "d"], "b/ñ" : [3, 4, "e"] } } )";
    const std::string escaped = R"({"files":{"\u0061":[1,2,"d"],"b/ñ":[3,4,"e"]}})";
    const HashIndex read = index_of({{"a", IndexEntry{1, 2, "d"}}, {"b/ñ", IndexEntry{3, 4, "e"}}});
    for (const std::string& text : {compact, spaced, escaped}) {
        SCOPED_TRACE(text);
        TempDir dir;
        dir.write(".quorvin/indice.json", text);
        {
            up::IndexTable table;
            table.load(dir.path());
            expect_table_holds(table, read);
            table.save(dir.path());
            const std::string saved = test_support::read_file(up::index_path(dir.path()));
            if (text == compact) {
                EXPECT_EQ(saved, compact);
            }
            EXPECT_EQ(saved.find(' '), std::string::npos);
            EXPECT_EQ(up::load_index(dir.path()), read);
        }
        up::IndexTable table;
        table.load(dir.path());
        table.put("a", IndexEntry{5, 6, "f"});
        table.put("c", IndexEntry{7, 8, "g"});
        table.put("c", IndexEntry{9, 10, "h"});
        const HashIndex changed =
            index_of({{"a", IndexEntry{5, 6, "f"}}, {"b/ñ", IndexEntry{3, 4, "e"}}, {"c", IndexEntry{9, 10, "h"}}});
        expect_table_holds(table, changed);
        table.save(dir.path());
        EXPECT_EQ(up::load_index(dir.path()), changed);
    }
    TempDir none;  // no file: an empty index, saved as one
    up::IndexTable table;
    table.load(none.path());
    EXPECT_FALSE(table.find("a").has_value());
    table.save(none.path());
    EXPECT_EQ(test_support::read_file(up::index_path(none.path())), R"({"files":{}})");
}
