// The HTTPS client against real loopback servers: profiles, trusted roots,
// the manifest request's address, and streamed bodies with their limits.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "https_fixture.hpp"
#include "manifest/manifest.hpp"
#include "test_support/temp_dir.hpp"
#include "updater/net.hpp"

namespace {

using namespace std::chrono_literals;
using https_fixture::Clock;
using https_fixture::Https;
using https_fixture::quick_profile;
using quorvin_lib::http::Client;
using quorvin_lib::http::Failure;
using quorvin_lib::http::Profile;
using quorvin_lib::http::StreamCallbacks;
using quorvin_lib::http::StreamLimits;

// Both production profiles must carry exactly this agent, and it is compared with what the test
// server echoes back.
constexpr const char* kUserAgent = "QuorvinLauncher/0.3.1";

// Echoes the request's User-Agent header, or "(none)", after `delay`.
void serve_user_agent(Https& h, std::chrono::milliseconds delay = 0ms) {
    h.server.routes().Get("/ua", [&h, delay](const httplib::Request& req, httplib::Response& res) {
        // Holding the reply lets a caller show that a client with shorter time-outs would fail, so
        // a success proves that no such time-out was applied.
        if (delay > 0ms) h.server.pause(delay);
        auto n = req.get_header_value_count("User-Agent");
        std::string seen = n == 0 ? "(none)" : req.get_header_value("User-Agent");
        // A header sent n times is reported with its count, so a test expecting the bare agent
        // string also proves it was sent once.
        if (n > 1) seen += " (sent " + std::to_string(n) + " times)";
        res.set_content(seen, "text/plain");
    });
}

// ---------------------------------------------------------------- connections

// Requests through one client and its copies go out on connections kept from
// earlier requests: as many connections as requests ran at once, not one per
// request.
TEST(HttpConnections, KeptAndReusedAcrossRequestsAndThreads) {
    Https h;
    std::mutex mutex;
    std::set<int> ports;  // one client port per connection the server accepted
    // Raised so the server does not close a kept connection during the test's 220 requests, which
    // would make reuse look like fresh connections.
    h.server.routes().set_keep_alive_max_count(1000);
    h.server.routes().Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(mutex);
        // Each accepted connection has its own client port, so the set's size counts connections.
        ports.insert(req.remote_port);
        res.set_content("contenido", "text/plain");
    });
    h.server.start();
    const Client client = h.client();
    const std::string url = h.server.url("/f");

    // Twenty requests in a row on one client must all share a single connection, giving exactly
    // one port.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(client.get_text(url).value_or("fallo"), "contenido") << i;
    EXPECT_EQ(ports.size(), 1u);

    // Cleared so the threaded phase counts only its own connections.
    ports.clear();
    std::atomic<int> answered{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        // Each worker captures its own copy of the client by value; the test expects the copies to
        // draw on the same kept connections.
        workers.emplace_back([&answered, url, copy = client] {
            for (int i = 0; i < 25; ++i) answered += copy.get_text(url).value_or("fallo") == "contenido";
        });
    }
    for (auto& w : workers) w.join();
    // 8 workers times 25 requests each gives 200 answers.
    EXPECT_EQ(answered, 200);
    EXPECT_GE(ports.size(), 1u);
    // At most one connection per worker running at once; a count near 200 would mean connections
    // were not kept between requests.
    EXPECT_LE(ports.size(), 8u);
}

// ---------------------------------------------------------------- profiles

TEST(HttpProfiles, ProductionValuesAndTheyBuild) {
    using std::chrono::milliseconds;
    auto short_p = quorvin_lib::manifest::short_profile();
    EXPECT_EQ(short_p.connect_timeout, milliseconds(10'000));
    EXPECT_EQ(short_p.total_timeout, milliseconds(30'000));
    EXPECT_EQ(short_p.user_agent, kUserAgent);

    auto download_p = quorvin_lib::updater::download_profile();
    EXPECT_EQ(download_p.connect_timeout, milliseconds(15'000));
    // Downloads have a connect time-out but no total deadline, so a long transfer is not cut off
    // by elapsed time alone.
    EXPECT_EQ(download_p.total_timeout, std::nullopt);
    EXPECT_EQ(download_p.user_agent, kUserAgent);

    // The real clients carry these profiles, not the fallback defaults.
    for (const Client& c : {quorvin_lib::manifest::short_client(), quorvin_lib::updater::download_client()}) {
        EXPECT_EQ(c.profile().user_agent, kUserAgent);
        EXPECT_TRUE(c.profile().connect_timeout.has_value());
    }
    // Checks values that only the production profiles set, so a client built on the fallback
    // defaults would fail here.
    EXPECT_EQ(quorvin_lib::manifest::short_client().profile().total_timeout, milliseconds(30'000));
    EXPECT_EQ(quorvin_lib::updater::download_client().profile().connect_timeout, milliseconds(15'000));
}

TEST(HttpProfiles, UserAgentReachesTheServerOnce) {
    Https h;
    serve_user_agent(h);
    h.server.start();
    // Built with the test server's roots so the production profiles can reach it over HTTPS.
    for (const Client& c : {quorvin_lib::manifest::short_client(h.roots()), quorvin_lib::updater::download_client(h.roots())}) {
        auto got = c.get_text(h.server.url("/ua"));
        ASSERT_TRUE(got) << got.error().text;
        // Equality with the bare agent also rules out a repeated header, since serve_user_agent
        // appends a count in that case.
        EXPECT_EQ(*got, kUserAgent);
    }
}

TEST(HttpProfiles, ProfileThatCannotBeBuiltFallsBackToDefaults) {
    Https h;
    serve_user_agent(h, 800ms);  // longer than both of the bad profile's time-outs
    h.server.start();

    // A CR, LF or NUL in the agent could break the header line and add headers to the request, so
    // each must make build fail; the length argument keeps the NUL in the string.
    for (const std::string& bad : {std::string("QuorvinLauncher/0.3.1\r\nX-Smuggled: 1"), std::string("a\nb"), std::string("a\rb"),
                            std::string("a\0b", 3)}) {
        EXPECT_FALSE(Client::build(Profile{std::nullopt, std::nullopt, bad}, h.roots()));
    }
    // libcurl would take a zero time-out for none at all.
    for (auto limit : {0ms, -1ms}) {
        // Each limit is tried as the connect time-out and as the total time-out in turn.
        EXPECT_FALSE(Client::build(Profile{limit, std::nullopt, kUserAgent}, h.roots()));
        EXPECT_FALSE(Client::build(Profile{std::nullopt, limit, kUserAgent}, h.roots()));
    }

    // The profile cannot be built, so client_or_default falls back to a client with an empty agent
    // and no time-outs.
    auto client = quorvin_lib::manifest::client_or_default(
        Profile{100ms, 200ms, "QuorvinLauncher/0.3.1\r\nX-Smuggled: 1"}, h.roots());
    EXPECT_EQ(client.profile().user_agent, "");
    EXPECT_EQ(client.profile().connect_timeout, std::nullopt);
    EXPECT_EQ(client.profile().total_timeout, std::nullopt);
    // The server waits 800 ms, past both refused time-outs, so success shows they were not
    // applied; "(none)" shows that an empty agent sends no User-Agent header.
    auto got = client.get_text(h.server.url("/ua"));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "(none)");
}

// ------------------------------------------------------- manifest request

TEST(ManifestRequest, AsksWithTheCurrentSeconds) {
    Https h;
    std::string query_t;
    std::size_t params = 0;
    h.server.routes().Get("/descargas/manifest.json", [&](const httplib::Request& req, httplib::Response& res) {
        // The query is captured inside the handler so the test can inspect what the client
        // appended.
        query_t = req.get_param_value("t");
        params = req.params.size();
        res.set_content(R"({"client_version":"2.4.0","released_at":"2024-05-01"})", "text/html");
    });
    h.server.start();

    auto seconds_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // The seconds read before and after the call bracket the t value, since the request is made
    // between them.
    auto before = seconds_now();
    auto got = quorvin_lib::manifest::fetch_manifest(h.client(quick_profile(5s, 10s)), h.server.url("/descargas/manifest.json"));
    auto after = seconds_now();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->client_version, "2.4.0");  // read whatever the content type
    // The only query parameter is t.
    EXPECT_EQ(params, 1u);
    ASSERT_FALSE(query_t.empty());
    // Digits only: no sign, fraction or exponent.
    ASSERT_EQ(query_t.find_first_not_of("0123456789"), std::string::npos) << query_t;
    auto t = std::stoll(query_t);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);

    // A clock set before 1970 asks for t=0.
    EXPECT_EQ(quorvin_lib::manifest::manifest_request_url("https://h/descargas/manifest.json", -86400),
              "https://h/descargas/manifest.json?t=0");
}

// ------------------------------------------------------------------ roots

std::string subject_hash_name(const std::string& pem) {
    // Builds the file name that OpenSSL's hashed-directory lookup searches for, so the planted
    // folder is read like a system store.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    char name[32];
    // %08lx pads the subject-name hash to eight hex digits; the .0 suffix names the first
    // certificate with that hash.
    std::snprintf(name, sizeof name, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr));
    X509_free(cert);
    return name;
}

// This libcurl write callback drops the body; returning size * count reports every byte as taken,
// while a smaller value would abort the transfer.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

bool write_file(const char* path, const std::string& text) {
    FILE* f = std::fopen(path, "w");
    if (!f) return false;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    // Both the write and the close must succeed; an error in a buffered write may only show when
    // the file is closed.
    return std::fclose(f) == 0 && ok;
}

// Makes this process's mounts its own, for any user: a user namespace of its
// own (this user as its root) with a mount namespace in it. Where the system
// allows no user namespaces, root may still make a bare mount namespace.
bool private_mount_namespace() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Makes new user and mount namespaces at once; the mappings below make the caller root inside
    // them.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
        // An unprivileged process must deny setgroups before it may write gid_map; each map line
        // maps id 0 inside to the caller's own id outside, for one id.
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return false;
        }
    } else if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Makes every mount private, recursively, so the bind mount below does not spread to the
    // parent namespace.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The test CA is planted in the system's certificate folder and bundle (in a
// private mount namespace of a child process, so the machine never sees it;
// a user namespace makes that possible for any user, not only root)
// and in OpenSSL's environment variables. A libcurl handle left at its
// defaults then trusts the test server; the launcher's client must not.
TEST(HttpsRoots, NothingButTheGivenRootsIsTrusted) {
    if (!std::filesystem::is_directory("/etc/ssl/certs")) GTEST_SKIP() << "no system certificate folder";
    Https h;
    h.server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hola", "text/plain"); });
    h.server.start();
    test_support::TempDir store("quorvin-store");
    // The root is planted under its hashed name for directory lookup and as a bundle file,
    // covering both ways a default store may be read.
    store.write(subject_hash_name(h.ca.root_pem()), h.ca.root_pem());
    store.write("ca-certificates.crt", h.ca.root_pem());
    const std::string url = h.server.url("/");

    // The exit code carries the child's outcome, since gtest assertions in a forked child never
    // reach the parent's report; 0 means every client refused the server.
    enum Outcome { kRefused = 0, kNoNamespace = 10, kControlNotTrusted = 11, kTrusted = 12, kOtherFailure = 13 };
    // The namespace changes and setenv run only in the child, so the test process and the machine
    // keep their own store.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!private_mount_namespace() ||
            mount(store.path().c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
            // _exit rather than exit, so the forked child runs none of the atexit handlers it
            // inherited from the test process.
            _exit(kNoNamespace);
        }
        setenv("SSL_CERT_DIR", store.path().c_str(), 1);
        setenv("SSL_CERT_FILE", (store / "ca-certificates.crt").c_str(), 1);

        // Control case: a handle at libcurl's defaults must trust the planted root, or refusals
        // below would prove nothing.
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
        CURLcode control = curl_easy_perform(easy);
        curl_easy_cleanup(easy);
        if (control != CURLE_OK) _exit(kControlNotTrusted);

        // Neither the compiled-in roots nor a different test CA may trust the server, and each
        // refusal must read as a connect failure.
        for (auto roots : {quorvin_lib::http::compiled_roots(), https_fixture::roots_of(test_support::TestCa("Other"))}) {
            auto got = Client::defaults(roots).get_text(url);
            if (got) _exit(kTrusted);
            if (got.error().kind != Failure::connect) _exit(kOtherFailure);
        }
        _exit(kRefused);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    switch (WEXITSTATUS(status)) {
        case kRefused: break;
        // GTEST_SKIP and FAIL return from the test, so no case falls through to the next.
        case kNoNamespace: GTEST_SKIP() << "cannot make a private mount namespace here";
        case kControlNotTrusted: FAIL() << "the planted root was not picked up by libcurl's defaults";
        case kTrusted: FAIL() << "the client trusted a root from the system's store";
        case kOtherFailure: FAIL() << "an untrusted server did not read as a connection failure";
        default: FAIL() << "child ended with " << WEXITSTATUS(status);
    }
}

// ----------------------------------------------------------------- stream

// Records what the callbacks saw; can refuse the head or the n-th chunk.
struct Recorder {
    int heads = 0;
    long status = 0;
    // Set if any chunk callback ran before a head callback.
    bool chunk_before_head = false;
    std::vector<std::string> chunks;
    // The head callback returns this; false asks the stream to stop before any body arrives.
    bool accept_head = true;
    std::optional<std::size_t> refuse_chunk;  // 0-based

    StreamCallbacks callbacks() {
        return {[this](const quorvin_lib::http::Head& h) {
                    ++heads;
                    status = h.status;
                    return accept_head;
                },
                [this](std::string_view c) {
                    if (heads == 0) chunk_before_head = true;
                    chunks.emplace_back(c);
                    // Returns false only on the refused chunk: with refuse_chunk 0 it stops when
                    // chunks.size() reaches 1.
                    return !(refuse_chunk && chunks.size() == *refuse_chunk + 1);
                }};
    }
    std::string body() const {
        std::string all;
        for (const auto& c : chunks) all += c;
        return all;
    }
};

// Piece i of a body made of numbered, distinguishable pieces.
std::string piece(std::size_t i, std::size_t size = 997) {
    // The bracketed index makes a misplaced piece visible; the padding letters shift with i, so
    // piece(0) reads "[0]" then 'd', since (0 + 3) % 26 = 3.
    std::string p = "[" + std::to_string(i) + "]";
    while (p.size() < size) p.push_back(static_cast<char>('a' + (i + p.size()) % 26));
    return p;
}

class Stream : public ::testing::Test {
protected:
    auto run(const std::string& path, Recorder& rec, std::optional<StreamLimits> limits = std::nullopt) {
        // A connect time-out of 5 s and no total time-out, so only the stream limits can end a
        // slow transfer.
        return h.client(quick_profile(5s, std::nullopt)).stream(h.server.url(path), rec.callbacks(), limits);
    }
    Https h;
};

TEST_F(Stream, ChunksArriveInOrderAndWhole) {
    std::string expected;
    for (std::size_t i = 0; i < 300; ++i) expected += piece(i);
    h.server.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            // Each piece is 997 bytes, so offset / 997 is the index of the next one; at offset 300
            // * 997 the body is done.
            std::size_t i = offset / 997;
            if (i == 300) {
                sink.done();
                return true;
            }
            auto p = piece(i);
            return sink.write(p.data(), p.size());
        });
    });
    // The same bytes sent with a Content-Length instead of chunked encoding.
    h.server.routes().Get("/with-length", [&expected](const httplib::Request&, httplib::Response& res) {
        res.set_content(expected, "application/octet-stream");
    });
    h.server.start();

    for (const char* path : {"/chunked", "/with-length"}) {
        SCOPED_TRACE(path);
        Recorder rec;
        auto done = run(path, rec);
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(rec.heads, 1);
        EXPECT_EQ(rec.status, 200);
        EXPECT_FALSE(rec.chunk_before_head);
        // More than one chunk shows the body is handed over as it arrives, not in one call.
        EXPECT_GT(rec.chunks.size(), 1u);
        for (const auto& c : rec.chunks) EXPECT_FALSE(c.empty());
        // EXPECT_TRUE on == keeps a failure from printing two bodies of some 300 KB.
        EXPECT_TRUE(rec.body() == expected) << "got " << rec.body().size() << " bytes of " << expected.size();
    }
}

TEST_F(Stream, OnHeadSeesTheFinalStatus) {
    struct Case {
        const char* path;
        int status;
        // The status the head callback must report, which differs from status only when a redirect
        // is followed.
        long seen;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/ok", 200, 200, "cuerpo"},
        {"/created", 201, 201, "nuevo"},
        {"/non-authoritative", 203, 203, "copia"},
        {"/no-content", 204, 204, ""},
        {"/empty", 200, 200, ""},
        {"/multiple-choices", 300, 300, "elige"},  // no Location: the final answer
        {"/moved", 302, 200, "cuerpo"},            // followed to /ok
    };
    for (const auto& c : cases) {
        h.server.routes().Get(c.path, [&c, this](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            // The 302 points at /ok, so the client follows it and the head reports 200 with /ok's
            // body.
            if (c.status == 302) res.set_header("Location", h.server.url("/ok"));
            // Empty-body cases set no content at all.
            if (!c.body.empty() || c.status == 302) res.set_content(c.status == 302 ? "moved" : c.body, "text/plain");
        });
    }
    h.server.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Recorder rec;
        auto done = run(c.path, rec);
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(rec.heads, 1);
        EXPECT_EQ(rec.status, c.seen);
        EXPECT_EQ(rec.body(), c.body);
        // An empty body must not produce an empty chunk call.
        if (c.body.empty()) {
            EXPECT_TRUE(rec.chunks.empty());
        }
    }
}

TEST_F(Stream, RedirectNeverLeavesHttps) {
    test_support::LoopbackServer plain;
    plain.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("claro", "text/plain"); });
    plain.start();
    h.server.routes().Get("/to-plain", [&plain](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.url("/ok"));
    });
    h.server.start();

    Recorder rec;
    auto done = run("/to-plain", rec);
    // A redirect from HTTPS to plain HTTP must fail as Failure::other, with no request reaching
    // the plain server and no head reported.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Failure::other) << done.error().text;
    EXPECT_EQ(plain.requests.load(), 0);
    EXPECT_EQ(rec.heads, 0);

    // A request that began on plain HTTP may be redirected within it.
    test_support::LoopbackServer plain_first;
    plain_first.routes().Get("/moved", [&plain](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.url("/ok"));
    });
    plain_first.start();
    Recorder followed;
    // A request begun on plain HTTP is followed to another plain HTTP address and succeeds.
    done = h.client().stream(plain_first.url("/moved"), followed.callbacks());
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(followed.body(), "claro");
}

TEST_F(Stream, ErrorStatusIsRefusedBeforeAnyCallback) {
    struct Case {
        const char* path;
        int status;
        bool cut_off;  // announces a body and closes before its first byte
    };
    const std::vector<Case> cases = {
        {"/bad-request", 400, false}, {"/missing", 404, false}, {"/teapot", 418, false},
        {"/broken", 500, false},      {"/last", 599, false},    {"/missing-cut-off", 404, true},
        {"/broken-cut-off", 500, true},
    };
    for (const auto& c : cases) {
        h.server.routes().Get(c.path, [&c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            if (c.cut_off) {
                // Announces 500 bytes, but the provider writes none, so the connection closes
                // before the first byte.
                res.set_content_provider(500, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
            } else {
                // A 100 000-byte error body, none of which may reach the chunk callback.
                res.set_content(std::string(100'000, 'e'), "text/plain");
            }
        });
    }
    h.server.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Recorder rec;
        auto done = run(c.path, rec);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, Failure::status) << done.error().text;
        EXPECT_NE(done.error().text.find(std::to_string(c.status)), std::string::npos) << done.error().text;
        // The error text must name both the status and the full URL.
        EXPECT_NE(done.error().text.find(h.server.url(c.path)), std::string::npos) << done.error().text;
        // No head callback, even though a head with an error status did arrive.
        EXPECT_EQ(rec.heads, 0);
        EXPECT_TRUE(rec.chunks.empty());
    }
}

TEST_F(Stream, CallbackThatSaysStopAborts) {
    h.server.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        // A 4 MiB body arrives in many chunks, so stopping after the first really cuts the
        // transfer short.
        res.set_content(std::string(4 << 20, 'q'), "application/octet-stream");
    });
    h.server.start();

    Recorder refuse_head;
    refuse_head.accept_head = false;
    auto done = run("/big", refuse_head);
    ASSERT_FALSE(done);
    // Refusing the head ends the stream as aborted, with no chunk delivered.
    EXPECT_EQ(done.error().kind, Failure::aborted) << done.error().text;
    EXPECT_EQ(refuse_head.heads, 1);
    EXPECT_TRUE(refuse_head.chunks.empty());

    Recorder refuse_chunk;
    refuse_chunk.refuse_chunk = 0;
    done = run("/big", refuse_chunk);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Failure::aborted) << done.error().text;
    // Exactly one chunk recorded shows that no callback runs after a refusal.
    EXPECT_EQ(refuse_chunk.chunks.size(), 1u);
}

// The limits are checked from libcurl's progress callback, which runs about
// once a second while nothing arrives; on a loaded machine later still. The
// other limit of each case and the server's hold lie past the margin.

TEST_F(Stream, NoHeadWithinTheHeadLimit) {
    h.server.routes().Get("/silent-handler", [this](const httplib::Request&, httplib::Response& res) {
        // The handler holds past the whole margin, so only the head limit can end the wait.
        h.server.pause(2 * test_support::kTimeOutMargin);
        res.set_content("tarde", "text/plain");
    });
    h.server.start();
    test_support::SilentServer silent;  // TCP accepted, TLS handshake never answered

    // The head limit is 1 s and the chunk limit is twice the margin, so the head limit must fire
    // first.
    const StreamLimits limits{1s, 2 * test_support::kTimeOutMargin};
    // One server never replies to the request, and the other accepts TCP but never finishes the
    // TLS handshake.
    for (const std::string& url : {h.server.url("/silent-handler"), silent.url("/x")}) {
        SCOPED_TRACE(url);
        Recorder rec;
        auto started = Clock::now();
        // No connect time-out: the head limit alone must end the wait.
        auto done = h.client(quick_profile(std::nullopt, std::nullopt)).stream(url, rec.callbacks(), limits);
        auto took = Clock::now() - started;
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, Failure::head_timeout) << done.error().text;
        EXPECT_GE(took, limits.head);
        // The time taken must be at least the head limit and below the margin that also bounds the
        // server's hold.
        EXPECT_LT(took, test_support::kTimeOutMargin);
        EXPECT_EQ(rec.heads, 0);
    }
}

TEST_F(Stream, BodyThatStopsIsStalled) {
    // Sends `first` bytes of a 100 000-byte body, then nothing more.
    auto stops_after = [this](std::size_t first) {
        return [this, first](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100'000, "application/octet-stream", [this, first](size_t offset, size_t, httplib::DataSink& sink) {
                // Writes the bytes still missing up to first in one call; with first 1000 at
                // offset 0, that is 1000 'x' bytes.
                if (offset < first) return sink.write(std::string(first - offset, 'x').data(), first - offset);
                h.server.pause(2 * test_support::kTimeOutMargin);
                // After the pause, returning false ends the response short of the 100 000 bytes it
                // announced.
                return false;
            });
        };
    };
    h.server.routes().Get("/stops-midway", stops_after(1000));
    h.server.routes().Get("/head-only", stops_after(0));
    h.server.start();

    // The chunk limit is 1 s and the head limit is twice the margin, so only a stall can end these
    // streams.
    const StreamLimits limits{2 * test_support::kTimeOutMargin, 1s};
    for (const char* path : {"/stops-midway", "/head-only"}) {
        SCOPED_TRACE(path);
        Recorder rec;
        auto started = Clock::now();
        auto done = run(path, rec, limits);
        auto took = Clock::now() - started;
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, Failure::stalled) << done.error().text;
        EXPECT_GE(took, limits.chunk);
        EXPECT_LT(took, test_support::kTimeOutMargin);
        // The head came, so the caller was told before the wait began.
        EXPECT_EQ(rec.heads, 1);
        EXPECT_EQ(rec.status, 200);
        // /head-only sent no body bytes; /stops-midway sent exactly 1000.
        EXPECT_EQ(rec.body().size(), std::string_view(path) == "/head-only" ? 0u : 1000u);
    }
}

TEST_F(Stream, SlowButSteadyBodyIsNotCutShort) {
    // Eight pieces 300 ms apart: longer in all than either limit.
    h.server.routes().Get("/steady", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
            std::size_t i = offset / 997;
            if (i == 8) {
                sink.done();
                return true;
            }
            // The first piece goes at once, and each of the other seven waits 300 ms, some 2.1 s
            // in all; if the pause returns false, the provider stops.
            if (i > 0 && !h.server.pause(300ms)) return false;
            auto p = piece(i);
            return sink.write(p.data(), p.size());
        });
    });
    h.server.start();
    std::string expected;
    for (std::size_t i = 0; i < 8; ++i) expected += piece(i);

    Recorder rec;
    auto started = Clock::now();
    // Both limits are 1 s, each shorter than the whole transfer but longer than any single 300 ms
    // gap.
    auto done = run("/steady", rec, StreamLimits{1s, 1s});
    ASSERT_TRUE(done) << done.error().text;
    // Taking over 2 s shows that neither 1 s limit bounded the total time.
    EXPECT_GT(Clock::now() - started, 2s);
    EXPECT_EQ(rec.body(), expected);
}

}  // namespace
