// The fresh files a replacement writes beside its target: those a crash left
// go at the next write of that target, and nothing else does (not another
// target's, not one a live writer holds, not a link or a folder of the form).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "client_dir/client_dir.hpp"
#include "updater/apply.hpp"
#include "updater/index.hpp"
#include "updater/installed.hpp"
#include "updater_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvin_lib;
using namespace quorvin_lib::updater;
using namespace updater_fixture;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

struct Writer {
    std::string target;  // the file's name
    std::function<fs::path(const Folder&)> folder;
    std::function<void(const Folder&)> write;
};

const std::vector<Writer>& writers() {
    static const std::vector<Writer> all = {
        {"indice.json", [](const Folder& f) { return f.client / ".quorvin"; },
         [](const Folder& f) { save_index(f.client, HashIndex{}); }},
        {"instalado.json", [](const Folder& f) { return f.client / ".quorvin"; },
         [](const Folder& f) {
             manifest::ClientManifest m;
             m.client_version = "1";
             ASSERT_TRUE(finish(f.client, m));
         }},
        {"posicion", [](const Folder& f) { return f.tmp / "config"; },
         [](const Folder& f) { ASSERT_TRUE(file_io::replace_whole(f.tmp / "config" / "posicion", "1 2")); }},
    };
    return all;
}

TEST(FreshFiles, WhatACrashLeftGoesAtTheNextWriteAndNothingElse) {
    for (const auto& w : writers()) {
        SCOPED_TRACE(w.target);
        Folder folder;
        const fs::path dir = w.folder(folder);
        fs::create_directories(dir);
        const std::string t = w.target;
        auto plant = [&](const std::string& name) { folder.tmp.write(fs::relative(dir / name, folder.tmp.path()).string(), "viejo"); };

        // Left by crashed writers: a process id that is free, one that is
        // alive (not a writer), and this process's own id.
        const std::vector<std::string> stale = {"." + t + ".99999999.0.nuevo", "." + t + ".1.0.nuevo",
                                                "." + t + "." + std::to_string(::getpid()) + ".4000000000.nuevo"};
        for (const auto& s : stale) plant(s);
        // Look-alikes, and other targets' fresh files: they stay.
        const std::vector<std::string> kept = {"." + t + ".12.nuevo",       "." + t + ".12.0.nuevo.bak",
                                               t + ".12.0.nuevo",           "." + t + ".1a.0.nuevo",
                                               "." + t + ".12.0.nuevos",    "." + t + ".bak.12.0.nuevo",
                                               ".otro.json.12.0.nuevo",     "." + t + "..0.nuevo"};
        for (const auto& k : kept) plant(k);
        // Of the form, but a link (to a file outside) and a folder.
        folder.tmp.write("fuera/victima", "ajeno");
        fs::create_symlink(folder.tmp / "fuera/victima", dir / ("." + t + ".13.0.nuevo"));
        fs::create_directories(dir / ("." + t + ".14.0.nuevo") / "dentro");
        // Of the form and held by a writer at work right now.
        const std::string live = "." + t + ".15.0.nuevo";
        plant(live);
        const int held = ::open((dir / live).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);

        w.write(folder);
        ::close(held);

        std::set<std::string> expected(kept.begin(), kept.end());
        expected.insert({t, "." + t + ".13.0.nuevo", "." + t + ".14.0.nuevo", live});
        EXPECT_EQ(names_in(dir), expected);
        for (const auto& k : kept) EXPECT_EQ(test_support::read_file(dir / k), "viejo") << k;
        EXPECT_EQ(test_support::read_file(folder.tmp / "fuera/victima"), "ajeno");
        EXPECT_TRUE(fs::exists(dir / ("." + t + ".14.0.nuevo") / "dentro"));
    }
}

TEST(FreshFiles, WritersOfOneTargetNeverTakeEachOthersFreshFile) {
    // Two writers at once (two launchers on one folder, or two threads): each
    // removes what it takes for stale before writing, so one that took a live
    // fresh file for stale would make the other's rename fail.
    test_support::TempDir dir;
    const fs::path target = dir / "posicion";
    constexpr int WRITES = 300;
    std::atomic<int> failed{0};
    auto run = [&](const std::string& bytes) {
        for (int i = 0; i < WRITES; ++i) {
            if (!file_io::replace_whole(target, bytes)) failed.fetch_add(1);
        }
    };
    std::thread a(run, "1 2");
    std::thread b(run, "3 4");
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("posicion"));
    EXPECT_THAT(test_support::read_file(target), testing::AnyOf("1 2", "3 4"));
}

}  // namespace
