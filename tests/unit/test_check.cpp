// `check` and `diff`: the manifest from a real HTTPS server, the folder
// compared in rising costs (metadata, the digest index, the content).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "client_dir/client_dir.hpp"
#include "hash/hash.hpp"
#include "lib/shell.hpp"
#include "updater/apply.hpp"
#include "updater/beneath.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/index.hpp"
#include "updater/net.hpp"
#include "updater/plan.hpp"
#include "updater_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvin_lib;
using namespace quorvin_lib::updater;
using namespace updater_fixture;
using manifest::ClientManifest;
using manifest::ManifestFile;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

ClientManifest manifest_with(std::vector<ManifestFile> files) {
    return ClientManifest{"1.2.0", "2024-05-01T10:00:00Z", "Quorvin.exe", std::move(files), {}};
}

std::vector<std::string> paths_of(const PlannedFiles& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
}

// A client folder of `n` files in nested folders, each written to disk and listed.
ClientManifest install_tree(const Folder& folder, int n) {
    std::vector<ManifestFile> files;
    for (int i = 0; i < n; ++i) {
        std::string path = "datos/" + std::to_string(i % 3) + "/sub" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".pak";
        std::string bytes = "contenido " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 37, 'x');
        folder.write(path, bytes);
        files.push_back(file_of(path, bytes));
    }
    return manifest_with(std::move(files));
}

void set_mtime(const fs::path& p, std::chrono::seconds shift) {
    fs::last_write_time(p, fs::last_write_time(p) + shift);
}

TEST(Check, WarmCheckOpensNoFileAndRepairReadsEachOnce) {
    Folder folder;
    Site site;
    ClientManifest m = install_tree(folder, 20);
    site.set_manifest(m);

    auto cold = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(cold) << cold.error().display();
    EXPECT_THAT(cold->to_download, IsEmpty());
    EXPECT_EQ(cold->up_to_date, 20u);
    EXPECT_EQ(cold->manifest, m);

    OpenWatch watch(folder.client);
    auto warm = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(warm);
    EXPECT_THAT(warm->to_download, IsEmpty());
    auto seen = watch.drain();
    for (const auto& s : seen) {
        // The index itself is read and written; folders are opened on the
        // way to it; no other file may be touched.
        if (s.mask & IN_ISDIR) continue;
        EXPECT_TRUE(s.path.starts_with(".quorvin/")) << s.path << " was opened or read (mask " << s.mask << ")";
    }
    EXPECT_GE(OpenWatch::opens(seen)[".quorvin/indice.json"], 1) << "the watch must see the index being read";

    auto repair = check(folder.rec.handle, true, site.settings());
    ASSERT_TRUE(repair);
    EXPECT_THAT(repair->to_download, IsEmpty());
    auto opened = OpenWatch::opens(watch.drain());
    for (const auto& f : m.files) EXPECT_EQ(opened[f.path], 1) << f.path;

    // Each request asks with the current time, so no cache on the way answers.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto queries = site.manifest_queries();
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_NEAR(std::stoll(queries.back()), now.count(), 5);
}

TEST(Check, TouchedButEqualFileIsHashedOnceAndItsEntryUpdated) {
    Folder folder;
    Site site;
    ClientManifest m = install_tree(folder, 10);
    site.set_manifest(m);
    ASSERT_TRUE(check(folder.rec.handle, false, site.settings()));

    const std::string touched = m.files[4].path;
    set_mtime(folder.client / touched, -3600s);
    const auto new_mtime = static_cast<std::uint64_t>(mtime_seconds(folder.client / touched));

    OpenWatch watch(folder.client);
    auto plan = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(plan);
    EXPECT_THAT(plan->to_download, IsEmpty());
    auto opened = OpenWatch::client_file_opens(watch.drain());
    EXPECT_THAT(opened, ElementsAre(testing::Pair(touched, 1)));

    auto entry = load_index(folder.client).files.at(touched);
    EXPECT_EQ(entry.mtime, new_mtime);
    EXPECT_EQ(entry.sha256, m.files[4].sha256);

    // The new time is now known: the next check reads nothing again.
    ASSERT_TRUE(check(folder.rec.handle, false, site.settings()));
    opened = OpenWatch::client_file_opens(watch.drain());
    EXPECT_THAT(opened, IsEmpty());
}

TEST(Check, RepairIgnoresTheCacheAndKeepsOnlyWhatItFound) {
    Folder folder;
    auto good = file_of("bin/juego.bin", "los bytes de verdad");
    folder.write(good.path, "los bytes de verdad");
    const auto st = *stat(folder.client / good.path);
    // A cache entry that matches the file's length and time but lies about
    // its digest: a normal check trusts it, a repair must not.
    HashIndex poisoned;
    poisoned.files[good.path] = IndexEntry{st.size, st.mtime, hash::sha256_hex("otra cosa")};
    poisoned.files["ya/no/esta.bin"] = IndexEntry{3, 4, hash::sha256_hex("abc")};
    save_index(folder.client, poisoned);

    auto normal = diff(folder.rec.handle, folder.client, manifest_with({good}), false);
    EXPECT_THAT(paths_of(normal.to_download), ElementsAre(good.path));
    EXPECT_EQ(load_index(folder.client), poisoned) << "a cached digest is written back as it was";

    auto repaired = diff(folder.rec.handle, folder.client, manifest_with({good}), true);
    EXPECT_THAT(repaired.to_download, IsEmpty());
    HashIndex expected;
    expected.files[good.path] = IndexEntry{st.size, st.mtime, good.sha256};
    EXPECT_EQ(load_index(folder.client), expected);
}

TEST(Check, WhatIsPlannedAndWhatTheIndexKeeps) {
    Folder folder;
    auto ok = file_of("ok.bin", "bien");
    auto missing = file_of("falta.bin", "no está");
    auto longer = file_of("largo.bin", "corto");
    folder.write(longer.path, "más largo que el manifest");
    auto other = file_of("otro.bin", "AAAA");
    folder.write(other.path, "BBBB");
    auto upper = file_of("mayus.bin", "bien");
    for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    folder.write(upper.path, "bien");
    folder.write(ok.path, "bien");
    fs::create_directories(folder.client / "carpeta.bin" / "dentro");
    struct ::stat dir_st {};
    ASSERT_EQ(::stat((folder.client / "carpeta.bin").c_str(), &dir_st), 0);
    // A folder of exactly the announced length gets as far as hashing, which fails.
    ManifestFile folder_entry{"carpeta.bin", hash::sha256_hex(""), static_cast<std::uint64_t>(dir_st.st_size), ""};
    // The same path twice: examined one after the other, each on its own.
    auto twice_wrong = file_of("ok.bin", "mal");
    twice_wrong.size = ok.size;

    // An entry of a file whose length no longer matches stays as it was.
    HashIndex before;
    before.files[longer.path] = IndexEntry{5, 1, longer.sha256};
    save_index(folder.client, before);

    auto m = manifest_with({ok, missing, longer, other, upper, folder_entry, twice_wrong});
    for (int round = 0; round < 2; ++round) {
        auto plan = diff(folder.rec.handle, folder.client, m, false);
        EXPECT_THAT(paths_of(plan.to_download),
                    ElementsAre("falta.bin", "largo.bin", "otro.bin", "mayus.bin", "carpeta.bin", "ok.bin"))
            << "round " << round;
        EXPECT_EQ(plan.to_download.back(), twice_wrong) << "a planned entry is a full copy";
        EXPECT_EQ(plan.up_to_date, 1u);
        EXPECT_EQ(plan.total_bytes,
                  missing.size + longer.size + other.size + upper.size + folder_entry.size + twice_wrong.size);

        auto index = load_index(folder.client);
        EXPECT_EQ(index.files.at("ok.bin").sha256, ok.sha256);
        EXPECT_EQ(index.files.at("otro.bin").sha256, hash::sha256_hex("BBBB")) << "the file's real digest";
        EXPECT_EQ(index.files.at("mayus.bin").sha256, ok.sha256) << "digests are always written in lower case";
        EXPECT_EQ(index.files.at("largo.bin"), before.files.at("largo.bin"));
        EXPECT_FALSE(index.files.contains("falta.bin"));
        EXPECT_FALSE(index.files.contains("carpeta.bin"));
        EXPECT_EQ(index.files.size(), 4u);
    }
}

// A folder large enough that its metadata is read on helper threads ahead
// of the comparison: every verdict still lands on its own entry, in
// manifest order, warm and cold alike, and the events keep their count.
TEST(Check, ALargeFolderIsComparedEntryByEntry) {
    Folder folder;
    constexpr int n = 6000;  // more chunks than the helpers may read ahead
    ClientManifest m;
    m.exe = "Quorvin.exe";
    std::vector<std::string> expected_plan;
    for (int i = 0; i < n; ++i) {
        std::string path = "datos/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".pak";
        std::string bytes = "contenido " + std::to_string(i);
        auto entry = file_of(path, bytes);
        switch (i % 5) {
            case 0: expected_plan.push_back(path); break;                                  // missing
            case 1: folder.write(path, bytes + "!"); expected_plan.push_back(path); break;  // longer
            case 2: {
                std::string other = bytes;
                other.back() = '#';
                folder.write(path, other);
                expected_plan.push_back(path);
                break;
            }
            default: folder.write(path, bytes);
        }
        m.files.push_back(std::move(entry));
    }
    for (bool warm : {false, true}) {
        auto plan = diff(folder.rec.handle, folder.client, m, false);
        EXPECT_EQ(paths_of(plan.to_download), expected_plan) << "warm " << warm;
        EXPECT_EQ(plan.up_to_date, static_cast<std::uint64_t>(n) - expected_plan.size());
    }
    auto index = load_index(folder.client);
    EXPECT_EQ(index.files.size(), static_cast<std::size_t>(n / 5 * 3));  // every file of the right length
    EXPECT_EQ(folder.progress().size(), 2u * ((n + 7) / 8 + 1));
}

TEST(Check, EventsEveryEightFilesAndAtTheEnd) {
    Folder folder;
    Site site;
    ClientManifest m = install_tree(folder, 9);
    site.set_manifest(m);
    auto plan = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(plan);
    auto ev = folder.progress();
    ASSERT_EQ(ev.size(), 3u);
    auto expect = [](const nlohmann::json& e, const std::string& file, int done) {
        EXPECT_EQ(e, (nlohmann::json{{"phase", "comprobando"},
                                     {"current_file", file},
                                     {"bytes_done", 0},
                                     {"bytes_total", 0},
                                     {"files_done", done},
                                     {"files_total", 9}}));
    };
    expect(ev[0], m.files[0].path, 0);
    expect(ev[1], m.files[8].path, 8);
    expect(ev[2], "", 9);
}

TEST(Check, EmptyManifestTouchesNoFileAndSavesTheIndex) {
    for (bool reparar : {false, true}) {
        Folder folder;
        folder.write("suelto.bin", "nadie lo lista");
        HashIndex before;
        before.files["suelto.bin"] = IndexEntry{14, 5, hash::sha256_hex("x")};
        save_index(folder.client, before);

        OpenWatch watch(folder.client);
        auto plan = diff(folder.rec.handle, folder.client, manifest_with({}), reparar);
        EXPECT_THAT(plan.to_download, IsEmpty());
        EXPECT_EQ(plan.up_to_date, 0u);
        EXPECT_EQ(plan.total_bytes, 0u);
        EXPECT_EQ(OpenWatch::opens(watch.drain())["suelto.bin"], 0);
        EXPECT_EQ(load_index(folder.client), reparar ? HashIndex{} : before) << reparar;
        auto ev = folder.progress();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0]["current_file"], "");
        EXPECT_EQ(ev[0]["files_done"], 0);
        EXPECT_EQ(ev[0]["files_total"], 0);
    }
}

TEST(Check, FailuresBeforeTheComparisonSendNoEvent) {
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string text;  // the whole display text, or a part of it for the client's own wording
        bool exact;
    };
    const std::vector<Case> cases = {
        {"404", "{}", 404, "HTTP status 404", false},
        {"null", "null", 200, "Respuesta inesperada del servidor (el manifest).", true},
        {"garbage", "\x89PNG\r\n not a manifest", 200, "Respuesta inesperada del servidor (el manifest).", true},
        {"cut", R"({"client_version":"1","files":[)", 200, "Respuesta inesperada del servidor (el manifest).", true},
    };
    for (const auto& c : cases) {
        Folder folder;
        Site site;
        site.set_manifest_text(c.body, c.status);
        auto plan = check(folder.rec.handle, false, site.settings());
        ASSERT_FALSE(plan) << c.name;
        if (c.exact) EXPECT_EQ(plan.error().display(), c.text) << c.name;
        else EXPECT_THAT(plan.error().display(), testing::HasSubstr(c.text)) << c.name;
        EXPECT_EQ(c.status == 404, plan.error().is<LauncherError::RequestFailure>()) << c.name;
        EXPECT_THAT(folder.progress(), IsEmpty()) << c.name;
        EXPECT_TRUE(fs::is_directory(folder.client)) << "the folder is made before the request";
        EXPECT_FALSE(fs::exists(index_path(folder.client))) << c.name;
    }

    Folder folder;
    Site site;
    auto settings = site.settings();
    settings.manifest_url = "https://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/descargas/manifest.json";
    auto plan = check(folder.rec.handle, false, settings);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().display(), "No hay conexión con el servidor de QUORVIN (el manifest).");
    EXPECT_THAT(folder.progress(), IsEmpty());
}

TEST(Check, NoClientFolderMeansNoRequest) {
    Site site;
    site.set_manifest(manifest_with({}));
    {
        ClienteVariable unset;
        auto rec = test_support::recording_handle();  // no local data folder
        auto plan = check(rec.handle, false, site.settings());
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().display(), "sin carpeta de datos local: unknown path");
        EXPECT_THAT(rec.backend->events(), IsEmpty());
    }
    {
        Folder folder;
        folder.tmp.write("datos", "un archivo donde iría la carpeta de datos");
        auto plan = check(folder.rec.handle, false, site.settings());
        ASSERT_FALSE(plan);
        EXPECT_TRUE(plan.error().is<LauncherError::IoFailure>()) << plan.error().display();
        EXPECT_THAT(folder.progress(), IsEmpty());
    }
    EXPECT_THAT(site.manifest_queries(), IsEmpty());
}

TEST(Check, ClimbingPathsNeverReadOutsideTheClientFolder) {
    Folder folder;
    Site site;
    const std::string bytes = "contenido que coincide";
    // Files with exactly the manifest's content wait on every level above the
    // client folder: reading any of them would make the entry look installed.
    for (const auto& above : {"", "datos/", "datos/Quorvin/"}) {
        for (const auto& name : {"x1", "x2", "x3", "x4", "x5"}) folder.tmp.write(std::string(above) + name, bytes);
    }
    const std::vector<std::string> hostile = {"../../x1", "/x2", "C:/x3", "..\\..\\x4", "..\\../\\x5"};
    std::vector<ManifestFile> files;
    for (const auto& p : hostile) files.push_back(file_of(p, bytes));
    site.set_manifest(manifest_with(files));
    fs::create_directories(folder.client);

    {
        OpenWatch watch(folder.tmp.path());
        auto plan = check(folder.rec.handle, false, site.settings());
        ASSERT_TRUE(plan);
        EXPECT_THAT(paths_of(plan->to_download), testing::ElementsAreArray(hostile));
        auto opened = OpenWatch::client_file_opens(watch.drain());
        EXPECT_THAT(opened, IsEmpty());
    }

    // Below the client folder, under the plain names, they count.
    for (const auto& name : {"x1", "x2", "x3", "x4", "x5"}) folder.write(name, bytes);
    OpenWatch watch(folder.tmp.path());
    auto plan = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(plan);
    EXPECT_THAT(plan->to_download, IsEmpty());
    auto opened = OpenWatch::client_file_opens(watch.drain());
    EXPECT_THAT(opened, ElementsAre(testing::Pair("datos/Quorvin/cliente/x1", 1),
                                    testing::Pair("datos/Quorvin/cliente/x2", 1),
                                    testing::Pair("datos/Quorvin/cliente/x3", 1),
                                    testing::Pair("datos/Quorvin/cliente/x4", 1),
                                    testing::Pair("datos/Quorvin/cliente/x5", 1)));
    auto index = load_index(folder.client);
    for (const auto& p : hostile) EXPECT_TRUE(index.files.contains(p)) << "the index keys are the manifest's paths";
}

}  // namespace

namespace {

const std::string RECORD = ".quorvin/instalado.json";

TEST(CheckConverges, EveryFileInPlaceButTheRecordStillEndsInTheRecord) {
    // What a crash or a full disk at the end of an update leaves, and a
    // release that changed only the record or what is to be pruned: the plan
    // has nothing to download, so the page starts no update; the check
    // itself must leave the folder as the manifest describes it.
    struct Case {
        std::string name;
        std::optional<std::string> record;  // nothing: no record at all
    };
    std::vector<ManifestFile> many;
    for (int i = 0; i < 100; ++i) many.push_back(file_of("datos/" + std::to_string(i), std::to_string(i)));
    const std::string full = manifest::to_pretty(manifest_with(many));  // a long record, for its prefix
    const std::vector<Case> cases = {
        {"no record (ended after the last file was placed)", std::nullopt},
        {"an empty record (ended while it was rewritten in place)", ""},
        {"a 4,096-byte prefix (the disk filled while it was written)", full.substr(0, 4096)},
        {"the record of the release before", manifest::to_pretty(manifest_with({}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        Site site;
        ClientManifest m = install_tree(folder, 5);
        m.client_version = "3.0.0";
        m.exe = m.files[0].path;
        m.managed_prefixes = {"datos"};
        folder.write("datos/sobra.bin", "la versión nueva ya no lo lista");
        if (c.record) folder.write(RECORD, *c.record);
        site.set_manifest(m);

        auto plan = check(folder.rec.handle, false, site.settings());
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_THAT(plan->to_download, IsEmpty());
        EXPECT_EQ(folder.read(RECORD), manifest::to_pretty(m));
        EXPECT_FALSE(fs::exists(folder.client / "datos/sobra.bin"));
        ClienteVariable here(folder.client.c_str());
        auto e = quorvin_lib::estado(folder.rec.handle);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->version_instalada, "3.0.0");

        // Converged: the next check finds the record right and leaves it be.
        struct ::stat before {};
        ASSERT_EQ(::stat((folder.client / RECORD).c_str(), &before), 0);
        ASSERT_TRUE(check(folder.rec.handle, false, site.settings()));
        struct ::stat after {};
        ASSERT_EQ(::stat((folder.client / RECORD).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced again";
    }
}

TEST(CheckConverges, APlanWithDownloadsLeavesTheRecordToTheUpdate) {
    Folder folder;
    Site site;
    ClientManifest m = install_tree(folder, 3);
    fs::remove(folder.client / m.files[1].path);
    folder.write(RECORD, "el de antes");
    site.set_manifest(m);
    auto plan = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->to_download.size(), 1u);
    EXPECT_EQ(folder.read(RECORD), "el de antes");
}

// What a check that had to finish the install must answer when the record
// cannot be written: the plan, so the page reaches the play button, and a
// warning that says why.
std::string completion_failure_seen(const Folder& folder, const ClientManifest& m,
                                    const quorvin_lib::updater::Settings& settings) {
    LogCapture log;
    auto plan = check(folder.rec.handle, false, settings);
    if (!plan) return "the check failed: " + plan.error().display();
    if (!plan->to_download.empty()) return "the plan lists downloads";
    if (plan->up_to_date != m.files.size()) return "not every file is up to date";
    if (fs::exists(fs::symlink_status(folder.client / RECORD))) return "a record was written";
    auto warnings = log.texts(spdlog::level::warn);
    if (warnings.size() != 1) return "warnings: " + std::to_string(warnings.size());
    return warnings[0];
}

TEST(CheckConverges, ACompletionThatFailsIsLoggedAndThePlanStands) {
    // The record folder's name taken by a file: the record can never be
    // written there, by anyone, root included.
    Folder folder;
    Site site;
    ClientManifest m = install_tree(folder, 3);
    folder.write(".quorvin", "no es una carpeta");
    site.set_manifest(m);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first check" : "and every check after it");
        EXPECT_THAT(completion_failure_seen(folder, m, site.settings()),
                    HasSubstr("no se pudo completar la instalación en " + folder.client.string() + ": "));
    }
}

TEST(CheckConverges, AReadOnlyFolderStillReachesThePlan) {
    // The folder mounted read-only, in a mount namespace of a child process
    // of its own (root writes anywhere else). The child asks this process's
    // server and reports what it saw.
    Folder folder;
    Site site;
    ClientManifest m = install_tree(folder, 3);
    site.set_manifest(m);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        auto say = [&](const std::string& text) {
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        const char* at = folder.client.c_str();
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(at, at, nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, at, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            say(std::string("skip: no read-only mount here: ") + std::strerror(errno));
        }
        if (::mkdir((folder.client / ".quorvin").c_str(), 0755) == 0 || errno != EROFS) say("the folder is not read-only");
        quorvin_lib::runtime::Executor own(2);  // this process's workers stayed with the parent
        auto settings = site.settings();
        settings.executor = &own;
        say(completion_failure_seen(folder, m, settings));
    }
    ASSERT_GT(child, 0);
    ::close(report[1]);
    std::string seen;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        seen.append(buf, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << seen;
    if (seen.starts_with("skip: ")) GTEST_SKIP() << seen;
    EXPECT_THAT(seen, HasSubstr("no se pudo completar la instalación"));
    EXPECT_THAT(seen, HasSubstr(std::strerror(EROFS)));
}

TEST(CheckLinks, ALinkAtAFilesPlaceIsAWrongFileInEveryCheck) {
    // Right copies outside the client folder, behind links at the program's
    // and a data file's places, with an index that vouches for them (as a
    // check that followed the links left it). Started through the link, the
    // program could not run; and nothing of the client may live outside it.
    for (bool reparar : {false, true}) {
        SCOPED_TRACE(reparar ? "repair" : "normal check");
        Folder folder;
        Site site;
        auto program = site.publish("Quorvin.exe", "#!/bin/sh\nexit 0\n");
        auto data = site.publish("datos/mapa.pak", "el mapa");
        auto plain = site.publish("datos/bien.pak", "bien");
        HashIndex vouching;
        std::vector<fs::path> outside;
        for (const auto& f : {program, data}) {
            outside.push_back(folder.tmp.write("fuera/" + f.path, site.body_of(f)));
            fs::permissions(outside.back(), fs::perms(0755));
            fs::create_directories((folder.client / f.path).parent_path());
            fs::create_symlink(outside.back(), folder.client / f.path);
            vouching.files[f.path] = IndexEntry{f.size, static_cast<std::uint64_t>(mtime_seconds(outside.back())), f.sha256};
        }
        folder.write(plain.path, "bien");
        save_index(folder.client, vouching);
        auto m = manifest_with({program, data, plain});
        m.exe = program.path;
        site.set_manifest(m);

        auto plan = check(folder.rec.handle, reparar, site.settings());
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_THAT(paths_of(plan->to_download), ElementsAre(program.path, data.path));
        ASSERT_TRUE(apply(folder.rec.handle, *plan, site.settings()));
        for (const auto& f : {program, data}) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder.client / f.path))) << f.path;
            EXPECT_EQ(folder.read(f.path), site.body_of(f));
        }
        EXPECT_EQ(fs::status(outside[0]).permissions(), fs::perms(0755));
        EXPECT_EQ(test_support::read_file(outside[1]), "el mapa");
        auto again = check(folder.rec.handle, false, site.settings());
        ASSERT_TRUE(again);
        EXPECT_THAT(again->to_download, IsEmpty());
    }
}

// Removes a chain of folders `name`/`name`/… below `at`, too deep for one
// path: each round lifts the next folder up by one level.
void remove_chain(const fs::path& at, const std::string& name) {
    const fs::path top = at / name;
    const fs::path lifted = at / (name + ".subiendo");
    for (;;) {
        bool deeper = false;
        for (const auto& e : fs::directory_iterator(top)) {
            if (e.path().filename() == name) deeper = true;
            else fs::remove(e.path());
        }
        if (!deeper) {
            fs::remove(top);
            return;
        }
        fs::rename(top / name, lifted);
        fs::remove(top);
        fs::rename(lifted, top);
    }
}

// The file at `path` is planned by the first check, placed by the update,
// and then found in place by a normal check and by a repair.
void converges(const std::string& path, std::string_view body) {
    Folder folder;
    Site site;
    auto deep = site.publish(path, body);
    site.set_manifest(manifest_with({deep}));
    auto first = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_THAT(paths_of(first->to_download), ElementsAre(deep.path));
    auto placed = apply(folder.rec.handle, *first, site.settings());
    ASSERT_TRUE(placed) << placed.error().display();
    for (bool reparar : {false, true}) {
        SCOPED_TRACE(reparar ? "repair" : "normal check");
        auto again = check(folder.rec.handle, reparar, site.settings());
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_THAT(again->to_download, IsEmpty());
        EXPECT_EQ(again->up_to_date, 1u);
    }
    remove_chain(folder.client, "carpeta");
}

TEST(CheckPaths, AFileDeeperThanOnePathCanNameConverges) {
    // The download places it folder by folder; a check that named it in one
    // call would fail ("File name too long") and plan it for ever.
    std::string path;
    while (path.size() <= PATH_MAX) path += "carpeta/";
    path += "hondo.pak";
    converges(path, "en lo más hondo");
}

TEST(CheckPaths, AtThePathLengthEdgeAPlacedFileIsNotPlannedAgain) {
    // Below the system's limit a path is named in one call; from it on, it
    // is walked folder by folder. A path that falls between the two (named
    // whole although it is too long) is never found, so it would be
    // downloaded again on every check.
    for (std::size_t length : {std::size_t{PATH_MAX} - 1, std::size_t{PATH_MAX}, std::size_t{PATH_MAX} + 1}) {
        SCOPED_TRACE("a relative path of " + std::to_string(length) + " bytes");
        std::string path;
        while (path.size() + 8 + 20 <= length) path += "carpeta/";
        path += std::string(length - path.size() - 4, 'h') + ".pak";
        ASSERT_EQ(path.size(), length);
        converges(path, "al borde");
    }
}

// Makes the folders of `rel` ('/'-separated) below `dir`, one at a time (the
// whole may be too long to name), and gives the deepest one open.
file_io::Dir make_folders_beneath(int dir, std::string_view rel) {
    file_io::Dir at(::dup(dir));
    std::size_t start = 0;
    while (start < rel.size()) {
        std::size_t slash = rel.find('/', start);
        std::string piece(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        start = slash == std::string_view::npos ? rel.size() : slash + 1;
        if (piece.empty()) continue;
        ::mkdirat(at.fd(), piece.c_str(), 0755);
        at = file_io::Dir(::openat(at.fd(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (at.fd() < 0) ADD_FAILURE() << "cannot make " << piece << ": " << std::strerror(errno);
    }
    return at;
}

TEST(CheckPaths, ALinkOnTheWayIsFollowedOnlyWhereNobodyElseCouldHavePlacedIt) {
    // A path short enough for one call and one walked folder by folder meet
    // the same rule: a link standing for a folder is followed when the
    // folder holding it can be written by nobody but this user or root,
    // never otherwise, and a link at the file's place never. Behind each
    // link lies the right file, as a check that followed it would find it.
    std::string deep;
    while (deep.size() <= PATH_MAX) deep += "carpeta/";
    struct Holder {
        const char* what;
        mode_t mode;
        uid_t owner;  // of the folder that holds the link
    };
    const uid_t me = ::geteuid();
    std::vector<Holder> holders = {{"in the player's folder", 0755, me},
                                   {"in a folder its group can write", 0775, me},
                                   {"in a folder everyone can write", 01777, me}};
    if (me == 0) holders.push_back({"in another user's folder", 0755, OtherUserSwapper::UID});
    struct Case {
        const char* what;
        std::string before_link;  // folders from the client folder to the link
        std::string after_link;   // the rest of the path, below the link ("": the link is the file)
        bool dangling = false;
    };
    const Case cases[] = {
        {"a short path, a link as a folder", "carpeta/", "sub/hondo.pak"},
        {"a short path, a link at the file's place", "carpeta/", ""},
        {"a short path, a link to nowhere", "carpeta/", "hondo.pak", true},
        {"a long path, a link as the last folder", deep, "hondo.pak"},
        {"a long path, a link as a folder halfway", deep.substr(0, 2048), deep.substr(2048) + "hondo.pak"},
        {"a long path, a link at the file's place", deep, ""},
        {"a long path, a link to nowhere", deep, "hondo.pak", true},
    };
    for (const auto& h : holders) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + h.what);
            test_support::TempDir tmp{"quorvin-beneath"};
            fs::create_directories(tmp / "cliente");
            fs::create_directories(tmp / "fuera");
            file_io::Dir client(::open((tmp / "cliente").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            file_io::Dir outside(::open((tmp / "fuera").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_GE(client.fd(), 0);
            file_io::Dir last = make_folders_beneath(client.fd(), c.before_link);
            ASSERT_EQ(::fchmod(last.fd(), h.mode), 0);
            ASSERT_EQ(::fchown(last.fd(), h.owner, static_cast<gid_t>(-1)), 0);
            std::string rel = c.before_link;
            bool followed = false;
            if (c.after_link.empty()) {
                tmp.write("fuera/hondo.pak", "el archivo");
                ASSERT_EQ(::symlinkat((tmp / "fuera" / "hondo.pak").c_str(), last.fd(), "hondo.pak"), 0);
                rel += "hondo.pak";
            } else {
                std::string below = c.after_link.substr(0, c.after_link.rfind('/') + 1);
                file_io::Dir target = make_folders_beneath(outside.fd(), below);
                int f = ::openat(target.fd(), "hondo.pak", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_GE(f, 0);
                ASSERT_EQ(::write(f, "el archivo", 10), 10);
                ::close(f);
                const fs::path to = c.dangling ? tmp / "desenchufado" : tmp / "fuera";
                ASSERT_EQ(::symlinkat(to.c_str(), last.fd(), "enlace"), 0);
                rel += "enlace/" + c.after_link;
                followed = !c.dangling && h.mode == 0755 && h.owner == me;
            }
            ASSERT_EQ(rel.size() > std::size_t{PATH_MAX}, c.before_link == deep || c.before_link.size() > 2000);

            const auto st = updater::stat_beneath(client.fd(), rel);
            errno = 0;
            const int fd = updater::open_beneath(client.fd(), rel);
            const int open_error = errno;
            std::string read_through;
            if (fd >= 0) {
                char buf[32];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) read_through.assign(buf, static_cast<std::size_t>(n));
                ::close(fd);
            }
            if (followed) {
                ASSERT_TRUE(st) << "not reached through the player's link";
                EXPECT_EQ(st->size, 10u);
                EXPECT_EQ(read_through, "el archivo");
            } else {
                EXPECT_EQ(st, std::nullopt) << "reached through the link";
                EXPECT_LT(fd, 0) << "opened through the link";
                const int expected = c.dangling && h.mode == 0755 && h.owner == me ? ENOENT : ELOOP;
                EXPECT_EQ(open_error, expected) << std::strerror(open_error);
            }
            last = file_io::Dir();
            if (fs::exists(tmp / "cliente" / "carpeta")) remove_chain(tmp / "cliente", "carpeta");
            if (fs::exists(tmp / "fuera" / "carpeta")) remove_chain(tmp / "fuera", "carpeta");
        }
    }
}

TEST(CheckLinks, ALinkSwappedInByAnotherUserLeadsNowhere) {
    // In a folder of the client that another user can write, that user
    // trades a real folder and a link to someone else's files, over and
    // over: what the check reads is always the client's file, and what the
    // download writes lands in the client's folder, never behind the link.
    Folder folder;
    Site site;
    const fs::path shared = folder.client / "compartida";
    const fs::path outside = folder.tmp / "fuera";
    folder.write("compartida/datos/a.bin", "propio");
    folder.tmp.write("fuera/a.bin", "ajeno, y de otro largo");
    fs::create_symlink(outside, shared / "aparte");
    give_to_other_user({shared, shared / "datos", shared / "aparte"});
    const auto nuevo = site.publish("compartida/datos/b.bin", "descargado");
    const http::Client http = download_client(site.roots());
    Contador counter{0, 0};
    const file_io::Dir client(::open(folder.client.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(client.fd(), 0);

    OtherUserSwapper swapper(shared, "datos", "aparte");
    if (!swapper.other_user()) GTEST_SKIP() << "another user is needed: run as root";
    std::vector<std::string> wrong;
    int rounds = 0;
    while (rounds < 5000 || swapper.swaps() < 5000) {
        if (auto st = updater::stat_beneath(client.fd(), "compartida/datos/a.bin"); st && st->size != 6) {
            wrong.push_back("the metadata of a file of " + std::to_string(st->size) + " bytes");
        }
        if (int fd = updater::open_beneath(client.fd(), "compartida/datos/a.bin"); fd >= 0) {
            char buf[64];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            ::close(fd);
            if (n != 6 || std::string_view(buf, 6) != "propio") wrong.push_back("a file that reads otherwise");
        }
        if (++rounds > 500000) break;  // a swapper that never ran would hang the test otherwise
    }
    for (int i = 0; i < 20; ++i) {
        (void)bajar_y_colocar(nuevo, folder.client, http, counter, folder.rec.handle, site.settings());
    }
    swapper.stop();

    EXPECT_THAT(wrong, IsEmpty()) << "after " << rounds << " rounds and " << swapper.swaps() << " swaps";
    EXPECT_GT(swapper.swaps(), 0);
    std::vector<std::string> behind;
    for (const auto& e : fs::directory_iterator(outside)) behind.push_back(e.path().filename().string());
    EXPECT_THAT(behind, ElementsAre("a.bin"));
    EXPECT_EQ(test_support::read_file(outside / "a.bin"), "ajeno, y de otro largo");
}

// A check with `readers` readers whose opens of `rel` first run `step`,
// once: whatever it does to the file happens after its metadata was read
// and before its bytes are, whichever reader reads it.
struct StepAtOpen {
    std::string rel;
    std::function<void()> step;
    std::atomic<int> opens{0};

    UpdatePlan diff_with(const Folder& folder, const ClientManifest& m, bool reparar, unsigned readers) {
        runtime::Pool pool(0, 16);
        return diff(folder.rec.handle, folder.client, m, reparar,
                    Readers{&pool, readers, [this](int dir, std::string_view path) {
                                if (path == rel && opens++ == 0) step();
                                return open_beneath(dir, path);
                            }});
    }
};

// Eight packs and a small file whose bytes on disk are not the listed ones,
// an hour old; the right bytes wait beside it under another name.
ClientManifest eight_packs_and_a_wrong_small_file(const Folder& folder) {
    std::vector<ManifestFile> files;
    for (int i = 0; i < 8; ++i) {
        std::string bytes = "paquete " + std::to_string(i) + std::string(300'000, static_cast<char>('a' + i));
        folder.write("datos/paquete" + std::to_string(i) + ".pak", bytes);
        files.push_back(file_of("datos/paquete" + std::to_string(i) + ".pak", bytes));
    }
    const std::string right(4096, 'r');
    folder.write("datos/small.bin", std::string(4096, 'w'));
    set_mtime(folder.client / "datos/small.bin", -3600s);
    folder.write("datos/correcto.bin", right);
    files.push_back(file_of("datos/small.bin", right));
    return manifest_with(std::move(files));
}

// Another program puts a file in the place of one being checked (an atomic
// rename, as a mod manager, a restore or a sync tool does), and later puts
// the old one back. Here the right bytes are exchanged in at the moment the
// check opens the wrong file, and exchanged back after the check: the index
// must never vouch for the right bytes under the wrong file's length and
// time, or every later check and update would trust the wrong file.
TEST(CheckIndexTruth, AFileExchangedBeforeItsReadIsNeverVouchedFor) {
    for (unsigned readers : {1u, 8u}) {
        for (bool reparar : {false, true}) {
            SCOPED_TRACE(std::to_string(readers) + (reparar ? " readers, repair" : " readers, normal check"));
            Folder folder;
            const ClientManifest m = eight_packs_and_a_wrong_small_file(folder);
            const ManifestFile& small = m.files.back();
            const fs::path at = folder.client / "datos/small.bin";
            const auto wrong = stat(at);
            ASSERT_TRUE(wrong);
            auto exchange = [&] {
                ASSERT_EQ(::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, (folder.client / "datos/correcto.bin").c_str(),
                                      RENAME_EXCHANGE),
                          0)
                    << std::strerror(errno);
            };
            StepAtOpen swap{"datos/small.bin", exchange};

            const UpdatePlan plan = swap.diff_with(folder, m, reparar, readers);
            ASSERT_EQ(swap.opens.load(), 1);
            exchange();  // the wrong file is back, with its length and time
            ASSERT_EQ(stat(at)->mtime, wrong->mtime);

            EXPECT_THAT(paths_of(plan.to_download), ElementsAre(small.path));
            const auto index = load_index(folder.client);
            EXPECT_EQ(index.files.size(), 8u) << "the packs were read and recorded";
            if (auto e = index.files.find(small.path); e != index.files.end()) {
                EXPECT_FALSE(e->second.size == wrong->size && e->second.mtime == wrong->mtime &&
                             e->second.sha256 == small.sha256);
            }
            StepAtOpen none{"", [] {}};
            EXPECT_THAT(paths_of(none.diff_with(folder, m, false, readers).to_download), ElementsAre(small.path))
                << "the next check still finds the wrong file";
        }
    }
}

// Bytes this process has read so far, by any thread.
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// A file that grows once its metadata was read (a log, a download of
// another program) is read to its listed length and one byte more, which
// already tells it apart: never on to its new end.
TEST(CheckIndexTruth, AGrowingFileIsReadNoFurtherThanItsListedLengthAndAByte) {
    for (unsigned readers : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(readers) + " readers");
        Folder folder;
        const std::string bytes(1 << 20, 'g');
        folder.write("datos/crece.log", bytes);
        const ClientManifest m = manifest_with({file_of("datos/crece.log", bytes)});
        StepAtOpen grow{"datos/crece.log", [&] { fs::resize_file(folder.client / "datos/crece.log", 256u << 20); }};

        const std::uint64_t before = bytes_read();
        const UpdatePlan plan = grow.diff_with(folder, m, true, readers);
        const std::uint64_t read = bytes_read() - before;

        ASSERT_EQ(grow.opens.load(), 1);
        EXPECT_THAT(paths_of(plan.to_download), ElementsAre("datos/crece.log"));
        EXPECT_THAT(load_index(folder.client).files, IsEmpty());
        EXPECT_LT(read, bytes.size() + (64u << 10)) << "the file and a few small records, nothing more";
    }
}

TEST(CheckSpecialFiles, OnlyRegularFilesAreHashedAndNothingHangs) {
    // Only a regular file is a file of the release. A FIFO where the
    // manifest announces an empty file would hold the open for ever; a
    // device node of the empty kind reads as an empty file and would pass
    // for one, so the real file would never be placed. All are things to
    // replace, and the update replaces them with the real files.
    Folder folder;
    Site site;
    auto empty = site.publish("datos/vacio.bin", "");
    auto device = site.publish("datos/nulo.bin", "");
    auto plain = site.publish("datos/bien.bin", "bien");
    fs::create_directories(folder.client / "datos");
    ASSERT_EQ(::mkfifo((folder.client / empty.path).c_str(), 0644), 0);
    // The same character device as /dev/null: reads end at once, with nothing.
    if (::mknod((folder.client / device.path).c_str(), S_IFCHR | 0644, ::makedev(1, 3)) != 0) {
        ASSERT_NE(::geteuid(), 0u) << "mknod as root: " << std::strerror(errno);
        GTEST_SKIP() << "making a device node takes root (CI runs as root)";
    }
    folder.write(plain.path, "bien");
    // The records are no files either: read as missing, not read for ever.
    fs::create_directories(folder.client / ".quorvin");
    fs::create_symlink("/dev/zero", folder.client / ".quorvin/indice.json");
    ASSERT_EQ(::mkfifo((folder.client / RECORD).c_str(), 0644), 0);
    auto m = manifest_with({empty, device, plain});
    site.set_manifest(m);

    for (bool reparar : {false, true}) {
        SCOPED_TRACE(reparar ? "repair" : "normal check");
        auto plan = check(folder.rec.handle, reparar, site.settings());
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_THAT(paths_of(plan->to_download), ElementsAre(empty.path, device.path));
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(index_path(folder.client)))) << "the index was replaced by a file";
    {
        ClienteVariable here(folder.client.c_str());
        auto e = quorvin_lib::estado(folder.rec.handle);
        ASSERT_TRUE(e);
        EXPECT_FALSE(e->version_instalada);
    }

    auto plan = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(plan);
    ASSERT_TRUE(apply(folder.rec.handle, *plan, site.settings()));
    for (const auto& f : m.files) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder.client / f.path))) << f.path;
        EXPECT_EQ(folder.read(f.path), site.body_of(f));
    }
    EXPECT_EQ(folder.read(RECORD), manifest::to_pretty(m));
}

TEST(CheckSpecialFiles, RecordsBeyondTheirBoundReadAsBroken) {
    // A (sparse) index and record far longer than any release writes: never
    // read into memory, they count as broken. A hole reads as zeros, which
    // would not parse either, so what shows the bound is how little was read.
    auto bytes_read = [] {
        // Every byte this process has taken through read calls, all threads.
        std::ifstream io("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value) {
            if (key == "rchar:") return value;
        }
        ADD_FAILURE() << "no rchar in /proc/self/io";
        return std::uint64_t{0};
    };
    constexpr std::uint64_t LITTLE = 1u << 20;  // the small files beside them, many times over
    Folder folder;
    ClientManifest m = install_tree(folder, 2);
    HashIndex lying;
    for (const auto& f : m.files) lying.files[f.path] = IndexEntry{f.size, 0, f.sha256};
    save_index(folder.client, lying);
    folder.write(RECORD, manifest::to_pretty(m));
    // A fixed size, not one taken from the bound: a bound gone wrong (or
    // taken away) must not shrink the test's files with it.
    constexpr std::uintmax_t HUNDRED_GB = 100'000'000'000;
    fs::resize_file(index_path(folder.client), HUNDRED_GB);
    fs::resize_file(folder.client / RECORD, HUNDRED_GB);

    std::uint64_t before = bytes_read();
    EXPECT_EQ(load_index(folder.client), HashIndex{});
    EXPECT_LT(bytes_read() - before, LITTLE) << "the index was read";

    ClienteVariable here(folder.client.c_str());
    before = bytes_read();
    auto e = quorvin_lib::estado(folder.rec.handle);
    EXPECT_LT(bytes_read() - before, LITTLE) << "the record was read";
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->version_instalada);
}

// The most memory this process has held so far (its peak resident set), in
// bytes, after forgetting the peak when `reset` (the system allows that).
std::uint64_t peak_memory(bool reset = false) {
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    ADD_FAILURE() << "no VmHWM in /proc/self/status";
    return 0;
}

TEST(CheckBounds, AManifestThatNeverEndsStopsAtItsBound) {
    // The server gives up on its own well past the bound, so that a check
    // without one ends here too, with a count that shows it.
    Folder folder;
    Site site;
    const std::string piece(1 << 16, ' ');
    const std::uint64_t bound = manifest::MANIFEST_MAX_BYTES;
    const std::uint64_t enough = 2 * bound;
    std::atomic<std::uint64_t> sent{0};
    // The client may stop reading for seconds while it grows its buffer on a
    // busy machine; the server's default 5 s write time-out would then cut the
    // body short, and the check would fail early for the wrong reason.
    site.server.routes().set_write_timeout(120);
    site.server.routes().Get("/infinito.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
            if (sent.load() >= enough) {
                sink.done();
                return true;
            }
            if (!sink.write(piece.data(), piece.size())) return false;
            sent += piece.size();
            return true;
        });
    });
    auto settings = site.settings();
    settings.manifest_url = site.server.url("/infinito.json");
    const std::uint64_t before = peak_memory(true);
    auto plan = check(folder.rec.handle, false, settings);
    const std::uint64_t reached = peak_memory();
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().display(), "Respuesta inesperada del servidor (el manifest).");
    // The client took the bound and stopped: beyond it, the server wrote at
    // most what the sockets between the two hold.
    EXPECT_GE(sent.load(), bound);
    EXPECT_LT(sent.load(), bound + (32u << 20)) << "taken past the bound";
    // The body is held whole up to the bound, and for a moment twice while
    // its buffer grows; without the bound it would pass what the server sent.
    EXPECT_LT(reached - before, 3 * bound) << "peak memory grew by " << ((reached - before) >> 20) << " MiB";
}

TEST(CheckProgram, TheProgramIsMadeStartableByEveryCheck) {
    // A right copy of the program without its execute marks (unpacked by
    // hand, say) would be up to date for ever while nothing can start it.
    for (bool reparar : {false, true}) {
        for (mode_t mask : {mode_t{022}, mode_t{077}}) {
            SCOPED_TRACE(testing::Message() << "reparar " << reparar << ", umask 0" << std::oct << mask);
            Folder folder;
            Site site;
            auto program = file_of("bin/Juego.exe", "#!/bin/sh\nexit 0\n");
            auto data = file_of("bin/datos.pak", "datos");
            folder.write(program.path, "#!/bin/sh\nexit 0\n");
            folder.write(data.path, "datos");
            fs::permissions(folder.client / program.path, fs::perms(0644));
            fs::permissions(folder.client / data.path, fs::perms(0644));
            auto m = manifest_with({program, data});
            m.exe = "bin\\Juego.exe";
            site.set_manifest(m);
            mode_t old = ::umask(mask);
            auto plan = check(folder.rec.handle, reparar, site.settings());
            ::umask(old);
            ASSERT_TRUE(plan);
            EXPECT_THAT(plan->to_download, IsEmpty());
            auto mode = [&](const std::string& p) { return static_cast<unsigned>(fs::status(folder.client / p).permissions()); };
            EXPECT_EQ(mode(program.path), 0644u | (0111u & ~mask));
            EXPECT_EQ(mode(data.path), 0644u);
        }
    }
}

TEST(CheckProgram, AProgramReachedThroughALinkIsNotChanged) {
    Folder folder;
    Site site;
    auto program = file_of("Quorvin.exe", "#!/bin/sh\n");
    auto outside = folder.tmp.write("fuera/Quorvin.exe", "#!/bin/sh\n");
    fs::permissions(outside, fs::perms(0644));
    fs::create_directories(folder.client);
    fs::create_symlink(outside, folder.client / "Quorvin.exe");
    site.set_manifest(manifest_with({program}));
    ASSERT_TRUE(check(folder.rec.handle, false, site.settings()));
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0644));
}

}  // namespace
