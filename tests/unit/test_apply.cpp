// `apply` end to end against a loopback HTTPS server: eight downloads at a
// time, the digest index, the first failure in plan order, pruning, the
// installed-client record and the closing event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/args_text.hpp"
#include "framework/call.hpp"
#include "lib/lib.hpp"
#include "updater/apply.hpp"
#include "updater/check.hpp"
#include "updater/folder_lock.hpp"
#include "updater/index.hpp"
#include "lib/shell.hpp"
#include "updater/installed.hpp"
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
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

const std::string INSTALADO = ".quorvin/instalado.json";

ClientManifest release(std::vector<ManifestFile> files, std::vector<std::string> prefixes = {}) {
    return ClientManifest{"2.0.0", "2024-06-01T08:00:00Z", "bin/Quorvin.exe", std::move(files), std::move(prefixes)};
}

UpdatePlan plan_all(const ClientManifest& m) {
    std::uint64_t bytes = 0;
    for (const auto& f : m.files) bytes += f.size;
    return UpdatePlan{m, m.files, 0, bytes};
}

std::vector<ManifestFile> publish_many(Site& site, int n, const std::string& folder = "data") {
    std::vector<ManifestFile> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(site.publish(folder + "/f" + std::to_string(i) + ".pak",
                                   "archivo " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 101, '#')));
    }
    return out;
}

// Every request for `file` is refused with `status`, after `pause`.
void refuse(Site& site, const ManifestFile& file, int status, std::chrono::milliseconds pause = 0ms) {
    site.answer_with(file, [&site, status, pause](const httplib::Request&, httplib::Response& res, int) {
        if (pause > 0ms) site.server.pause(pause);
        res.status = status;
        res.set_content("no", "text/plain");
    });
}

// Moves a file's time a few seconds on, as a later write would.
void set_mtime_later(const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5)); }

// The index entry that a placed file must have: its length and time on
// disk, and the manifest's digest.
IndexEntry entry_on_disk(const Folder& folder, const ManifestFile& f) {
    auto st = stat(folder.client / f.path);
    EXPECT_TRUE(st) << f.path;
    return IndexEntry{st ? st->size : 0, st ? st->mtime : 0, f.sha256};
}

TEST(Apply, FirstInstallThenTheCheckFindsEverythingInPlace) {
    Folder folder;
    Site site;
    LogCapture log;
    auto files = publish_many(site, 5);
    files.push_back(site.publish("bin/Quorvin.exe", "ejecutable"));
    // The server's manifest leaves `exe` out and carries a member of its own.
    nlohmann::json served = {{"client_version", "2.0.0"}, {"released_at", "2024-06-01T08:00:00Z"},
                             {"files", nlohmann::json::array()}, {"managed_prefixes", {"data"}},
                             {"notas", "no se guarda"}};
    for (const auto& f : files) served["files"].push_back({{"path", f.path}, {"sha256", f.sha256}, {"size", f.size}, {"url", f.url}});
    site.set_manifest_text(served.dump());
    folder.write("data/viejo.bin", "ya no está en el manifest");
    fs::create_directories(folder.client / "data/vacia");
    folder.write("otros/mio.txt", "fuera de los prefijos");

    auto plan = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->to_download.size(), files.size());
    EXPECT_EQ(plan->manifest.exe, "Quorvin.exe");

    auto done = apply(folder.rec.handle, *plan, site.settings());
    ASSERT_TRUE(done) << done.error().display();

    HashIndex expected;
    for (const auto& f : files) {
        EXPECT_EQ(folder.read(f.path), site.body_of(f));
        expected.files[f.path] = entry_on_disk(folder, f);
    }
    EXPECT_EQ(load_index(folder.client), expected);
    EXPECT_FALSE(fs::exists(folder.client / "data/viejo.bin"));
    EXPECT_FALSE(fs::exists(folder.client / "data/vacia"));
    EXPECT_EQ(folder.read("otros/mio.txt"), "fuera de los prefijos");
    EXPECT_THAT(log.texts(spdlog::level::info), ElementsAre("borrados 1 archivos que ya no están en el manifest"));

    std::string record = folder.read(INSTALADO);
    EXPECT_EQ(record, manifest::to_pretty(plan->manifest));
    EXPECT_THAT(record, HasSubstr("\n  \"exe\": \"Quorvin.exe\",\n"));
    EXPECT_THAT(record, testing::Not(HasSubstr("notas")));
    EXPECT_FALSE(record.ends_with("\n"));

    auto ev = folder.progress();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), (nlohmann::json{{"phase", "listo"},
                                         {"current_file", ""},
                                         {"bytes_done", plan->total_bytes},
                                         {"bytes_total", plan->total_bytes},
                                         {"files_done", files.size()},
                                         {"files_total", files.size()}}));

    // The index written by the update spares the next check any reading.
    OpenWatch watch(folder.client);
    auto again = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(again);
    EXPECT_THAT(again->to_download, IsEmpty());
    auto opened = OpenWatch::client_file_opens(watch.drain());
    EXPECT_THAT(opened, IsEmpty());
}

TEST(Apply, TwentyFilesNeverMoreThanEightAtOnce) {
    Folder folder;
    Site site;
    auto files = publish_many(site, 20);
    for (const auto& f : files) {
        site.answer_with(f, [&site, body = site.body_of(f)](const httplib::Request&, httplib::Response& res, int) {
            site.server.pause(400ms);  // long enough for every permitted download to overlap
            res.set_content(body, "application/octet-stream");
        });
    }
    auto done = apply(folder.rec.handle, plan_all(release(files)), site.settings());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(site.server.most_active.load(), 8);
    EXPECT_EQ(site.server.requests.load(), 20);
    for (const auto& f : files) EXPECT_EQ(folder.read(f.path), site.body_of(f));
}

TEST(Apply, OneOfTwentyFailingLeavesNineteenPlacedAndNoRecord) {
    Folder folder;
    Site site;
    LogCapture log;
    auto files = publish_many(site, 20);
    const ManifestFile& bad = files[7];
    site.answer_with(bad, [](const httplib::Request&, httplib::Response& res, int) {
        res.status = 404;
        res.set_content("no", "text/plain");
    });
    folder.write(INSTALADO, "{\"el registro\":\"de antes\"}");
    folder.write("data/viejo.bin", "se borraría si todo saliera bien");
    HashIndex before;
    before.files[bad.path] = IndexEntry{1, 2, "de una versión anterior"};
    before.files["otro/sin/tocar.bin"] = IndexEntry{3, 4, "tampoco se toca"};
    save_index(folder.client, before);

    auto done = apply(folder.rec.handle, plan_all(release(files, {"data"})), site.settings());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is<LauncherError::RequestFailure>());
    EXPECT_THAT(done.error().display(), HasSubstr("404"));

    HashIndex expected = before;
    for (const auto& f : files) {
        if (&f == &bad) continue;
        EXPECT_EQ(folder.read(f.path), site.body_of(f));
        expected.files[f.path] = entry_on_disk(folder, f);
    }
    EXPECT_EQ(load_index(folder.client), expected);
    EXPECT_FALSE(fs::exists(folder.client / bad.path));
    EXPECT_EQ(folder.read(INSTALADO), "{\"el registro\":\"de antes\"}");
    EXPECT_EQ(folder.read("data/viejo.bin"), "se borraría si todo saliera bien");
    EXPECT_THAT(folder.progress("listo"), IsEmpty());
    EXPECT_THAT(log.texts(spdlog::level::info), IsEmpty());
}

TEST(Apply, TheFirstFailureInPlanOrderIsReported) {
    // The first file fails slowly, the last one fast: the reply still names the first.
    Folder folder;
    Site site;
    auto files = publish_many(site, 3);
    refuse(site, files[0], 410, 100ms);
    refuse(site, files[2], 500);
    auto done = apply(folder.rec.handle, plan_all(release(files)), site.settings());
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().display(), HasSubstr("HTTP status 410"));
    EXPECT_EQ(load_index(folder.client).files.count(files[1].path), 1u);
}

TEST(Apply, EachFileOnceInPlanOrderAndEveryResultInItsPlace) {
    // Thirty files; one path listed three times (one group, in plan order);
    // two failures, the later one in the plan failing first. Each result
    // must land at its own entry: the index holds exactly the placed files,
    // the shared path with its last entry's digest, and the reply is the
    // failure first in plan order.
    Folder folder;
    Site site;
    auto files = publish_many(site, 30);
    const std::vector<std::size_t> dup_at = {3, 11, 25};
    for (std::size_t k = 0; k < dup_at.size(); ++k) {
        files[dup_at[k]] = site.publish("data/dup.bin", "copia " + std::to_string(k) + std::string(2000, 'd'));
    }
    refuse(site, files[7], 410, 150ms);
    refuse(site, files[19], 500);
    auto done = apply(folder.rec.handle, plan_all(release(files)), site.settings());
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().display(), HasSubstr("HTTP status 410"));

    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(site.hits(files[i]), i == 7 || i == 19 ? ATTEMPTS : 1) << i;
    }
    for (std::size_t k = 1; k < dup_at.size(); ++k) {
        EXPECT_LT(site.arrivals(files[dup_at[k - 1]]).back(), site.arrivals(files[dup_at[k]]).front()) << k;
    }
    EXPECT_EQ(folder.read("data/dup.bin"), site.body_of(files[25]));
    auto index = load_index(folder.client).files;
    std::vector<std::string> placed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i == 7 || i == 19 || i == 3 || i == 11) continue;
        placed.push_back(files[i].path);
        EXPECT_EQ(index.at(files[i].path), entry_on_disk(folder, files[i])) << i;
    }
    std::sort(placed.begin(), placed.end());
    std::vector<std::string> indexed;
    for (const auto& [path, entry] : index) indexed.push_back(path);
    std::sort(indexed.begin(), indexed.end());
    EXPECT_EQ(indexed, placed);
}

TEST(Apply, NoTaskOutlivesItsCall) {
    // When apply returns, every download has ended and nothing of the call
    // holds the application's handle any more.
    Folder folder;
    Site site;
    auto files = publish_many(site, 20);
    for (const auto& f : files) {
        site.answer_with(f, [&site, body = site.body_of(f)](const httplib::Request&, httplib::Response& res, int) {
            site.server.pause(40ms);
            res.set_content(body, "application/octet-stream");
        });
    }
    const long holders = folder.rec.backend.use_count();
    auto done = apply(folder.rec.handle, plan_all(release(files)), site.settings());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(folder.rec.backend.use_count(), holders);
    for (const auto& f : files) {
        EXPECT_EQ(site.hits(f), 1);
        EXPECT_EQ(folder.read(f.path), site.body_of(f));
    }
    EXPECT_EQ(folder.progress("listo").size(), 1u);
}

TEST(ApplyCall, ThePagesTextOfThePlanGoesOnceThePlanIsRead) {
    // The call body of a first install is some hundred MB: aplicar must not
    // keep it through the downloads. Seen from the server, while the first
    // download is being answered.
    Folder folder;
    Site site;
    auto files = publish_many(site, 3);
    const UpdatePlan plan = plan_all(release(files));
    auto read = framework::read_args(R"({"plan":)" + to_compact(plan) + "}");
    ASSERT_TRUE(read);
    auto text = std::make_shared<const framework::ArgsText>(std::move(read->text));
    std::weak_ptr<const framework::ArgsText> watched = text;
    std::vector<bool> held_while_downloading;
    std::mutex seen;
    for (const auto& f : files) {
        site.answer_with(f, [&, body = site.body_of(f)](const httplib::Request&, httplib::Response& res, int) {
            {
                std::lock_guard lock(seen);
                held_while_downloading.push_back(!watched.expired());
            }
            res.set_content(body, "application/octet-stream");
        });
    }
    std::optional<framework::Answer> answer;
    framework::Call call{.command = "aplicar",
                         .args = std::move(read->small),
                         .window_label = "main",
                         .webview_label = "main",
                         .origin = {},
                         .grants = {},
                         .app = folder.rec.handle,
                         .responder = framework::Responder(
                             "aplicar", [&](framework::Answer a) { answer = std::move(a); },
                             [](std::function<void()> task) {
                                 task();
                                 return true;
                             }),
                         .args_text = std::move(text)};
    quorvin_lib::aplicar(call, site.settings());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->body();
    EXPECT_THAT(held_while_downloading, ElementsAre(false, false, false));
    for (const auto& f : files) EXPECT_EQ(folder.read(f.path), site.body_of(f));
}

TEST(Apply, AFailedUpdateLosesNothingInstalled) {
    Folder folder;
    Site site;
    auto v1 = publish_many(site, 4);
    auto m1 = release(v1, {"data"});
    ASSERT_TRUE(apply(folder.rec.handle, plan_all(m1), site.settings()));
    const std::string record_v1 = folder.read(INSTALADO);

    // The next release changes f0 (its download is corrupted), changes f1
    // (fine) and drops f3, which a complete update would prune.
    auto f0 = site.publish(v1[0].path, "f0 nuevo");
    site.answer_with(f0, [](const httplib::Request&, httplib::Response& res, int) { res.set_content("f0 nuev@", "x/y"); });
    auto f1 = site.publish(v1[1].path, "f1 nuevo, algo más largo");
    auto m2 = release({f0, f1, v1[2]}, {"data"});
    m2.client_version = "2.1.0";
    site.set_manifest(m2);
    auto plan = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->to_download.size(), 2u);

    auto done = apply(folder.rec.handle, *plan, site.settings());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is<LauncherError::HashMismatch>());
    EXPECT_EQ(folder.read(v1[0].path), site.body_of(v1[0])) << "the old file stays until a good one replaces it";
    EXPECT_EQ(folder.read(v1[1].path), "f1 nuevo, algo más largo");
    EXPECT_EQ(folder.read(v1[3].path), site.body_of(v1[3])) << "nothing is pruned after a failure";
    EXPECT_EQ(folder.read(INSTALADO), record_v1);
    EXPECT_FALSE(fs::exists(folder.client / (v1[0].path + ".part")));

    auto retry = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(retry);
    EXPECT_THAT(retry->to_download, ElementsAre(f0)) << "only what failed is left to do";
}

TEST(Apply, DownloadsThatShareAFileRunOneAfterAnother) {
    // A path listed twice, and a file whose name is another's part file: run
    // at once they would write, verify and move each other's bytes.
    Folder folder;
    Site site;
    auto first = site.publish("data/dup.bin", std::string(1 << 20, '1'));
    auto second = site.publish("data/dup.bin", std::string(1 << 20, '2'));
    auto plain = site.publish("data/a.bin", "a");
    auto named_like_its_part = site.publish("data/a.bin.part", "la parte que no es");
    auto unrelated = site.publish("data/otro.bin", "otro");
    const std::vector<ManifestFile> files = {first, plain, second, named_like_its_part, unrelated};
    // Others still run alongside: the first copy's answer is held until the
    // server has seen the unrelated file's request.
    std::atomic<bool> alongside{false};
    for (const auto& f : files) {
        site.answer_with(f, [&, f, body = site.body_of(f)](const httplib::Request&, httplib::Response& res, int) {
            if (f.url == first.url) {
                const auto until = Clock::now() + test_support::kTimeOutMargin;
                while (site.hits(unrelated) == 0 && Clock::now() < until) site.server.pause(10ms);
                alongside = site.hits(unrelated) > 0;
            }
            site.server.pause(300ms);
            res.set_content(body, "application/octet-stream");
        });
    }
    auto done = apply(folder.rec.handle, plan_all(release(files)), site.settings());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_GE(site.arrivals(second)[0] - site.arrivals(first)[0], 300ms);
    EXPECT_GE(site.arrivals(named_like_its_part)[0] - site.arrivals(plain)[0], 300ms);
    EXPECT_TRUE(alongside) << "others still run alongside";
    EXPECT_TRUE(folder.read("data/dup.bin") == site.body_of(second)) << "the later entry is placed last";
    EXPECT_EQ(folder.read("data/a.bin"), "a");
    EXPECT_EQ(folder.read("data/a.bin.part"), "la parte que no es");
    auto index = load_index(folder.client);
    EXPECT_EQ(index.files.at("data/dup.bin"), entry_on_disk(folder, second));
    EXPECT_EQ(site.server.requests.load(), 5);
}

TEST(Apply, AnEmptyPlanStillPrunesAndWritesTheRecord) {
    Folder folder;
    Site site;
    folder.write("data/queda.bin", "listado");
    folder.write("data/sobra.bin", "no listado");
    HashIndex before;
    before.files["data/queda.bin"] = IndexEntry{7, 8, "abc"};
    save_index(folder.client, before);
    auto m = release({file_of("data/queda.bin", "listado")}, {"data"});

    auto done = apply(folder.rec.handle, UpdatePlan{m, {}, 1, 0}, site.settings());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(site.server.requests.load(), 0);
    EXPECT_EQ(load_index(folder.client), before);
    EXPECT_FALSE(fs::exists(folder.client / "data/sobra.bin"));
    EXPECT_EQ(folder.read(INSTALADO), manifest::to_pretty(m));
    auto ev = folder.progress();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], (nlohmann::json{{"phase", "listo"}, {"current_file", ""}, {"bytes_done", 0}, {"bytes_total", 0},
                                     {"files_done", 0}, {"files_total", 0}}));
}

TEST(Apply, FailuresAroundTheDownloads) {
    Site site;
    auto files = publish_many(site, 2);
    {
        ClienteVariable unset;
        auto rec = test_support::recording_handle();  // no local data folder
        auto done = apply(rec.handle, plan_all(release(files)), site.settings());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), "sin carpeta de datos local: unknown path");
        EXPECT_THAT(rec.backend->events(), IsEmpty());
        EXPECT_EQ(site.server.requests.load(), 0);
    }
    {
        // The record folder cannot be made: the files are placed, but no record and no "listo".
        Folder folder;
        folder.write(".quorvin", "un archivo en lugar de la carpeta");
        auto done = apply(folder.rec.handle, plan_all(release(files)), site.settings());
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().is<LauncherError::IoFailure>()) << done.error().display();
        for (const auto& f : files) EXPECT_EQ(folder.read(f.path), site.body_of(f));
        EXPECT_THAT(folder.progress("listo"), IsEmpty());
    }
}

TEST(Apply, TheIndexRecordsWhatWasVerified) {
    // a.bin was verified at one length and time; b.bin's could not be read,
    // so its older entry stays. Whatever happened on disk since (a.bin
    // rewritten, same length) the index vouches only for what was verified.
    Folder folder;
    auto a = file_of("a.bin", "a");
    auto b = file_of("b.bin", "b");
    folder.write("a.bin", "A");
    HashIndex before;
    before.files["b.bin"] = IndexEntry{1, 1, "la de antes"};
    save_index(folder.client, before);
    std::vector<Placed> results;
    results.emplace_back(FileStat{1, 1000});
    results.emplace_back(std::nullopt);
    auto done = complete(folder.rec.handle, folder.client, plan_all(release({a, b})), std::move(results));
    ASSERT_TRUE(done);
    auto index = load_index(folder.client);
    EXPECT_EQ(index.files.at("a.bin"), (IndexEntry{1, 1000, a.sha256}));
    EXPECT_EQ(index.files.at("b.bin"), before.files.at("b.bin"));
}

TEST(Apply, AFileChangedAfterItsDownloadIsNotVouchedFor) {
    // Another program rewrites a placed file (same length) while the other
    // downloads still run: the next check must not take it for the verified one.
    Folder folder;
    Site site;
    auto early = site.publish("data/pronto.bin", "el archivo bueno");
    auto late = site.publish("data/tarde.bin", "llega después");
    site.answer_with(late, [&](const httplib::Request&, httplib::Response& res, int) {
        for (int i = 0; i < 200 && !fs::exists(folder.client / early.path); ++i) site.server.pause(10ms);
        folder.write(early.path, "el archivo malo!");  // same length, another content
        set_mtime_later(folder.client / early.path);
        res.set_content("llega después", "x/y");
    });
    auto m = release({early, late});
    site.set_manifest(m);
    ASSERT_TRUE(apply(folder.rec.handle, plan_all(m), site.settings()));
    auto plan = check(folder.rec.handle, false, site.settings());
    ASSERT_TRUE(plan);
    EXPECT_THAT(plan->to_download, ElementsAre(early));
}

TEST(Apply, ClimbingPathsNeverWriteOutsideTheClientFolder) {
    Folder folder;
    Site site;
    const std::vector<std::string> hostile = {"../../x1", "/x2", "C:/x3", "..\\..\\x4", "../..\\x5"};
    const std::vector<std::string> above = {"", "datos/", "datos/Quorvin/"};
    for (const auto& level : above) {
        for (int i = 1; i <= 5; ++i) folder.tmp.write(level + "x" + std::to_string(i), "plantado");
        folder.tmp.write(level + "suelto.bin", "plantado");
    }
    std::vector<ManifestFile> files;
    for (const auto& p : hostile) files.push_back(site.publish(p, "del servidor: " + p));
    // Prefixes that try to climb all name the client folder itself.
    auto m = release(files, {"..", "../..", "/", "C:\\..", "../../datos"});
    folder.write("suelto.bin", "dentro del cliente y sin listar");

    auto done = apply(folder.rec.handle, plan_all(m), site.settings());
    ASSERT_TRUE(done) << done.error().display();
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(folder.read("x" + std::to_string(i)), "del servidor: " + hostile[static_cast<std::size_t>(i - 1)]);
    }
    EXPECT_FALSE(fs::exists(folder.client / "suelto.bin"));
    for (const auto& level : above) {
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(test_support::read_file(folder.tmp / (level + "x" + std::to_string(i))), "plantado");
        EXPECT_EQ(test_support::read_file(folder.tmp / (level + "suelto.bin")), "plantado");
    }
    auto index = load_index(folder.client);
    for (const auto& p : hostile) EXPECT_TRUE(index.files.contains(p)) << p;
}

}  // namespace


TEST(Apply, TheClientProgramIsPlacedStartable) {
    Folder folder;
    Site site;
    auto program = site.publish("bin/Juego.exe", "#!/bin/sh\nexit 0\n");
    auto data = site.publish("bin/datos.pak", "datos");
    auto m = release({program, data}, {});
    m.exe = "bin\\Juego.exe";  // the same file, written with the other separator
    auto done = apply(folder.rec.handle, plan_all(m), site.settings());
    ASSERT_TRUE(done) << done.error().display();
    auto mode = [&](const char* p) { return fs::status(folder.client / p).permissions(); };
    EXPECT_NE(mode("bin/Juego.exe") & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(mode("bin/datos.pak") & fs::perms::owner_exec, fs::perms::none);
}

namespace {

// Runs `body` in a child process and gives its exit status (-1 when it
// did not exit normally).
template <typename Body>
int in_child(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ApplyRecords, AFullDiskLeavesThePreviousRecordAndIndex) {
    // The disk fills after 4,096 bytes (a file-size limit stands in for it):
    // rewritten in place, the record would be left a 4,096-byte prefix.
    Folder folder;
    Site site;
    auto small = release({file_of("data/a.bin", "a")}, {});
    ASSERT_TRUE(finish(folder.client, small));
    HashIndex before;
    before.files["data/a.bin"] = IndexEntry{1, 2, hash::sha256_hex("a")};
    save_index(folder.client, before);
    const std::string record_before = folder.read(INSTALADO);

    std::vector<ManifestFile> many;
    HashIndex big;
    for (int i = 0; i < 200; ++i) {
        many.push_back(file_of("data/f" + std::to_string(i), std::to_string(i)));
        big.files[many.back().path] = IndexEntry{1, 2, many.back().sha256};
    }
    auto large = release(many, {});
    ASSERT_GT(manifest::to_pretty(large).size(), 4096u);
    int status = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        save_index(folder.client, big);
        auto done = finish(folder.client, large);
        return !done && done.error().is<LauncherError::IoFailure>() ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "the record's write fails as an I/O error";
    EXPECT_EQ(folder.read(INSTALADO), record_before);
    EXPECT_EQ(load_index(folder.client), before);
    EXPECT_THAT(names_in(folder.client / ".quorvin"), ElementsAre("indice.json", "instalado.json")) << "nothing left over";
}

TEST(ApplyLinks, NothingIsWrittenThroughALink) {
    // Links planted in the client folder, each pointing outside it: after
    // the update, everything outside is as it was.
    struct Case {
        std::string name;
        std::function<void(const Folder&, const fs::path& outside)> plant;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"a folder on the way is a link that others could have placed", [](const Folder& f, const fs::path& out) {
             fs::create_directories(f.client);
             fs::permissions(f.client, fs::perms(0777));
             fs::create_symlink(out, f.client / "data");
         }, false},
        {"the part file is a link", [](const Folder& f, const fs::path& out) {
             fs::create_directories(f.client / "data");
             fs::create_symlink(out / "victima.bin", f.client / "data/a.bin.part");
         }, true},
        {"the target is a link", [](const Folder& f, const fs::path& out) {
             fs::create_directories(f.client / "data");
             fs::create_symlink(out / "victima.bin", f.client / "data/a.bin");
         }, true},
        {"the record folder is a link", [](const Folder& f, const fs::path& out) {
             fs::create_directories(f.client);
             fs::create_symlink(out, f.client / ".quorvin");
         }, false},
        {"the two records are links", [](const Folder& f, const fs::path& out) {
             fs::create_directories(f.client / ".quorvin");
             fs::create_symlink(out / "victima.bin", f.client / INSTALADO);
             fs::create_symlink(out / "victima.bin", f.client / ".quorvin/indice.json");
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        Site site;
        const fs::path outside = folder.tmp / "fuera";
        folder.tmp.write("fuera/victima.bin", "no es del cliente");
        fs::permissions(outside / "victima.bin", fs::perms(0644));
        c.plant(folder, outside);
        auto a = site.publish("data/a.bin", "del servidor");
        auto exe = site.publish("data/Quorvin.exe", "#!/bin/sh\n");
        auto m = release({a, exe});
        m.exe = exe.path;

        auto done = apply(folder.rec.handle, plan_all(m), site.settings());
        EXPECT_EQ(bool(done), c.succeeds) << (done ? "" : done.error().display());
        if (!done) {
            // The record folder's failure is the system's; a folder's link
            // that is refused says which folder and what to do.
            EXPECT_TRUE(done.error().is<LauncherError::IoFailure>() ||
                        done.error().display().starts_with("La carpeta \"data\" de la carpeta del cliente es un enlace"))
                << done.error().display();
        }
        EXPECT_THAT(names_in(outside), ElementsAre("victima.bin"));
        EXPECT_EQ(test_support::read_file(outside / "victima.bin"), "no es del cliente");
        EXPECT_EQ(fs::status(outside / "victima.bin").permissions(), fs::perms(0644));
        if (c.succeeds) {
            EXPECT_EQ(folder.read(a.path), "del servidor");
            EXPECT_FALSE(fs::is_symlink(folder.client / a.path));
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder.client / (a.path + ".part"))));
            EXPECT_EQ(folder.read(INSTALADO), manifest::to_pretty(m));
            EXPECT_FALSE(fs::is_symlink(folder.client / INSTALADO));
            EXPECT_EQ(load_index(folder.client).files.size(), 2u);
        }
    }
}

std::vector<std::string> paths_of(const PlannedFiles& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
}

// A client installed in place, whose folder `moved` the player then moved
// to another disk, leaving a link in its place, as people do with large game
// folders. The folder holding the link can be written by the player alone.
struct MovedClient {
    Folder folder;
    Site site;
    fs::path disk = folder.tmp / "otro_disco";
    ManifestFile program = site.publish("juego/Quorvin", "#!/bin/sh\nexit 7\n");
    ManifestFile map = site.publish("juego/datos/mapa.pak", "el mapa de siempre");
    ManifestFile sounds = site.publish("juego/datos/sonidos.pak", "los sonidos");
    ManifestFile readme = site.publish("leeme.txt", "léeme");
    // Pruned everywhere: a walk through the link would reach the other disk.
    ClientManifest first = with_program(release({program, map, sounds, readme}, {"", "juego"}));

    static ClientManifest with_program(ClientManifest m) {
        m.exe = "juego/Quorvin";
        return m;
    }

    void install_and_move(const std::string& moved) {
        site.set_manifest(first);
        auto plan = check(folder.rec.handle, false, site.settings());
        ASSERT_TRUE(plan) << plan.error().display();
        auto done = apply(folder.rec.handle, *plan, site.settings());
        ASSERT_TRUE(done) << done.error().display();
        const fs::path place = folder.client / moved;
        fs::create_directories(disk);
        fs::rename(place, disk / place.filename());
        fs::create_symlink(disk / place.filename(), place);
        fs::permissions(place.parent_path(), fs::perms(0755));
    }

    // The next release: only the map changed (and grew).
    ClientManifest next() {
        auto m = with_program(release({program, site.publish(map.path, "el mapa nuevo, con otra isla"), sounds, readme},
                                      {"", "juego"}));
        m.client_version = "2.1.0";
        site.set_manifest(m);
        return m;
    }
};

TEST(ApplyMovedFolder, AMovedFolderKeepsUpdatingRepairingAndPlaying) {
    MovedClient c;
    c.install_and_move("juego");
    if (HasFatalFailure()) return;
    const fs::path behind = c.disk / "juego";
    c.folder.tmp.write("otro_disco/juego/datos/viejo.pak", "de una versión vieja");

    auto unchanged = check(c.folder.rec.handle, false, c.site.settings());
    ASSERT_TRUE(unchanged) << unchanged.error().display();
    EXPECT_THAT(unchanged->to_download, IsEmpty());

    // A release that changes one file inside the moved folder.
    const auto second = c.next();
    auto plan = check(c.folder.rec.handle, false, c.site.settings());
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_THAT(paths_of(plan->to_download), ElementsAre(c.map.path));
    auto done = apply(c.folder.rec.handle, *plan, c.site.settings());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(test_support::read_file(behind / "datos/mapa.pak"), "el mapa nuevo, con otra isla");
    EXPECT_TRUE(fs::is_symlink(c.folder.client / "juego")) << "the link stays a link";
    EXPECT_THAT(names_in(behind / "datos"), ElementsAre("mapa.pak", "sonidos.pak", "viejo.pak"))
        << "no part file left, and nothing pruned behind the link";
    EXPECT_EQ(c.folder.read(INSTALADO), manifest::to_pretty(second));
    for (bool reparar : {false, true}) {
        auto again = check(c.folder.rec.handle, reparar, c.site.settings());
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_THAT(again->to_download, IsEmpty()) << (reparar ? "repair" : "check");
    }

    // A file damaged behind the link (same length): the repair finds it and
    // puts it right where it lives.
    c.folder.tmp.write("otro_disco/juego/datos/sonidos.pak", "LOS SONIDOS");
    auto repair = check(c.folder.rec.handle, true, c.site.settings());
    ASSERT_TRUE(repair) << repair.error().display();
    EXPECT_THAT(paths_of(repair->to_download), ElementsAre(c.sounds.path));
    ASSERT_TRUE(apply(c.folder.rec.handle, *repair, c.site.settings()));
    EXPECT_EQ(test_support::read_file(behind / "datos/sonidos.pak"), "los sonidos");
    EXPECT_TRUE(fs::is_symlink(c.folder.client / "juego"));

    // The program lost its marks on the way (copied by hand): the check
    // gives them back, and the game starts through the link.
    fs::permissions(behind / "Quorvin", fs::perms(0644));
    ASSERT_TRUE(check(c.folder.rec.handle, false, c.site.settings()));
    int status = -1;
    auto played = jugar(c.folder.rec.handle, [&](const fs::path& program, const fs::path&) {
        status = std::system(("'" + program.string() + "'").c_str());
        return std::expected<void, std::string>{};
    });
    ASSERT_TRUE(played) << played.error().display();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

// The text for a link that others could have placed, naming its folder.
std::string foreign_link_text(const std::string& folder) {
    return "La carpeta \"" + folder +
           "\" de la carpeta del cliente es un enlace a otro sitio, y otros usuarios pueden cambiarla; QUORVIN no "
           "escribe a través de ella. Devuélvela a su sitio (o haz que solo tú puedas escribir en la carpeta que la "
           "contiene) y pulsa Reintentar.";
}

TEST(ApplyMovedFolder, ALinkTheUpdateMayNotFollowFailsWithItsTextAndWritesNothing) {
    // The check and the update agree: the files behind such a link are not
    // in place, the update writes nothing and says which folder and what to
    // do, and the next check plans the same files again.
    const std::string unplugged =
        "La carpeta \"juego\" de la carpeta del cliente es un enlace a otro sitio, y ese sitio no se puede alcanzar (" +
        std::error_code(ENOENT, std::system_category()).message() +
        "). Si está en otro disco, conéctalo; si no, devuelve la carpeta a su sitio. Luego pulsa Reintentar.";
    struct Case {
        std::string what;
        std::string moved;
        std::function<void(const MovedClient&)> spoil;
        std::string text;
        std::vector<std::string> planned;
    };
    const std::vector<std::string> all_behind = {"juego/Quorvin", "juego/datos/mapa.pak", "juego/datos/sonidos.pak"};
    std::vector<Case> cases = {
        {"the client folder is writable by its group", "juego",
         [](const MovedClient& c) { fs::permissions(c.folder.client, fs::perms(0775)); }, foreign_link_text("juego"),
         all_behind},
        {"the client folder is writable by everyone (sticky, as a shared drive)", "juego",
         [](const MovedClient& c) { fs::permissions(c.folder.client, fs::perms(01777)); }, foreign_link_text("juego"),
         all_behind},
        {"a folder deeper down is writable by everyone", "juego/datos",
         [](const MovedClient& c) { fs::permissions(c.folder.client / "juego", fs::perms(0777)); },
         foreign_link_text("juego/datos"), {"juego/datos/mapa.pak", "juego/datos/sonidos.pak"}},
        {"the moved folder's disk is unplugged", "juego",
         [](const MovedClient& c) { fs::rename(c.disk, c.disk.string() + ".desenchufado"); }, unplugged, all_behind},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user owns the client folder", "juego",
                         [](const MovedClient& c) { give_to_other_user({c.folder.client}); },
                         foreign_link_text("juego"), all_behind});
    }
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        MovedClient c;
        c.install_and_move(k.moved);
        if (HasFatalFailure()) return;
        k.spoil(c);
        const fs::path disk = fs::exists(c.disk) ? c.disk : fs::path(c.disk.string() + ".desenchufado");
        const auto disk_before = tree_of(disk);

        const auto second = c.next();
        auto plan = check(c.folder.rec.handle, false, c.site.settings());
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_THAT(paths_of(plan->to_download), ElementsAreArray(k.planned));
        LogCapture log;
        auto done = apply(c.folder.rec.handle, *plan, c.site.settings());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), k.text);
        EXPECT_EQ(tree_of(disk), disk_before) << "nothing written behind the link";
        EXPECT_EQ(fs::exists(c.disk), disk == c.disk) << "no folder made for a link to nowhere";
        EXPECT_TRUE(fs::is_symlink(c.folder.client / k.moved));
        EXPECT_EQ(c.folder.read(INSTALADO), manifest::to_pretty(c.first));
        // The page shows the first failure; the log keeps it, with where.
        auto errors = log.texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], HasSubstr(k.text));
        EXPECT_THAT(errors[0], HasSubstr(k.planned.front()));
        EXPECT_THAT(errors[0], HasSubstr(c.folder.client.string()));

        auto again = check(c.folder.rec.handle, false, c.site.settings());
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_THAT(paths_of(again->to_download), ElementsAreArray(k.planned));
    }
}

// Another launcher updating the folder: a child process that holds the
// folder's lock until it is let go. It cannot outlive the test: it is killed
// and reaped when this object goes (an assertion that ends the test early
// included), it reads the end of its pipe should the test process die, and
// it ends by itself once ctest would have given up on the case anyway.
class LockHolder {
public:
    // Starts the child and waits until it holds the lock.
    void start(const fs::path& folder) {
        int ready[2], release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            // Only async-signal-safe calls: the test process has threads.
            ::alarm(120);
            ::close(ready[0]);
            ::close(release[1]);
            int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            char c = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);  // a byte, or the end when the test process is gone
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        ready_ = ready[0];
        release_ = release[1];
        char got = 0;
        ASSERT_EQ(::read(ready_, &got, 1), 1);
        ASSERT_EQ(got, 'y') << "the child could not take the lock";
    }
    // Lets the lock go and waits for the child to end.
    void let_go() {
        ASSERT_EQ(::write(release_, "x", 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ~LockHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {ready_, release_}) {
            if (fd >= 0) ::close(fd);
        }
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1, release_ = -1;
};

TEST(ApplyLock, ASecondUpdateOfTheSameFolderIsRefusedWithAText) {
    // Another launcher (another process) is updating the folder: this one
    // touches nothing and says why; once the other is done, it goes ahead.
    Folder folder;
    Site site;
    auto a = site.publish("data/a.bin", "a");
    auto m = release({a});
    site.set_manifest(m);
    fs::create_directories(folder.client);
    LockHolder other;
    other.start(folder.client);
    if (HasFatalFailure()) return;

    auto done = apply(folder.rec.handle, plan_all(m), site.settings());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), FOLDER_BUSY);
    EXPECT_EQ(site.server.requests.load(), 0);
    EXPECT_FALSE(fs::exists(folder.client / a.path));
    EXPECT_FALSE(fs::exists(folder.client / ".quorvin"));

    // A check that would finish the install waits its turn the same way.
    folder.write(a.path, "a");
    auto checked = check(folder.rec.handle, false, site.settings());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), FOLDER_BUSY);
    EXPECT_FALSE(fs::exists(folder.client / INSTALADO));

    other.let_go();
    if (HasFatalFailure()) return;
    auto again = apply(folder.rec.handle, plan_all(m), site.settings());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(folder.read(INSTALADO), manifest::to_pretty(m));
}

}  // namespace
