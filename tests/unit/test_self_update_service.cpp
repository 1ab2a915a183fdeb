// The self-update service against a loopback HTTPS release server, through
// the launcher's own transport: every failure is a rejection that starts
// nothing and leaves nothing behind; a good release starts the installer
// in passive mode and ends the application with status 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/updater.hpp"
#include "https_fixture.hpp"
#include "minisign_fixture.hpp"
#include "base/build_settings.hpp"
#include "lib/context.hpp"
#include "lib/self_update.hpp"
#include "test_support/recording_handle.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = framework::updater;
using nlohmann::json;
using namespace std::chrono_literals;

// A handle whose exit is observable.
class ExitRecorder : public test_support::RecordingBackend {
public:
    // Records each exit status instead of ending the process, so a test can assert on how the
    // application would have ended and still go on running.
    void exit(int status) override { exits.push_back(status); }
    std::vector<int> exits;
};

// These are the routes for the release document and the installer.
const std::string DOC_PATH = "/descargas/launcher/latest.json";
const std::string INSTALLER_PATH = "/descargas/launcher/instalador.run";
// The trusted comment that the service accepts for this release and platform. Signatures with any
// other comment are expected to be refused with "firmado para otra versión".
const std::string RELEASE_COMMENT = "QuorvinLauncher 0.3.2 linux-x86_64";

// Makes the process's working folder `folder` until the end of the scope.
class WorkingFolder {
public:
    // The current folder is opened as a descriptor before chdir, so the destructor can return with
    // fchdir even if that folder is renamed or removed in the meantime. O_CLOEXEC keeps the
    // descriptor out of any program a child process executes.
    explicit WorkingFolder(const fs::path& folder) : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_EQ(::chdir(folder.c_str()), 0) << folder;
    }
    ~WorkingFolder() {
        EXPECT_EQ(::fchdir(saved_), 0);
        ::close(saved_);
    }
    // Copying is deleted so that two objects can never restore and close the same descriptor.
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    int saved_;
};

struct Release {
    https_fixture::Https https;
    // `key` is the one the service is configured with (see settings()). `other_key` signs
    // installers that must be refused.
    minisign_fixture::KeyPair key{"zeros-2"}, other_key{"zeros-0"};
    test_support::TempDir dir{"quorvin-self-update"};
    fs::path temp_root = dir / "tmp";
    fs::path prefix = dir / "prefijo";
    fs::path executable = prefix / "bin/QuorvinLauncher";
    fs::path record = dir / "registro";
    std::string installer;
    std::shared_ptr<ExitRecorder> backend = std::make_shared<ExitRecorder>();
    framework::AppHandle app{backend};
    // Atomic because server handler threads increment it while the test thread reads it.
    std::atomic<int> installer_requests{0};
    test_support::LoopbackServer plain;  // plain HTTP, for an installer offered over it

    // The installer script prints its arguments one per line into args.part and then renames the
    // file to args. A reader that finds args therefore sees complete content. The script also
    // records its working folder in cwd.
    Release() {
        fs::create_directories(temp_root);
        fs::create_directories(record);
        dir.write("prefijo/bin/QuorvinLauncher", "el launcher de antes");
        // The test installer writes down how it was started.
        installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (record / "args.part").string() + "'\npwd > '" +
                    (record / "cwd").string() + "'\nmv '" + (record / "args.part").string() + "' '" +
                    (record / "args").string() + "'\n";
    }

    // Signed as the release script signs release 0.3.2 for this platform, unless `trusted` says otherwise.
    std::string signature_by(const minisign_fixture::KeyPair& k, const std::string& trusted = RELEASE_COMMENT,
                             bool legacy = false) {
        // Signs the exact installer bytes written to a file. The signature is valid only while the
        // server serves those same bytes. `legacy` is passed to the fixture to choose the kind of
        // signature.
        auto file = dir.write("firmado/instalador.run", installer);
        return minisign_fixture::base64(k.sign(file, legacy, trusted));
    }

    // The document carries an entry for the requested platform and a windows entry. The service
    // must therefore pick its own platform, and a case without linux-x86_64 leaves it nothing to
    // pick.
    json document(const std::string& version, const std::string& signature, const std::string& platform = "linux-x86_64") {
        return {{"version", version},
                {"notes", "Novedades"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms",
                 {{platform, {{"url", https.server.url(INSTALLER_PATH)}, {"signature", signature}}},
                  {"windows-x86_64", {{"url", https.server.url("/descargas/launcher/setup.exe")}, {"signature", "x"}}}}}};
    }

    // The body is made when asked for: the server's address is known only once it runs.
    void serve_document(int status, std::function<std::string()> body) {
        // The body is computed on each request, after the server is running. An empty text sets no
        // content, which is what a 204 answer needs.
        https.server.routes().Get(DOC_PATH, [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            if (auto text = body(); !text.empty()) res.set_content(text, "application/json");
        });
    }
    void serve_document(int status, std::string body) {
        serve_document(status, [body] { return body; });
    }
    // A release document naming this server's installer.
    void serve_release(const std::string& version, const std::string& signature,
                       const std::string& platform = "linux-x86_64") {
        // Captures by value plus `this`, so the document and its installer URL are built only when
        // the route is hit.
        serve_document(200, [=, this] { return document(version, signature, platform).dump(); });
    }
    void serve_installer(std::function<void(httplib::Response&)> answer) {
        // Every installer request is counted before it is answered. Refusal cases use the count to
        // prove that nothing was downloaded.
        https.server.routes().Get(INSTALLER_PATH, [this, answer](const httplib::Request&, httplib::Response& res) {
            ++installer_requests;
            answer(res);
        });
    }
    void serve_installer_whole() {
        serve_installer([this](httplib::Response& res) { res.set_content(installer, "application/octet-stream"); });
    }

    up::Service service(up::Limits limits = {}) { return up::Service(settings(limits)); }

    up::Settings settings(up::Limits limits = {}) {
        // The server is started before the endpoint URL is taken from it, so the URL uses the port
        // it actually listens on.
        https.server.start();
        up::Settings s;
        s.endpoint = https.server.url(DOC_PATH);
        s.pubkey = *up::read_public_key(key.configured());
        s.current_version = "0.3.1";
        s.product = "QuorvinLauncher";
        auto client = https.client(https_fixture::quick_profile(2s, std::nullopt));
        // Short waits keep each failing case quick.
        s.transport = quorvin_lib::self_update::transport(client, {2s, 2s});
        // Each background job runs on its own detached thread. The tests then poll the record
        // folder to see whether an installer ran.
        s.run_async = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
        s.temp_root = temp_root;
        s.executable = executable;
        s.limits = limits;
        return s;
    }

    bool temp_root_empty() const { return fs::is_empty(temp_root); }
    // An existing args.part also counts, so an installer that started but has not finished writing
    // is still detected.
    bool installer_started() const { return fs::exists(record / "args") || fs::exists(record / "args.part"); }
};

// Offered, then downloaded: the rejection's text, or nothing on success.
std::optional<std::string> install(Release& r, up::Service& service, std::vector<json>* events = nullptr) {
    // Asks for an offer. A null offer means nothing newer and is reported as a failure text.
    // Otherwise the offered rid is installed while every channel message is collected. The
    // messages are handed back even when the install fails.
    auto offered = service.check();
    if (!offered) return "check: " + offered.error();
    if (offered->is_null()) return std::string("check: nothing offered");
    std::vector<json> seen;
    auto done = service.download_and_install((*offered)["rid"].get<std::int64_t>(),
                                             [&](const json& m) { seen.push_back(m); }, r.app);
    if (events) *events = seen;
    if (!done) return done.error();
    return std::nullopt;
}

}  // namespace

// None of these answers is an error: each must yield a null offer. A pre-release of 0.3.1 ranks
// below 0.3.1 itself, so it is not newer.
TEST(SelfUpdateService, NothingNewerOffersNothing) {
    struct Case {
        const char* what;
        int status;
        std::function<std::string(Release&)> body;
    };
    const std::vector<Case> cases = {
        {"204 without a body", 204, [](Release&) { return std::string(); }},
        {"the running version", 200, [](Release& r) { return r.document("0.3.1", r.signature_by(r.key)).dump(); }},
        {"an older version", 200, [](Release& r) { return r.document("0.2.9", r.signature_by(r.key)).dump(); }},
        {"a pre-release of the running version", 200,
         [](Release& r) { return r.document("0.3.1-rc.2", r.signature_by(r.key)).dump(); }},
    };
    for (const auto& c : cases) {
        Release r;
        r.serve_document(c.status, c.body(r));
        auto service = r.service();
        auto offered = service.check();
        ASSERT_TRUE(offered) << c.what << ": " << offered.error();
        EXPECT_TRUE(offered->is_null()) << c.what << ": " << offered->dump();
    }
}

TEST(SelfUpdateService, NewerReleaseIsOfferedWithItsHandle) {
    Release r;
    r.serve_release("0.3.2-beta.1", r.signature_by(r.key));
    auto service = r.service();
    auto offered = service.check();
    ASSERT_TRUE(offered) << offered.error();
    // The first offer gets rid 1. The date and body come from the document's pub_date and notes.
    EXPECT_EQ(*offered, json({{"rid", 1},
                              {"currentVersion", "0.3.1"},
                              {"version", "0.3.2-beta.1"},
                              {"date", "2026-12-01T10:00:00Z"},
                              {"body", "Novedades"}}));
    // Rid 7 was never offered, so installing it must fail.
    EXPECT_FALSE(service.download_and_install(7, [](const json&) {}, r.app)) << "an unknown rid is refused";
}

TEST(SelfUpdateService, EveryFailureIsARejectionThatLeavesNothing) {
    struct Case {
        const char* what;
        const char* reason;  // a piece of the rejection's text
        std::function<void(Release&)> serve;
        up::Limits limits;
    };
    // Serves a valid signed 0.3.2 document. Cases that use it put the fault only in the
    // installer's answer.
    auto newer = [](Release& r) { r.serve_release("0.3.2", r.signature_by(r.key)); };
    const std::vector<Case> cases = {
        {"404", "404 Not Found", [](Release& r) { r.serve_document(404, "no está"); }, {}},
        {"500", "500", [](Release& r) { r.serve_document(500, "roto"); }, {}},
        {"a redirect to plain HTTP", "\"http\" not supported",
         [](Release& r) {
             // The transport must refuse to follow a redirect that leaves HTTPS.
             r.https.server.routes().Get(DOC_PATH, [](const httplib::Request&, httplib::Response& res) {
                 res.set_redirect("http://127.0.0.1:9/descargas/launcher/latest.json");
             });
         },
         {}},
        {"a document that does not parse", "no es JSON", [](Release& r) { r.serve_document(200, "{\"version\": \"0.3.2\""); }, {}},
        {"a document repeating a member", "repite un miembro",
         [](Release& r) {
             // A member that appears twice is refused, not resolved to one of its values.
             r.serve_document(200, "{\"version\":\"0.3.2\",\"version\":\"0.3.3\",\"platforms\":{}}");
         },
         {}},
        {"a version that is not semantic", "versión no válida",
         [](Release& r) { r.serve_release("0.3.2.1", r.signature_by(r.key)); }, {}},
        // Counted as it arrives, before the document is read.
        {"a document too large", "el documento de versión es demasiado grande",
         [](Release& r) {
             auto doc = r.document("0.3.2", r.signature_by(r.key));
             // A notes text of 70 × 1024 bytes pushes an otherwise valid document past the
             // service's document bound.
             doc["notes"] = std::string(70 * 1024, 'n');
             r.serve_document(200, doc.dump());
         },
         {}},
        {"a document without end", "el documento de versión es demasiado grande",
         [](Release& r) {
             r.https.server.routes().Get(DOC_PATH, [](const httplib::Request&, httplib::Response& res) {
                 // Ends by itself after 4 MiB, so that a service without the bound is refused too, later.
                 auto sent = std::make_shared<std::size_t>(0);
                 // Sends 16 KiB blocks of an unterminated JSON string, with a byte count kept per
                 // response. The block is static, so it is built only once.
                 res.set_chunked_content_provider("application/json", [sent](std::size_t, httplib::DataSink& sink) {
                     static const std::string block = "{\"notes\":\"" + std::string(16 * 1024, 'n');
                     if (*sent >= 4u * 1024 * 1024) return sink.done(), true;
                     *sent += block.size();
                     return sink.write(block.data(), block.size());
                 });
             });
         },
         {}},
        {"no entry for this platform", "no trae instalador para linux-x86_64",
         [](Release& r) {
             // Only a linux-aarch64 entry and the windows entry exist, so no installer matches
             // this platform.
             r.serve_release("0.3.2", r.signature_by(r.key), "linux-aarch64");
             r.serve_installer_whole();
         },
         {}},
        {"the installer answered with 404", "404",
         [&](Release& r) {
             newer(r);
             r.serve_installer([](httplib::Response& res) { res.status = 404; });
         },
         {}},
        {"an installer cut off", "la descarga se cortó",
         [&](Release& r) {
             newer(r);
             // The announced length is the whole installer. The provider writes half of it and
             // returns false, which drops the connection, so the body ends early.
             r.serve_installer([&r](httplib::Response& res) {
                 res.set_content_provider(r.installer.size(), "application/octet-stream",
                                          [&r](std::size_t, std::size_t, httplib::DataSink& sink) {
                                              sink.write(r.installer.data(), r.installer.size() / 2);
                                              return false;
                                          });
             });
         },
         {}},
        {"an endless installer", "demasiado grande",
         [&](Release& r) {
             newer(r);
             r.serve_installer([](httplib::Response& res) {
                 // The installer stream never ends. The limits cap the installer at 1 MiB, so the
                 // download must stop once it passes that size.
                 res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                     static const std::string block(64 * 1024, 'x');
                     return sink.write(block.data(), block.size());
                 });
             });
         },
         {up::MAX_DOCUMENT, 1024 * 1024}},
        {"an installer announced beyond the bound", "demasiado grande",
         [&](Release& r) {
             // A whole installer served under a 16-byte installer bound. It must be refused as too
             // large, like the endless one.
             newer(r);
             r.serve_installer_whole();
         },
         {up::MAX_DOCUMENT, 16}},
        {"an installer offered over plain HTTP", "el instalador no se sirve por HTTPS",
         [](Release& r) {
             // Signed as a genuine release: only the address is wrong.
             r.plain.routes().Get(INSTALLER_PATH, [&r](const httplib::Request&, httplib::Response& res) {
                 // The plain server counts requests as well.
                 ++r.installer_requests;
                 res.set_content(r.installer, "application/octet-stream");
             });
             r.plain.start();
             auto doc = r.document("0.3.2", r.signature_by(r.key));
             // Only the installer address is changed, to plain HTTP.
             doc["platforms"]["linux-x86_64"]["url"] = r.plain.url(INSTALLER_PATH);
             r.serve_document(200, doc.dump());
         },
         {}},
        {"an installer signed by another key", "otra clave",
         [](Release& r) {
             r.serve_release("0.3.2", r.signature_by(r.other_key));
             r.serve_installer_whole();
         },
         {}},
        {"an installer changed after signing", "no corresponde a la firma",
         [&](Release& r) {
             newer(r);
             r.serve_installer([&r](httplib::Response& res) {
                 // Bytes added after signing, so the content no longer matches the signature.
                 res.set_content(r.installer + "rm -rf ~\n", "application/octet-stream");
             });
         },
         {}},
        {"an installer signed for an older release", "firmado para otra versión",
         [](Release& r) {
             // Whoever can change the document without the key offers an
             // older signed installer as a newer version.
             r.serve_release("0.4.0", r.signature_by(r.key, "QuorvinLauncher 0.3.0 linux-x86_64"));
             r.serve_installer_whole();
         },
         {}},
        {"an installer signed for another platform", "firmado para otra versión",
         [](Release& r) {
             // Same version, other platform. The trusted comment must name this platform exactly,
             // so the service refuses it as signed for another version.
             r.serve_release("0.3.2", r.signature_by(r.key, "QuorvinLauncher 0.3.2 windows-x86_64"));
             r.serve_installer_whole();
         },
         {}},
        {"a signed comment with more after it", "firmado para otra versión",
         [](Release& r) {
             // A suffix after a correct comment is refused too. The comment must match as a whole,
             // not just begin with the expected text.
             r.serve_release("0.3.2", r.signature_by(r.key, RELEASE_COMMENT + " (prueba)"));
             r.serve_installer_whole();
         },
         {}},
        {"a signature that is not base64", "base64",
         [](Release& r) {
             // Not a base64 string, so the signature cannot even be decoded.
             r.serve_release("0.3.2", "%%%");
             r.serve_installer_whole();
         },
         {}},
    };
    // Each rejection must leave the temporary root empty, request no exit, start no installer and
    // leave the old executable untouched.
    for (const auto& c : cases) {
        Release r;
        c.serve(r);
        auto service = r.service(c.limits);
        auto failure = install(r, service);
        ASSERT_TRUE(failure) << c.what << ": succeeded";
        EXPECT_NE(failure->find(c.reason), std::string::npos) << c.what << ": " << *failure;
        EXPECT_TRUE(r.temp_root_empty()) << c.what << ": something was left in the temporary folder";
        EXPECT_TRUE(r.backend->exits.empty()) << c.what;
        // Gives any detached job that wrongly went ahead time to start the installer before the
        // check below.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(r.installer_started()) << c.what;
        EXPECT_EQ(test_support::read_file(r.executable), "el launcher de antes") << c.what;
    }
}

// Nothing listens on the endpoint's port, so check itself must fail. An offer of nothing would not
// pass.
TEST(SelfUpdateService, NoConnectionIsARejection) {
    Release r;
    up::Settings s;
    s.endpoint = "https://127.0.0.1:" + std::to_string(test_support::closed_port()) + DOC_PATH;
    s.pubkey = *up::read_public_key(r.key.configured());
    s.current_version = "0.3.1";
    s.transport = quorvin_lib::self_update::transport(r.https.client(https_fixture::quick_profile(2s, std::nullopt)),
                                                      {2s, 2s});
    up::Service service(std::move(s));
    EXPECT_FALSE(service.check());
}

TEST(SelfUpdateService, APrefixThatIsNotTheUsersOwnIsRefusedBeforeTheDownload) {
    // Someone else's folders stay writable to a privileged user (the tests
    // run as root), so only the owner tells them apart.
    const uid_t stranger = ::geteuid() + 4242;
    struct Case {
        const char* what;
        std::function<void(Release&)> spoil;
    };
    // Each spoil makes the bin folder, the prefix or the executable something the user cannot or
    // does not own, or turns bin into a link.
    const std::vector<Case> cases = {
        {"a read-only bin folder", [](Release& r) { ::chmod((r.prefix / "bin").c_str(), 0555); }},
        {"a bin folder of another user",
         [&](Release& r) { ASSERT_EQ(::chown((r.prefix / "bin").c_str(), stranger, stranger), 0); }},
        {"a prefix of another user", [&](Release& r) { ASSERT_EQ(::chown(r.prefix.c_str(), stranger, stranger), 0); }},
        {"an executable of another user",
         [&](Release& r) { ASSERT_EQ(::chown(r.executable.c_str(), stranger, stranger), 0); }},
        {"a bin folder that is a link",
         [](Release& r) {
             fs::rename(r.prefix / "bin", r.dir / "bin");
             fs::create_directory_symlink(r.dir / "bin", r.prefix / "bin");
         }},
    };
    for (const auto& c : cases) {
        Release r;
        r.serve_release("0.3.2", r.signature_by(r.key));
        r.serve_installer_whole();
        auto service = r.service();
        // The spoil comes after the service is built. The checks must happen when installing, not
        // when the service is set up.
        c.spoil(r);
        auto failure = install(r, service);
        ::chmod((r.prefix / "bin").c_str(), 0755);
        ASSERT_TRUE(failure) << c.what;
        EXPECT_NE(failure->find("no puede escribir"), std::string::npos) << c.what << ": " << *failure;
        // No installer request shows that the refusal came before the download.
        EXPECT_EQ(r.installer_requests.load(), 0) << c.what;
        EXPECT_TRUE(r.temp_root_empty()) << c.what;
        EXPECT_TRUE(r.backend->exits.empty()) << c.what;
    }
}

TEST(SelfUpdateService, AGoodReleaseStartsTheInstallerInPassiveModeAndExitsZero) {
    // Both kinds of signature the fixture can make must be accepted.
    for (bool legacy : {false, true}) {
        Release r;
        r.serve_release("0.3.2", r.signature_by(r.key, RELEASE_COMMENT, legacy));
        r.serve_installer_whole();
        auto service = r.service();
        std::vector<json> events;
        // The launcher's working folder is handed to the installer, which
        // starts the new launcher there.
        auto here = r.dir / "donde";
        fs::create_directories(here);
        std::optional<std::string> failure;
        {
            // The scope ends before the assertions, so the test thread is back in its own folder
            // whatever follows.
            WorkingFolder in(here);
            failure = install(r, service, &events);
        }
        ASSERT_FALSE(failure) << *failure;
        // Exactly one exit, with status 0.
        EXPECT_EQ(r.backend->exits, std::vector<int>{0});

        // The channel saw the announced length, every chunk, the end.
        ASSERT_GE(events.size(), 3u);
        // The first message announces the full installer length and the last one is Finished. The
        // Progress chunks between them must add up to that length.
        EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", r.installer.size()}}}}));
        EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
        std::size_t sum = 0;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i]["event"], "Progress");
            sum += events[i]["data"]["chunkLength"].get<std::size_t>();
        }
        EXPECT_EQ(sum, r.installer.size());

        // Polls for up to about five seconds, because the installer runs on a detached thread.
        for (int i = 0; i < 100 && !fs::exists(r.record / "args"); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(r.record / "args")) << "the installer was not started";
        // Expected arguments: passive mode, the prefix, a wait on this process's id, and
        // self-removal, one per line as the script prints them.
        EXPECT_EQ(test_support::read_file(r.record / "args"),
                  "--passive\n--prefix\n" + r.prefix.string() + "\n--wait\n" + std::to_string(::getpid()) +
                      "\n--remove-self\n");

        // It ran in the launcher's working folder, never in the folder it
        // deletes; the installer itself lies in a private folder of its own
        // below the temporary root.
        std::string cwd = test_support::read_file(r.record / "cwd");
        // pwd ends its output with a newline, which is dropped before comparing.
        cwd.pop_back();
        EXPECT_EQ(fs::path(cwd), here);
        // Exactly one private folder under the temporary root. It carries the service's name
        // prefix, is readable only by its owner (0700), and holds the installer bytes as served.
        std::vector<fs::path> made(fs::directory_iterator(r.temp_root), fs::directory_iterator{});
        ASSERT_EQ(made.size(), 1u);
        EXPECT_TRUE(made[0].filename().string().starts_with("quorvin-update-"));
        struct stat st {};
        ASSERT_EQ(::stat(made[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(test_support::read_file(made[0] / "quorvin-installer"), r.installer);
    }
}

TEST(SelfUpdateService, SettingsComeOnlyFromTheOneConfigurationEntry) {
    struct NoTransport : up::Transport {
        std::expected<void, std::string> get(const std::string&, const up::Receiver&) override {
            return std::unexpected(std::string("unused"));
        }
    };
    // Only parsing is under test here. The transport refuses every request and jobs are dropped.
    up::Settings base;
    base.transport = std::make_shared<NoTransport>();
    base.run_async = [](std::function<void()>) {};

    // The build's own entry.
    const framework::Context context = quorvin_lib::run_context::inner(framework::assets::Table{});
    // The updater entry of the build's own configuration, used as the valid starting point.
    const json built = context.config.plugins.at("updater");
    auto settings = up::settings_from_config(built, base);
    ASSERT_TRUE(settings) << settings.error();
    // The endpoint is the manifest URL with everything from its last slash replaced. For example,
    // "a/b/m.json" becomes "a/b/launcher/latest.json".
    EXPECT_EQ(settings->endpoint, std::string(quorvin_lib::MANIFEST_URL).replace(
                                      std::string(quorvin_lib::MANIFEST_URL).rfind('/'), std::string::npos,
                                      "/launcher/latest.json"));

    struct Case {
        const char* what;
        std::function<void(json&)> change;
    };
    // Each case changes one member of the valid entry, and every changed entry must be refused.
    const std::vector<Case> cases = {
        {"an insecure-transport switch", [](json& c) { c["dangerousInsecureTransportProtocol"] = false; }},
        {"a switch accepting bad certificates", [](json& c) { c["dangerousAcceptInvalidCerts"] = true; }},
        {"installer arguments", [](json& c) { c["windows"]["installerArgs"] = json::array(); }},
        {"two endpoints", [](json& c) { c["endpoints"].push_back(c["endpoints"][0]); }},
        {"no endpoint", [](json& c) { c["endpoints"] = json::array(); }},
        {"a plain-HTTP endpoint", [](json& c) { c["endpoints"][0] = "http://descargas.quorvin.example/x.json"; }},
        {"another install mode", [](json& c) { c["windows"]["installMode"] = "quiet"; }},
        {"no install mode", [](json& c) { c.erase("windows"); }},
        {"a key that is no key", [](json& c) { c["pubkey"] = "aGVsbG8="; }},
    };
    for (const auto& c : cases) {
        json changed = built;
        c.change(changed);
        EXPECT_FALSE(up::settings_from_config(changed, base)) << c.what;
    }
    up::Settings bare;
    // Even a valid entry is refused when the base settings have no transport.
    EXPECT_FALSE(up::settings_from_config(built, bare)) << "no transport";
}

TEST(SelfUpdateService, TheInstallerStartsInAFolderThatExists) {
    test_support::TempDir dir{"quorvin-working-folder"};
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "here");
    // Saves HOME, then sets it or unsets it for a null value. The destructor puts back the saved
    // value or unsets HOME again.
    struct Variable {
        std::optional<std::string> old;
        Variable(const char* value) {
            if (const char* o = std::getenv("HOME")) old = o;
            if (value) ::setenv("HOME", value, 1);
            else ::unsetenv("HOME");
        }
        ~Variable() {
            if (old) ::setenv("HOME", old->c_str(), 1);
            else ::unsetenv("HOME");
        }
    };
    Variable home((dir / "home").c_str());
    {
        WorkingFolder in(dir / "here");
        // While the current folder exists, the installer starts there.
        EXPECT_EQ(up::installer_working_folder(), dir / "here");
        // The launcher's own folder removed under it: the home folder.
        fs::remove(dir / "here");
        // Once the current folder is removed, the home folder is used.
        EXPECT_EQ(up::installer_working_folder(), dir / "home");
        Variable no_home(nullptr);
        // With neither folder available, the root folder is used. no_home is destroyed before
        // `in`, so HOME comes back first and then the saved folder.
        EXPECT_EQ(up::installer_working_folder(), fs::path("/"));
    }
}

// The release script signs "QuorvinLauncher <version> linux-x86_64" with the
// name the package registers: the service takes that name, and the version
// it compares with, from the package it is registered with, whatever its
// base settings held.
TEST(SelfUpdateService, TheProductAndVersionAreThoseOfThePackageItIsRegisteredWith) {
    const framework::PackageInfo package = quorvin_lib::run_context::inner(framework::assets::Table{}).package;
    Release r;
    r.serve_release("0.3.2", r.signature_by(r.key));
    r.serve_installer_whole();
    // The base product and version are deliberately wrong. With version 0.3.2, the release would
    // not count as newer. With the other product name, the signed comment would not match. Jobs
    // run inline, so the handler's work is done when it returns.
    up::Settings base = r.settings();
    base.product = "OtroLauncher";
    base.current_version = "0.3.2";
    base.run_async = [](std::function<void()> job) { job(); };
    framework::Builder builder;
    up::register_plugin(builder, base);
    const auto& plugin = builder.parts().plugins.at("updater");
    const json config = {{"endpoints", {r.https.server.url(DOC_PATH)}},
                         {"pubkey", r.key.configured()},
                         {"windows", {{"installMode", "passive"}}}};
    ASSERT_TRUE(plugin.setup(r.app, config, package));

    // A page call, answered (or kept open) by the time the handler returns.
    auto page_call = [&](const std::string& command, json args) {
        // The answer goes into a shared optional. The responder runs each task inline and reports
        // true, so the answer is set by the time the handler returns, or stays empty if the call
        // is kept open.
        auto answer = std::make_shared<std::optional<framework::Answer>>();
        framework::Responder responder(
            command, [answer](framework::Answer a) { *answer = std::move(a); },
            [](std::function<void()> task) { return task(), true; });
        EXPECT_TRUE(plugin.handler(framework::Call{command, std::move(args), "main", "main", {}, {}, r.app, responder}));
        return answer;
    };
    auto offered = page_call("plugin:updater|check", json::object());
    ASSERT_TRUE(*offered && (*offered)->ok) << (*offered ? (*offered)->value.dump() : "no answer");
    // An object and not null: the comparison used the package's version, not the base's 0.3.2.
    ASSERT_TRUE((*offered)->value.is_object()) << "0.3.2 is newer than the package's 0.3.1";
    EXPECT_EQ((*offered)->value["currentVersion"], "0.3.1");

    auto installed = page_call("plugin:updater|download_and_install",
                               {{"rid", (*offered)->value["rid"]}, {"onEvent", "__CHANNEL__:1"}});
    // No answer means the call was kept open while the application exits. An answer here is a
    // refusal, and its value is printed.
    EXPECT_FALSE(*installed) << "refused: " << (*installed)->value.dump();
    EXPECT_EQ(r.backend->exits, std::vector<int>{0});
    for (int i = 0; i < 100 && !fs::exists(r.record / "args"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(r.record / "args")) << "the installer was not started";
}

// A page reloaded during a download asks again. The second call is refused
// with a text while the first one downloads, and so is one after the first
// has started its installer (the launcher is ending then): one installer is
// fetched and started in the prefix, never two that remove each other's
// files.
TEST(SelfUpdateService, ASecondInstallIsRefusedWhileOneRunsAndAfterItStartedTheInstaller) {
    Release r;
    r.serve_release("0.3.2", r.signature_by(r.key));
    std::mutex m;
    std::condition_variable moved;
    bool let_go = false;
    // Holds each installer request under the lock until the test lets it go. A second request
    // releases itself, so a second download that went ahead cannot hang the test. Each arrival
    // wakes the waiting test thread.
    r.serve_installer([&](httplib::Response& res) {
        std::unique_lock lock(m);
        // Held until the test lets it go, or a second download comes.
        if (r.installer_requests > 1) let_go = true;
        moved.notify_all();
        moved.wait(lock, [&] { return let_go; });
        res.set_content(r.installer, "application/octet-stream");
    });
    up::Settings settings = r.settings();
    // Patient: the first download stays held as long as the test needs.
    settings.transport = quorvin_lib::self_update::transport(
        r.https.client(https_fixture::quick_profile(60s, std::nullopt)), {60s, 60s});
    up::Service service(std::move(settings));
    auto offered = service.check();
    ASSERT_TRUE(offered && offered->is_object());
    const auto rid = (*offered)["rid"].get<std::int64_t>();
    auto install_again = [&] { return service.download_and_install(rid, [](const json&) {}, r.app); };

    std::optional<std::expected<void, std::string>> first;
    // If an ASSERT returns early, the destructor releases the handler and joins the thread, so no
    // thread is left using this test's locals.
    struct Downloading {
        std::thread thread;
        std::function<void()> let_go;
        ~Downloading() {
            let_go();
            if (thread.joinable()) thread.join();
        }
    } downloading{std::thread([&] { first = install_again(); }), [&] {
                      std::lock_guard lock(m);
                      let_go = true;
                      moved.notify_all();
                  }};
    {
        std::unique_lock lock(m);
        // Waits until the first download has reached the server, so the next call really happens
        // during it.
        ASSERT_TRUE(moved.wait_for(lock, 60s, [&] { return r.installer_requests > 0; })) << "the first never downloaded";
    }
    // Called during the download. Then the first download is released, finishes, and the call
    // after it is made.
    const auto during = install_again();
    downloading.let_go();
    downloading.thread.join();
    const auto after = install_again();

    ASSERT_TRUE(first && *first) << (first ? first->error() : "no answer");
    for (const auto& [when, second] : {std::pair{"during the download", &during}, std::pair{"after it", &after}}) {
        ASSERT_FALSE(*second) << when << ": a second install went ahead";
        EXPECT_EQ(second->error(), "ya se está instalando una actualización") << when;
    }
    // One installer fetched, one exit and one private folder show that only the first install went
    // through.
    EXPECT_EQ(r.installer_requests.load(), 1);
    EXPECT_EQ(r.backend->exits, std::vector<int>{0});
    const std::vector<fs::path> made(fs::directory_iterator(r.temp_root), fs::directory_iterator{});
    EXPECT_EQ(made.size(), 1u) << "installers started";
}
