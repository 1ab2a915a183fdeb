// Pruning: unlisted files below the managed prefixes go, links and the record
// folder are never touched, and nothing outside the client folder is reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "updater/prune.hpp"
#include "updater_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvin_lib;
using namespace quorvin_lib::updater;
using namespace updater_fixture;

std::set<std::string> snapshot(const fs::path& root) { return tree_of(root); }

std::set<std::string> without(std::set<std::string> s, const std::vector<std::string>& gone) {
    for (const auto& g : gone) EXPECT_EQ(s.erase(g), 1u) << g << " was not in the tree";
    return s;
}

// A client folder with listed and unlisted files, an empty folder, folders
// that pruning empties, the record folder, and links to a folder outside.
struct Tree {
    Folder folder;
    fs::path outside = folder.tmp / "fuera";
    manifest::ClientManifest manifest;

    Tree() {
        for (const char* f : {"data/keep.bin", "data/sub/keep2.bin", "otros/listado.bin", "data/old.bin",
                              "data/sub/old2.bin", "data/KEEP.bin", "data/sub2/deep/old3.bin", "otros/suelto.bin",
                              "raiz.bin", ".quorvin/indice.json", ".quorvin/instalado.json", ".quorvin/extra.bin"}) {
            folder.write(f, f);
        }
        fs::create_directories(folder.client / "data/vacia");
        folder.tmp.write("fuera/a.bin", "de otro");
        folder.tmp.write("fuera/sub/b.bin", "de otro");
        fs::create_symlink(outside, folder.client / "data/enlace");
        fs::create_symlink(outside / "a.bin", folder.client / "data/enlace_archivo");
        fs::create_symlink(folder.client / "no-existe", folder.client / "data/roto");
        fs::create_symlink(outside, folder.client / "enlace_raiz");
        // Listed with other separators and spellings: the same files.
        manifest.client_version = "1";
        manifest.released_at = "hoy";
        for (const char* p : {"data/keep.bin", "data\\sub\\keep2.bin", "./otros//listado.bin", "../data/falta.bin"}) {
            manifest.files.push_back(file_of(p, "x"));
        }
    }
};

TEST(Prune, WhatEachPrefixRemoves) {
    const std::vector<std::string> data_removed = {"data/old.bin=data/old.bin",
                                                   "data/sub/old2.bin=data/sub/old2.bin",
                                                   "data/KEEP.bin=data/KEEP.bin",
                                                   "data/sub2/deep/old3.bin=data/sub2/deep/old3.bin",
                                                   "data/sub2/deep/",
                                                   "data/sub2/",
                                                   "data/vacia/"};
    std::vector<std::string> all_removed = data_removed;
    all_removed.insert(all_removed.end(), {"otros/suelto.bin=otros/suelto.bin", "raiz.bin=raiz.bin"});

    struct Case {
        std::vector<std::string> prefixes;
        std::uint64_t count;
        std::vector<std::string> removed;
    };
    const std::vector<Case> cases = {
        {{}, 0, {}},
        {{"data"}, 4, data_removed},
        {{"data", "data/"}, 4, data_removed},
        {{"../data"}, 4, data_removed},
        {{""}, 6, all_removed},
        {{"."}, 6, all_removed},
        {{"..\\.."}, 6, all_removed},
        {{".quorvin"}, 0, {}},
        {{"./.quorvin/"}, 0, {}},
        {{".quorvin/sub"}, 0, {}},
        {{"raiz.bin"}, 0, {}},
        {{"no/existe"}, 0, {}},
        {{"data/enlace"}, 0, {}},
        {{"data/sub2"}, 1, {"data/sub2/deep/old3.bin=data/sub2/deep/old3.bin", "data/sub2/deep/"}},
        {{"data/vacia"}, 0, {}},  // the prefix folder itself stays, empty or not
    };
    for (const auto& c : cases) {
        Tree t;
        t.manifest.managed_prefixes = c.prefixes;
        const auto before = snapshot(t.folder.client);
        const auto outside = snapshot(t.outside);
        std::string name = testing::PrintToString(c.prefixes);

        EXPECT_EQ(prune(t.folder.client, t.manifest), c.count) << name;
        EXPECT_EQ(snapshot(t.folder.client), without(before, c.removed)) << name;
        EXPECT_EQ(snapshot(t.outside), outside) << name;
    }
}

TEST(Prune, APrefixReachedThroughALinkIsNotWalked) {
    // "enlace_raiz" points outside the client folder; a prefix below it
    // would lead pruning into a folder that is not the client's.
    for (std::string prefix : {"enlace_raiz", "enlace_raiz/sub", "data/enlace/sub"}) {
        Tree t;
        t.manifest.managed_prefixes = {prefix};
        const auto outside = snapshot(t.outside);
        EXPECT_EQ(prune(t.folder.client, t.manifest), 0u) << prefix;
        EXPECT_EQ(snapshot(t.outside), outside) << prefix;
    }
}

TEST(Prune, AFolderSwappedForALinkDuringTheWalkLeadsNowhere) {
    // Another user, who may write in the client folder, swaps a folder of
    // the walk for a link to a folder full of someone else's files, and
    // back, over and over: the walk meets the link between listing a name
    // and entering it.
    for (std::string swapped : {"data", "data/sub"}) {
        SCOPED_TRACE(swapped);
        Folder folder;
        const fs::path outside = folder.tmp / "fuera";
        constexpr int CANARIES = 200;
        for (int i = 0; i < CANARIES; ++i) folder.tmp.write("fuera/c" + std::to_string(i), "ajeno");
        // Listed files keep both folders from being emptied and removed.
        folder.write("data/keep.bin", "x");
        folder.write("data/sub/keep.bin", "x");
        manifest::ClientManifest m;
        m.managed_prefixes = {"data"};
        m.files = {file_of("data/keep.bin", "x"), file_of("data/sub/keep.bin", "x")};

        // The real folder and a link to the outside trade names in one step,
        // so the name is always one or the other, and changes very often.
        const fs::path place = folder.client / swapped;
        const fs::path aside = folder.client / "aparte";  // outside the prefix: never walked
        fs::create_symlink(outside, aside);
        give_to_other_user({folder.client, folder.client / "data", folder.client / "data/sub", aside});
        OtherUserSwapper swapper(folder.client, swapped, "aparte");
        if (::geteuid() == 0) {
            EXPECT_TRUE(swapper.other_user());
        }
        int rounds = 0;
        while (rounds < 2000 || swapper.swaps() < 2000) {
            prune(folder.client, m);
            ++rounds;
            if (rounds > 200000) break;  // a swapper that never ran would hang the test otherwise
        }
        swapper.stop();
        if (fs::is_symlink(place)) {
            ASSERT_EQ(::renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE), 0);
        }

        int left = 0;
        for (int i = 0; i < CANARIES; ++i) {
            fs::path c = outside / ("c" + std::to_string(i));
            left += fs::is_regular_file(fs::symlink_status(c)) && test_support::read_file(c) == "ajeno";
        }
        EXPECT_EQ(left, CANARIES) << "after " << rounds << " walks and " << swapper.swaps() << " swaps";
        EXPECT_GT(swapper.swaps(), 0);
        EXPECT_EQ(folder.read("data/sub/keep.bin"), "x");
    }
}

}  // namespace
