// net_err on real failures of the manifest request: every row of the mapping
// is reached through fetch_manifest against a loopback server, never by
// building an http::Error by hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "https_fixture.hpp"
#include "manifest/manifest.hpp"
#include "updater/net.hpp"

namespace {

using namespace std::chrono_literals;
using https_fixture::Clock;
using https_fixture::quick_profile;
using quorvin_lib::LauncherError;
using quorvin_lib::http::Client;
using quorvin_lib::manifest::fetch_manifest;
using quorvin_lib::updater::net_err;

// These three texts are what net_err gives for connection, time-out and unreadable-body failures.
// Each ends with the target in parentheses, and TargetIsPlacedUnchanged shows that a target
// holding "ñ" and "{}" comes out exactly as written.
constexpr const char* kNoConnection = "No hay conexión con el servidor de QUORVIN (el manifest).";
constexpr const char* kTooLate = "El servidor de QUORVIN no respondió a tiempo (el manifest).";
constexpr const char* kUnexpected = "Respuesta inesperada del servidor (el manifest).";

// The manifest route on the loopback server; url() and the redirect's last hop both end in it.
const std::string kManifestPath = "/descargas/manifest.json";

// The manifest request's failure as the page would see it.
LauncherError manifest_error(const Client& client, const std::string& url) {
    // The result tests true on success and holds error() otherwise. A success means the setup did
    // not produce the failure the case meant to, so it is recorded as a test failure, and the
    // placeholder text makes the caller's text check fail as well.
    auto got = fetch_manifest(client, url);
    if (got) {
        ADD_FAILURE() << "the manifest request to " << url << " succeeded";
        return LauncherError::text("(succeeded)");
    }
    // The failure is moved into net_err, which turns it into the page's LauncherError with "el
    // manifest" as the target.
    return net_err("el manifest", std::move(got.error()));
}

// Checks the variant as well as the text, because a RequestFailure could display the same words;
// on a mismatch the displayed text is printed.
void expect_text(const LauncherError& e, const std::string& text) {
    EXPECT_TRUE(e.is<LauncherError::TextMessage>()) << e.display();
    EXPECT_EQ(e.display(), text);
}

// A server whose answer under `kManifestPath` is set by each test.
class ManifestServer : public ::testing::Test {
protected:
    // The lambda owns a copy of `answer`, so it outlives the parameter. This also starts the
    // server, and tests that need another route register it before calling serve.
    void serve(std::function<void(httplib::Response&)> answer) {
        https.server.routes().Get(kManifestPath, [answer](const httplib::Request&, httplib::Response& res) { answer(res); });
        https.server.start();
    }
    std::string url() const { return https.server.url(kManifestPath); }

    // Serves the routes and builds the clients whose profiles the tests pass to manifest_error.
    https_fixture::Https https;
};

// Refused connections, rejected certificate chains and handshakes that never finish all display
// kNoConnection, and each within kTimeOutMargin.
TEST_F(ManifestServer, ConnectionFailuresReadAsNoConnection) {
    // A second CA: a client given only its roots rejects the loopback server's certificate.
    test_support::TestCa other_ca("Somebody Else's Root");
    // Used below as the server whose handshake never completes.
    test_support::SilentServer silent;
    // The next hop of a redirect sets up a connection of its own.
    https.server.routes().Get("/otra-parte", [&](const httplib::Request&, httplib::Response& res) {
        // The first hop succeeds; the failure comes only when the client connects to `silent` for
        // the next hop.
        res.set_redirect(silent.url(kManifestPath));
    });
    // A readable manifest, so if a case did connect, manifest_error would see a success and report
    // it instead of another error.
    serve([](httplib::Response& res) { res.set_content(R"({"client_version":"1","released_at":"x"})", "application/json"); });

    struct Case {
        const char* name;
        Client client;
        std::string url;
    };
    // quick_profile takes the connect time-out first (std::nullopt for none) and the whole-request
    // limit second, as the case comments show. The first two cases use a port with nothing
    // listening and a chain of untrusted roots.
    const std::vector<Case> cases = {
        {"connection refused", https.client(), "https://127.0.0.1:" + std::to_string(test_support::closed_port()) + kManifestPath},
        {"certificate from another CA", *Client::build({}, https_fixture::roots_of(other_ca)), url()},
        {"certificate not under the compiled-in roots", *Client::build({}, quorvin_lib::http::compiled_roots()), url()},
        // The whole-request limit lies past the margin: only the connect
        // time-out can end these within it.
        {"handshake never completes, connect time-out", https.client(quick_profile(400ms, 2 * test_support::kTimeOutMargin)),
         silent.url(kManifestPath)},
        {"a redirect to a server whose handshake never completes, connect time-out",
         https.client(quick_profile(400ms, 2 * test_support::kTimeOutMargin)), https.server.url("/otra-parte")},
        // Still setting up the connection when the whole-request limit hits.
        {"handshake never completes, whole-request time-out", https.client(quick_profile(std::nullopt, 400ms)),
         silent.url(kManifestPath)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = Clock::now();
        expect_text(manifest_error(c.client, c.url), kNoConnection);
        // A right text reached only after some longer limit still fails here, because the time is
        // bounded too.
        EXPECT_LT(Clock::now() - started, test_support::kTimeOutMargin);
    }
}

TEST_F(ManifestServer, NoHeadWithinTheWholeRequestTimeOutReadsAsTooLate) {
    serve([this](httplib::Response& res) {
        // The answer is held for twice the margin, longer than the test may last, so only a client
        // limit can end the request.
        https.server.pause(2 * test_support::kTimeOutMargin);
        res.set_content("{}", "application/json");
    });
    auto started = Clock::now();
    // The whole-request limit counts the handshake too: 5 s, which a loaded
    // machine's handshake still meets, so that the limit falls in the wait.
    expect_text(manifest_error(https.client(quick_profile(2 * test_support::kTimeOutMargin, 5s)), url()), kTooLate);
    auto took = Clock::now() - started;
    // For at least 5 s and under kTimeOutMargin to hold together, the margin must exceed 5 s.
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, test_support::kTimeOutMargin);
}

TEST_F(ManifestServer, TimeOutDuringTheBodyStaysATimeOut) {
    serve([this](httplib::Response& res) {
        // Announces 100 bytes. The first call sends the 18 bytes of `{"client_version":`, and the
        // next call stalls past the client's limit before ending the body.
        res.set_content_provider(100, "application/json", [this](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(R"({"client_version":)", 18);
            https.server.pause(2 * test_support::kTimeOutMargin);
            return false;
        });
    });
    auto started = Clock::now();
    // As above: a whole-request limit the handshake meets, the connect limit past the margin.
    expect_text(manifest_error(https.client(quick_profile(2 * test_support::kTimeOutMargin, 5s)), url()), kTooLate);
    // Part of the body arrived, yet a time-out still reads as kTooLate and not as kUnexpected.
    EXPECT_LT(Clock::now() - started, test_support::kTimeOutMargin);
}

// Truncated bodies and well-formed JSON that fetch_manifest rejects all display kUnexpected.
TEST_F(ManifestServer, UnreadableBodiesReadAsUnexpected) {
    // Each path answers one kind of unreadable manifest.
    struct Case {
        const char* path;
        std::function<void(httplib::Response&)> answer;
    };
    auto text = [](std::string body) {
        return [body](httplib::Response& res) { res.set_content(body, "application/json"); };
    };
    const std::vector<Case> cases = {
        {"/announces-more-than-it-sends",
         [](httplib::Response& res) {
             res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
                 // Sends 22 of the announced 1000 bytes before ending: 1000 − 22 = 978 missing.
                 sink.write(R"({"client_version":"1",)", 22);
                 return false;  // closes the connection 978 bytes short
             });
         }},
        {"/chunked-closes-before-the-end",
         [](httplib::Response& res) {
             res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
                 // The first call sends 22 bytes and the second ends the stream, so the
                 // terminating chunk never comes.
                 if (offset > 0) return false;
                 return sink.write(R"({"client_version":"1",)", 22);
             });
         }},
        {"/not-json", text("<html><body>Mantenimiento</body></html>")},
        {"/empty", text("")},
        {"/null", text("null")},
        {"/not-a-manifest", text(R"({"files":[]})")},
        {"/wrong-type", text(R"({"client_version":1,"released_at":"2024-01-01"})")},
        {"/array-too-short", text(R"(["1"])")},
    };
    for (const auto& c : cases) {
        // Every route is registered before the single start below.
        https.server.routes().Get(c.path, [&c](const httplib::Request&, httplib::Response& res) { c.answer(res); });
    }
    https.server.start();
    // A 5 s connect limit and a 10 s whole-request limit are generous here, so the body alone
    // decides the error.
    auto client = https.client(quick_profile(5s, 10s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect_text(manifest_error(client, https.server.url(c.path)), kUnexpected);
    }
}

// Refused statuses are not mapped to one of the three texts: net_err keeps a RequestFailure whose
// display is the client's own error text, which names the status and the full URL.
TEST_F(ManifestServer, RefusedStatusIsTheClientsOwnTextNamingStatusAndAddress) {
    struct Case {
        const char* path;
        int status;
        std::function<void(httplib::Response&)> body;
    };
    const std::vector<Case> cases = {
        {"/missing", 404, [](httplib::Response& res) { res.set_content("no existe", "text/plain"); }},
        {"/broken", 500, [](httplib::Response& res) { res.set_content("{\"error\":true}", "application/json"); }},
        {"/unavailable", 503, [](httplib::Response&) {}},
        // The status decides before any body is read, even one that never comes.
        {"/broken-and-cut-off", 500,
         [](httplib::Response& res) {
             // Writes nothing and ends: the status must win over the missing body.
             res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
         }},
    };
    for (const auto& c : cases) {
        https.server.routes().Get(c.path, [&c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            c.body(res);
        });
    }
    https.server.start();
    auto client = https.client(quick_profile(5s, 10s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = fetch_manifest(client, https.server.url(c.path));
        ASSERT_FALSE(got);
        // The text is copied first because the error is moved into net_err on the next line.
        const std::string own_text = got.error().text;
        auto e = net_err("el manifest", std::move(got.error()));
        ASSERT_TRUE(e.is<LauncherError::RequestFailure>()) << e.display();
        EXPECT_EQ(e.as<LauncherError::RequestFailure>().error.kind, quorvin_lib::http::Failure::status);
        EXPECT_EQ(e.display(), own_text);
        EXPECT_NE(e.display().find(std::to_string(c.status)), std::string::npos) << e.display();
        EXPECT_NE(e.display().find(https.server.url(c.path)), std::string::npos) << e.display();
    }
}

// These addresses fail before any connection is made, so no server is started.
TEST(NetErr, RequestThatCannotBeMadeIsARequestFailure) {
    test_support::TestCa ca;
    auto client = *Client::build({}, https_fixture::roots_of(ca));
    // An address with no scheme, a scheme other than https, and an IPv6 host with no closing
    // bracket.
    for (const char* url : {"not an address", "ftp://127.0.0.1/descargas/manifest.json", "https://[::1/x"}) {
        SCOPED_TRACE(url);
        auto got = fetch_manifest(client, url);
        ASSERT_FALSE(got);
        auto e = net_err("el manifest", std::move(got.error()));
        // These stay RequestFailure with a non-empty text instead of being read as kNoConnection.
        EXPECT_TRUE(e.is<LauncherError::RequestFailure>()) << e.display();
        EXPECT_FALSE(e.display().empty());
    }
}

TEST(NetErr, TargetIsPlacedUnchanged) {
    test_support::TestCa ca;
    auto client = *Client::build({}, https_fixture::roots_of(ca));
    // A direct get_text to a closed port yields the same connection failure that fetch_manifest
    // would.
    auto got = client.get_text("https://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/descargas/bin/a.dll");
    ASSERT_FALSE(got);
    EXPECT_EQ(net_err("bin/año {}.dll", std::move(got.error())).display(),
              "No hay conexión con el servidor de QUORVIN (bin/año {}.dll).");
}

}  // namespace
