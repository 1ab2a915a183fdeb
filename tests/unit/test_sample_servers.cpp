// The sample site that scripts/run serves must read as a real news page:
// the launcher's own reader finds its items, world status and player count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>
#include <sstream>
#include <string>

#include "https_fixture.hpp"
#include "news/news.hpp"
#include "test_support/temp_dir.hpp"

namespace {

// Reads the sample news page from the source tree as raw bytes and returns it with every
// placeholder filled in, so the news reader sees what the running server would send. If the file
// is missing, EXPECT_TRUE records a failure but the test carries on with an empty page, and the
// count assertion fails instead of the test crashing.
std::string sample_page() {
    std::ifstream in(std::string(QUORVIN_SOURCE_DIR) + "/tools/sample_servers/novedades.html", std::ios::binary);
    EXPECT_TRUE(in);
    std::ostringstream all;
    all << in.rdbuf();
    std::string page = all.str();
    // The server writes its own origin into the links.
    for (auto at = page.find("{{ORIGIN}}"); at != std::string::npos; at = page.find("{{ORIGIN}}")) {
        // The placeholder is ten characters long, so the replace swaps exactly that text. Each
        // search starts again from the front, and the loop still ends because the inserted origin
        // holds no placeholder.
        page.replace(at, 10, "https://127.0.0.1:23456");
    }
    return page;
}

}  // namespace

TEST(SampleSite, NewsPageReadsWithEveryItemTitledAndDated) {
    auto portada = quorvin_lib::news::parse(sample_page());
    // The sample page must yield exactly five items. Each one needs a title, a machine date, a
    // display date, a summary, and a link into the news page of the substituted origin.
    ASSERT_EQ(portada.noticias.size(), 5u);
    for (const auto& n : portada.noticias) {
        EXPECT_FALSE(n.titulo.empty());
        EXPECT_FALSE(n.fecha.empty()) << n.titulo;
        EXPECT_FALSE(n.fecha_txt.empty()) << n.titulo;
        EXPECT_FALSE(n.resumen.empty()) << n.titulo;
        EXPECT_TRUE(n.url.starts_with("https://127.0.0.1:23456/novedades#")) << n.url;
    }
    // The first two items are checked by exact value. This pins the order in which the reader
    // returns items, as well as the text it extracts.
    EXPECT_EQ(portada.noticias[0].titulo, "El faro vuelve a encenderse");
    EXPECT_EQ(portada.noticias[0].fecha, "2025-06-12T18:00:00+02:00");
    EXPECT_EQ(portada.noticias[0].fecha_txt, "12 de junio de 2025");
    EXPECT_EQ(portada.noticias[1].titulo, "Parche 0.9: mareas & tormentas");
}

TEST(SampleSite, WorldIsUpWithPlayers) {
    auto portada = quorvin_lib::news::parse(sample_page());
    // Both values are optionals. Comparing with engaged optionals fails the test when the reader
    // finds nothing, not only when it finds a wrong value.
    EXPECT_EQ(portada.en_linea, std::optional<bool>(true));
    EXPECT_EQ(portada.jugadores, std::optional<std::uint32_t>(1287));
}

// The launcher's release address of the sample servers: 204 unless a
// release is given, and that release only until its installer was fetched.
namespace {

// Runs the sample server program as a child process for the life of one test. Its certificate is
// issued by the test CA and written into a temporary folder, and the destructor ends and reaps the
// child.
struct SampleServers {
    test_support::TestCa ca;
    test_support::TempDir dir{"quorvin-sample-servers"};
    // The child is told to listen on this port. get() retries until the child has bound it.
    int port = test_support::closed_port();
    pid_t pid = -1;

    explicit SampleServers(const std::vector<std::string>& extra) {
        auto issued = ca.issue_server();
        dir.write("server.pem", issued.cert_pem);
        dir.write("server-key.pem", issued.key_pem);
        // Fixed arguments point the server at the test certificate, the test key and the sample
        // content in the source tree. The caller's extra arguments come last.
        std::vector<std::string> args = {QUORVIN_SAMPLE_SERVERS, "--port", std::to_string(port), "--cert",
                                         (dir / "server.pem").string(), "--key", (dir / "server-key.pem").string(),
                                         "--content", std::string(QUORVIN_SOURCE_DIR) + "/tools/sample_servers",
                                         "--pak-mib", "1", "--rate", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        // In the child, argv is built from the strings' own buffers and ends with the null pointer
        // that execv requires. Standard output goes to /dev/null. If execv returns, _exit(127)
        // ends the child without running the parent's test code or its exit handlers.
        pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            int out = ::open("/dev/null", O_WRONLY);
            ::dup2(out, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // SIGTERM followed by waitpid ends the server and collects its status, so no child outlives
    // the test or is left as a zombie.
    ~SampleServers() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    // Status and body of a GET, once the servers listen.
    std::pair<long, std::string> get(const std::string& path) {
        // The client trusts only the roots of the test CA. The dereference assumes the client was
        // built.
        auto client = *quorvin_lib::http::Client::build({std::chrono::seconds(2), std::chrono::seconds(10), ""},
                                                        https_fixture::roots_of(ca));
        std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
        // Tries up to 100 times, 50 ms apart (about five seconds), because the child may not be
        // listening yet. Any answer the client reports as a status failure comes back as 404 with
        // an empty body. If every try fails, the result is status 0.
        for (int i = 0; i < 100; ++i) {
            long status = 0;
            std::string body;
            // The head callback records the status and the body callback appends each chunk. Both
            // return true so the transfer continues to the end.
            quorvin_lib::http::StreamCallbacks cb{[&](const quorvin_lib::http::Head& h) {
                                                      status = h.status;
                                                      return true;
                                                  },
                                                  [&](std::string_view c) {
                                                      body.append(c);
                                                      return true;
                                                  }};
            auto done = client.stream(url, cb);
            if (done) return {status, body};
            if (done.error().kind == quorvin_lib::http::Failure::status) return {404, ""};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {0, ""};
    }
};

}  // namespace

// When no release is given, the release document answers 204.
TEST(SampleServers, NoNewerLauncherByDefault) {
    SampleServers servers({});
    EXPECT_EQ(servers.get("/descargas/launcher/latest.json").first, 204);
}

// An unknown file under the release folder answers 404 and does not withdraw the offer. Fetching
// the 200000-byte installer does withdraw it, so the last request for the document answers 204.
TEST(SampleServers, AGivenReleaseIsOfferedUntilItsInstallerWasFetched) {
    test_support::TempDir release{"quorvin-sample-release"};
    release.write("latest.json", R"({"version":"0.3.2"})");
    release.write("instalador.run", std::string(200'000, 'i'));
    SampleServers servers({"--release", release.path().string()});
    const std::pair<long, std::string> offered{200, R"({"version":"0.3.2"})"};
    EXPECT_EQ(servers.get("/descargas/launcher/latest.json"), offered);
    EXPECT_EQ(servers.get("/descargas/launcher/otro.run").first, 404);
    EXPECT_EQ(servers.get("/descargas/launcher/latest.json").first, 200);
    EXPECT_EQ(servers.get("/descargas/launcher/instalador.run").second.size(), 200'000u);
    EXPECT_EQ(servers.get("/descargas/launcher/latest.json").first, 204);
}
