// One file of an update against a loopback HTTPS server that misbehaves on
// purpose: refused, stalled before the head or in the body, cut, padded or
// corrupted answers, and targets that cannot be replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "updater/download.hpp"
#include "updater/net.hpp"
#include "updater_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvin_lib;
using namespace quorvin_lib::updater;
using namespace updater_fixture;
using manifest::ManifestFile;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// One per-file task with everything it needs, as `aplicar` would hand it over.
struct OneFile {
    Folder folder;
    Site site;
    LogCapture log;
    // Declared after site because its initializer reads site.roots(). Members are built in
    // declaration order, so moving it above site would read a member not yet constructed.
    http::Client http = download_client(site.roots());
    Contador counter{0, 1};

    // Passes one file, the client folder, the shared client and the counter to bajar_y_colocar.
    // The default quick_limits() keeps waits short, and a test passes Limits{} to get the
    // production timings.
    Placed run(const ManifestFile& f, Limits limits = quick_limits()) {
        return bajar_y_colocar(f, folder.client, http, counter, folder.rec.handle, site.settings(limits));
    }
    // Only warning-level lines, which is where each failed attempt is logged.
    std::vector<std::string> warnings() const { return log.texts(spdlog::level::warn); }
};

// Deterministic content in which byte i is seed + (i mod 23). With 'a' it runs from "a" to "w" and
// then repeats; another seed gives different bytes of the same length.
std::string bytes_of(std::size_t n, char seed = 'a') {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return out;
}

// Builds a handler that answers every request with the given status code and a two-byte body.
Answer status(int code) {
    return [code](const httplib::Request&, httplib::Response& res, int) {
        res.status = code;
        res.set_content("no", "text/plain");
    };
}

// The part file sits beside the target and keeps its whole name, extension included, with ".part"
// added. The last case's raw bytes do not reach the part name; the fixed name shown is used
// instead.
TEST(Download, PartPathBesideTheTarget) {
    EXPECT_EQ(part_path("/c/data/b.dat"), fs::path("/c/data/b.dat.part"));
    EXPECT_EQ(part_path("/c/data/ñandú.pak"), fs::path("/c/data/ñandú.pak.part"));
    EXPECT_EQ(part_path("/c/data/sin_punto"), fs::path("/c/data/sin_punto.part"));
    EXPECT_EQ(part_path(fs::path("/c/data") / "\xff\xfe.bin"), fs::path("/c/data/archivo.part"));
}

// The connection kept from the previous file breaks in the middle of the
// next one: that attempt fails like any cut body, and the retry, on a new
// connection, places the file.
TEST(Download, CutOnAKeptConnectionIsRetried) {
    OneFile t;
    const std::string right = bytes_of(64 * 1024);
    auto first = t.site.publish("data/a.bin", "primero");
    auto second = t.site.publish("data/b.bin", right);
    std::mutex mutex;
    std::vector<int> ports;  // the client port of every request, in order
    auto note = [&](const httplib::Request& req) {
        std::lock_guard guard(mutex);
        ports.push_back(req.remote_port);
    };
    // The first file is answered in full, leaving its connection open for the next request.
    t.site.answer_with(first, [&](const httplib::Request& req, httplib::Response& r, int) {
        note(req);
        r.set_content("primero", "x/y");
    });
    t.site.answer_with(second, [&](const httplib::Request& req, httplib::Response& r, int hit) {
        note(req);
        // Hit numbers start at 1, so every request after the first cut one gets the whole file at
        // once.
        if (hit > 1) return r.set_content(right, "x/y");
        r.set_content_provider(right.size(), "x/y", [&](std::size_t, std::size_t, httplib::DataSink& s) {
            s.write(right.data(), right.size() / 2);
            return false;  // the connection closes short of the announced length
        });
    });

    ASSERT_TRUE(t.run(first));
    auto placed = t.run(second);

    ASSERT_TRUE(placed) << placed.error().display();
    EXPECT_EQ(t.folder.read("data/b.bin"), right);
    EXPECT_EQ(t.site.hits(second), 2);
    // Three requests in all: the first file, the cut attempt and the retry. The client port tells
    // their connections apart.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[1], ports[0]);  // the broken attempt went out on the kept connection
    EXPECT_NE(ports[2], ports[1]);  // the retry on a new one
    EXPECT_THAT(t.warnings(), ElementsAre(HasSubstr("intento 1/4 de data/b.bin")));
    // Bytes from the cut attempt are not counted. The total is the 7 bytes of "primero" plus the
    // 65536 of the second file, counted once.
    EXPECT_EQ(t.counter.bytes_received, std::string_view("primero").size() + right.size());
}

TEST(Download, NotFoundFourTimesOnTheRealPauses) {
    OneFile t;
    auto f = t.site.publish("data/x.bin", "nunca llega");
    t.site.answer_with(f, status(404));

    auto start = Clock::now();
    // With production limits, each of the four attempts is followed by a pause that grows with the
    // attempt number.
    auto placed = t.run(f, Limits{});  // the production waits and pauses
    auto took = Clock::now() - start;

    ASSERT_FALSE(placed);
    ASSERT_TRUE(placed.error().is<LauncherError::RequestFailure>()) << placed.error().display();
    EXPECT_THAT(placed.error().display(), HasSubstr("404"));
    auto at = t.site.arrivals(f);
    ASSERT_EQ(at.size(), 4u);
    for (std::size_t k = 1; k < at.size(); ++k) {
        // The arrival gaps must be at least 600, 1200 and 1800 ms. With a fourth pause of 2400 ms,
        // the run takes at least 6000 ms.
        EXPECT_GE(at[k] - at[k - 1], k * 600ms) << "pause after attempt " << k;
    }
    EXPECT_GE(took, 6000ms) << "the fourth attempt is followed by its pause too";

    auto w = t.warnings();
    ASSERT_EQ(w.size(), 4u);
    for (int k = 1; k <= 4; ++k) {
        // Every warning repeats the final error's text, since all four attempts failed with the
        // same 404.
        EXPECT_EQ(w[k - 1], fmt::format("intento {}/4 de data/x.bin: {}", k, placed.error().display()));
    }
    // A file that never arrives leaves neither a target nor a part file and counts no bytes and no
    // placed files.
    EXPECT_FALSE(fs::exists(t.folder.client / "data/x.bin.part"));
    EXPECT_FALSE(fs::exists(t.folder.client / "data/x.bin"));
    EXPECT_EQ(t.counter.bytes_received.load(), 0u);
    EXPECT_EQ(t.counter.files_placed.load(), 0u);
}

TEST(Download, TheFourthErrorIsTheOneReported) {
    OneFile t;
    auto f = t.site.publish("data/x.bin", "nunca llega");
    const std::vector<int> codes = {503, 500, 502, 404};
    // The code is chosen by hit number: 503, 500, 502 and then 404. The last one is reported,
    // while each warning carries its own attempt's code.
    t.site.answer_with(f, [&](const httplib::Request& q, httplib::Response& r, int hit) {
        status(codes.at(static_cast<std::size_t>(hit - 1)))(q, r, hit);
    });
    auto placed = t.run(f);
    ASSERT_FALSE(placed);
    EXPECT_THAT(placed.error().display(), HasSubstr("HTTP status 404"));
    auto w = t.warnings();
    ASSERT_EQ(w.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_THAT(w[k], HasSubstr("HTTP status " + std::to_string(codes[k])));
}

TEST(Download, StallInTheBodyFailsTheAttemptAndTheNextStartsFromZero) {
    OneFile t;
    constexpr std::size_t K = 64 * 1024;
    const std::string content = bytes_of(2 * K + 1);
    auto f = t.site.publish("data/f.bin", content);
    auto& server = t.site.server;
    t.site.answer_with(f, [&](const httplib::Request&, httplib::Response& res, int hit) {
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [&, hit](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // A call at a later offset ends the response, so each
                                     // attempt's body comes from its single first call.
                                     if (offset != 0) return false;
                                     if (hit == 1) {
                                         // K bytes, a pause that lets one event through, one byte more, then silence.
                                         sink.write(content.data(), K);
                                         server.pause(150ms);
                                         sink.write(content.data() + K, 1);
                                         // Ten seconds of silence is far longer than any of the
                                         // limits passed below, so the first attempt fails as
                                         // stalled. The second attempt's 150 ms pauses stay within
                                         // those limits.
                                         server.pause(10s);
                                         return false;
                                     }
                                     server.pause(150ms);
                                     sink.write(content.data(), 1);
                                     server.pause(150ms);
                                     sink.write(content.data() + 1, content.size() - 1);
                                     return true;
                                 });
    });

    auto placed = t.run(f, Limits{2000ms, 500ms, 10ms});
    ASSERT_TRUE(placed) << placed.error().display();
    EXPECT_EQ(t.folder.read("data/f.bin"), content) << "nothing of the stalled attempt is kept";
    EXPECT_EQ(t.site.hits(f), 2);
    EXPECT_THAT(t.warnings(), ElementsAre("intento 1/4 de data/f.bin: la descarga de data/f.bin se detuvo"));
    // The first attempt's K + 1 bytes were counted and then subtracted, leaving exactly the file's
    // 2K + 1.
    EXPECT_EQ(t.counter.bytes_received.load(), content.size()) << "the failed attempt's bytes were taken back";
    EXPECT_EQ(t.counter.files_placed.load(), 1u);

    std::vector<std::uint64_t> done;
    for (auto& e : t.folder.progress("descargando")) {
        EXPECT_EQ(e["current_file"], "data/f.bin");
        done.push_back(e["bytes_done"]);
    }
    // Events carry running byte counts. K + 1 is seen during the first attempt, and a later event
    // with 1 shows the count restarting at zero instead of going on from K + 1.
    auto first = std::find(done.begin(), done.end(), K + 1);
    ASSERT_NE(first, done.end()) << "an event during the first attempt";
    EXPECT_NE(std::find(first, done.end(), 1u), done.end()) << "the second attempt counts from zero";
    for (auto d : done) EXPECT_LE(d, content.size());
}

// Calls download_one directly with a part place in the opened client folder and with attempt_bytes
// preset to 99. The 1000 ms head limit must fail the wait after at least 1 s and well before the
// server's own pause ends. The error names the path and "1 s", and the byte count is reset to 0.
TEST(Download, AHeadThatNeverComes) {
    // A server that takes the request and sits on it, and one that never
    // finishes the TLS handshake: both are the same wait for the head.
    test_support::SilentServer silent;
    for (bool handshake : {true, false}) {
        OneFile t;
        auto f = t.site.publish("data/f.bin", "x");
        auto& server = t.site.server;
        t.site.answer_with(f, [&](const httplib::Request&, httplib::Response& res, int) {
            server.pause(2 * test_support::kTimeOutMargin);
            res.set_content("x", "text/plain");
        });
        // In the second case the URL goes to the silent server, which never completes the
        // handshake.
        if (!handshake) f.url = silent.url("/descargas/archivos/0");
        std::uint64_t attempt_bytes = 99;
        auto start = Clock::now();
        fs::create_directories(t.folder.client);
        auto dir = file_io::open_dir(t.folder.client, {}, false);
        ASSERT_TRUE(dir);
        auto got = download_one(t.http, f, PartPlace{*dir, "f.bin.part"}, t.counter, t.folder.rec.handle,
                                attempt_bytes, Limits{1000ms, 1000ms, 10ms}, t.site.settings().base_url);
        auto took = Clock::now() - start;
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is<LauncherError::TextMessage>());
        EXPECT_EQ(got.error().display(), "data/f.bin no empezó a bajar en 1 s");
        EXPECT_GE(took, 1000ms);
        EXPECT_LT(took, test_support::kTimeOutMargin);
        EXPECT_EQ(attempt_bytes, 0u);
        EXPECT_FALSE(fs::exists(t.folder.client / "f.bin.part")) << "no head, no part file";
    }
}

// Every bad body is tried four times and leaves the installed file as it was. Cases marked
// mismatch must fail as HashMismatch. The cut body fails as RequestFailure, because the connection
// closes before the announced length. The upper-case case shows the digest is compared as text,
// case included.
TEST(Download, BadBodiesNeverReplaceTheInstalledFile) {
    const std::string right = bytes_of(40000);
    struct Case {
        std::string name;
        std::function<Answer(test_support::LoopbackServer&)> answer;
        bool mismatch;  // HashMismatch, else the request failed
        bool upper = false;
    };
    const std::vector<Case> cases = {
        {"garbage of the right length",
         [&](auto&) {
             return [&](const httplib::Request&, httplib::Response& r, int) { r.set_content(bytes_of(right.size(), 'K'), "x/y"); };
         },
         true},
        {"the file with bytes after it",
         [&](auto&) {
             return [&](const httplib::Request&, httplib::Response& r, int) { r.set_content(right + "sobra", "x/y"); };
         },
         true},
        {"more bytes sent than the head announces",
         [&](auto&) {
             return [&](const httplib::Request&, httplib::Response& r, int) {
                 // The head announces 10 bytes fewer than the provider then writes.
                 r.set_content_provider(right.size() - 10, "x/y", [&](std::size_t, std::size_t, httplib::DataSink& s) {
                     s.write(right.data(), right.size());
                     return true;
                 });
             };
         },
         true},
        {"an empty body", [&](auto&) { return [](const httplib::Request&, httplib::Response& r, int) { r.set_content("", "x/y"); }; },
         true},
        {"the right bytes against an upper-case digest",
         [&](auto&) { return [&](const httplib::Request&, httplib::Response& r, int) { r.set_content(right, "x/y"); }; },
         true, true},
        {"a body cut in the middle",
         [&](auto& server) {
             return [&](const httplib::Request&, httplib::Response& r, int) {
                 r.set_content_provider(right.size(), "x/y", [&](std::size_t, std::size_t, httplib::DataSink& s) {
                     s.write(right.data(), right.size() / 2);
                     server.pause(50ms);
                     return false;  // the connection closes short of the announced length
                 });
             };
         },
         false},
    };
    for (const auto& c : cases) {
        OneFile t;
        t.folder.write("data/f.bin", "la versión instalada");
        auto f = t.site.publish("data/f.bin", right);
        if (c.upper) {
            for (auto& ch : f.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        t.site.answer_with(f, c.answer(t.site.server));
        auto placed = t.run(f);
        ASSERT_FALSE(placed) << c.name;
        if (c.mismatch) {
            ASSERT_TRUE(placed.error().is<LauncherError::HashMismatch>()) << c.name << ": " << placed.error().display();
            EXPECT_EQ(placed.error().display(), "data/f.bin llegó dañado (sha256 distinto); se reintentará");
        } else {
            EXPECT_TRUE(placed.error().is<LauncherError::RequestFailure>()) << c.name << ": " << placed.error().display();
        }
        EXPECT_EQ(t.site.hits(f), 4) << c.name;
        EXPECT_EQ(t.warnings().size(), 4u) << c.name;
        EXPECT_EQ(t.folder.read("data/f.bin"), "la versión instalada") << c.name;
        EXPECT_FALSE(fs::exists(t.folder.client / "data/f.bin.part")) << c.name;
        // Bytes from every failed attempt are taken back, so the counter ends at zero.
        EXPECT_EQ(t.counter.bytes_received.load(), 0u) << c.name;
    }
}

TEST(Download, ABodyPastTheManifestSizeStopsAtItsFirstExtraByte) {
    // A server that sends on and on (here up to 1 MiB, a hundred thousand
    // times the announced size, so a reader that does not stop still ends):
    // each attempt stops as soon as the body is longer than the manifest
    // says, as the wrong file it is, and the disk never holds more than the
    // announced size.
    OneFile t;
    auto f = t.site.publish("data/f.bin", "diez bytes");
    std::atomic<std::uint64_t> biggest_part{0};
    const fs::path part = t.folder.client / "data/f.bin.part";
    t.site.answer_with(f, [&](const httplib::Request&, httplib::Response& res, int) {
        // Each call sends 16 bytes until 1 MiB has gone out. Before sending, it notes the largest
        // part-file size seen so far.
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            std::error_code ec;
            auto n = fs::file_size(part, ec);
            if (!ec && n > biggest_part) biggest_part = n;
            if (offset >= (std::size_t{1} << 20)) {
                sink.done();
                return true;
            }
            return sink.write("diez bytes y más", 16);
        });
    });
    auto placed = t.run(f);
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().is<LauncherError::HashMismatch>()) << placed.error().display();
    EXPECT_EQ(t.site.hits(f), 4);
    // The part file never grew past the manifest's 10 bytes, although every write was 16.
    EXPECT_LE(biggest_part.load(), f.size);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(t.counter.bytes_received.load(), 0u);
}

TEST(Download, PlacementReplacesWhatStandsThere) {
    // An old file, a leftover part file longer than the new one, a link to a
    // file outside the client folder, or nothing at all: afterwards the
    // target is exactly the downloaded file, and nothing outside changed.
    const std::string content = "la versión nueva";
    for (std::string before : {"file", "leftover part", "link", "nothing"}) {
        OneFile t;
        auto outside = t.folder.tmp.write("fuera.bin", "no es del cliente");
        fs::create_directories(t.folder.client / "data");
        if (before == "file") t.folder.write("data/f.bin", "la versión vieja, algo más larga");
        if (before == "leftover part") t.folder.write("data/f.bin.part", std::string(100000, 'z'));
        if (before == "link") fs::create_symlink(outside, t.folder.client / "data/f.bin");
        auto f = t.site.publish("data/f.bin", content);
        f.size = 999;  // a wrong size does not matter: only the digest decides

        auto placed = t.run(f);
        ASSERT_TRUE(placed) << before << ": " << placed.error().display();
        // A link standing at the target is replaced, not written through: the target ends as a
        // regular file, and the file outside keeps its text.
        EXPECT_FALSE(fs::is_symlink(t.folder.client / "data/f.bin")) << before;
        EXPECT_EQ(t.folder.read("data/f.bin"), content) << before;
        EXPECT_FALSE(fs::exists(t.folder.client / "data/f.bin.part")) << before;
        EXPECT_EQ(test_support::read_file(outside), "no es del cliente") << before;
        EXPECT_EQ(t.counter.files_placed.load(), 1u);
        EXPECT_THAT(t.warnings(), IsEmpty()) << before;
    }
}

TEST(Download, ALockedTargetLeavesNoPartFile) {
    OneFile t;
    // A folder at the target path makes the final replace fail with EISDIR. That error is wrapped
    // in the launcher's message, the attempt is not retried, and the part file is removed.
    t.folder.write("data/f.bin/dentro.txt", "una carpeta ocupa el sitio del archivo");
    const std::string content = "lo descargado";
    auto f = t.site.publish("data/f.bin", content);
    auto placed = t.run(f);
    ASSERT_FALSE(placed);
    ASSERT_TRUE(placed.error().is<LauncherError::TextMessage>());
    EXPECT_EQ(placed.error().display(),
              fmt::format("No se pudo reemplazar data/f.bin ({}). Si QUORVIN está abierto, ciérralo y vuelve a "
                          "intentarlo.",
                          std::error_code(EISDIR, std::system_category()).message()));
    EXPECT_FALSE(fs::exists(t.folder.client / "data/f.bin.part")) << "nothing of the failed task stays behind";
    EXPECT_EQ(t.folder.read("data/f.bin/dentro.txt"), "una carpeta ocupa el sitio del archivo");
    EXPECT_EQ(t.site.hits(f), 1) << "a failed rename is not retried";
    EXPECT_THAT(t.warnings(), IsEmpty());
    EXPECT_EQ(t.counter.files_placed.load(), 0u);
}

TEST(Download, APathThatIsTheClientFolderItselfDoesNothing) {
    // Each of these paths names the client folder itself, in forward, backslash or drive-letter
    // form. Each is refused before any request is sent or any folder is made.
    for (std::string path : {"", "..", "./", "C:", "\\", "../..\\./C:"}) {
        OneFile t;
        auto f = t.site.publish(path, "x");
        auto placed = t.run(f);
        ASSERT_FALSE(placed) << path;
        EXPECT_TRUE(placed.error().is<LauncherError::TextMessage>()) << path;
        EXPECT_EQ(t.site.hits(f), 0) << path;
        EXPECT_FALSE(fs::exists(t.folder.data)) << path << ": no folder may be made";
        EXPECT_THAT(t.warnings(), IsEmpty());
    }
}

TEST(Download, AFolderThatCannotBeMadeEndsTheTaskAtOnce) {
    OneFile t;
    // A file stands where the data folder should be made. Creating the folder fails as IoFailure,
    // the task ends with no request and no retry, and the file keeps its content.
    t.folder.write("data", "un archivo donde iría la carpeta");
    auto f = t.site.publish("data/f.bin", "x");
    auto placed = t.run(f);
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().is<LauncherError::IoFailure>()) << placed.error().display();
    EXPECT_EQ(t.site.hits(f), 0);
    EXPECT_THAT(t.warnings(), IsEmpty());
    EXPECT_EQ(t.folder.read("data"), "un archivo donde iría la carpeta");
}

}  // namespace

namespace {

TEST(Download, NamesAtTheSystemsLimitArePlaced) {
    // "<name>.part" must itself be a name the system takes, or a file whose
    // name is near the limit could never be placed, and every check would
    // plan it again.
    struct Case {
        std::string what;
        std::string name;
    };
    const std::string accents = [] {
        std::string s;
        while (s.size() < 254) s += "ñ";  // two bytes each: a cut could split one
        return s;
    }();
    // 250 + 5 = 255 still fits the limit, while 251 + 5 = 256 does not, so the longer names need a
    // shortened part name. That name must stay valid UTF-8 and must differ from the target.
    const std::vector<Case> cases = {
        {"250 bytes: the suffix still fits", std::string(250, 'a')},
        {"251 bytes: one too many for the suffix", std::string(251, 'b')},
        {"255 bytes, the longest name", std::string(255, 'c')},
        {"255 bytes with the same start", std::string(254, 'c') + "d"},
        {"two-byte characters up to 254 bytes", accents.substr(0, 254)},
    };
    // One fixture serves every case, so all the files land in one data folder, and the final
    // listing sees any part file a case left behind.
    OneFile one;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path part = part_path(fs::path("/c/data") / c.name);
        EXPECT_LE(part.filename().native().size(), std::size_t{NAME_MAX});
        EXPECT_EQ(part.parent_path(), fs::path("/c/data"));
        EXPECT_TRUE(part.filename().native().ends_with(".part"));
        EXPECT_TRUE(utf8::valid(part.filename().native())) << "cut between two characters";
        EXPECT_NE(part.filename(), fs::path(c.name)) << "never the target itself";

        auto f = one.site.publish("data/" + c.name, "contenido de " + c.what);
        auto placed = one.run(f);
        ASSERT_TRUE(placed) << placed.error().display();
        EXPECT_EQ(one.folder.read(f.path), "contenido de " + c.what);
    }
    // Two long names with the same start never share a part file.
    EXPECT_NE(part_path(std::string(255, 'c')), part_path(std::string(254, 'c') + "d"));
    EXPECT_THAT(one.warnings(), IsEmpty());
    // After all the cases, no ".part" file may remain in the data folder.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(one.folder.client / "data")) {
        if (e.path().extension() == ".part") left.push_back(e.path().filename().string());
    }
    EXPECT_THAT(left, IsEmpty());
}

}  // namespace
