// Whom the launcher's clients trust is a root set *and* a name: a server
// whose certificate the trusted root really signed, but for another name
// than the address asked for, is refused like any untrusted server. The
// manifest request reads as "no connection", and the download client (whole
// bodies and streamed ones) refuses it too. The same certificate under the
// name it does carry is accepted, so the refusal comes from the name alone.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "https_fixture.hpp"
#include "manifest/manifest.hpp"
#include "updater/net.hpp"

namespace {

using quorvin_lib::http::Client;
using quorvin_lib::http::Failure;

constexpr const char* kManifestPath = "/descargas/manifest.json";
constexpr const char* kNoConnection = "No hay conexión con el servidor de QUORVIN (el manifest).";

// An HTTPS server on 127.0.0.1 whose certificate, signed by `ca`, names only
// `names`; it serves a valid manifest.
class NamedServer {
public:
    NamedServer(const test_support::TestCa& ca, const std::vector<std::string>& names)
        : issued_(ca.issue_server(names)), server_(issued_.cert.get(), issued_.key.get()) {
        if (!server_.is_valid()) throw std::runtime_error("TLS server not valid");
        server_.Get(kManifestPath, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"client_version":"1","released_at":"x"})", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind the loopback server");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~NamedServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(port_) + kManifestPath;
    }

private:
    test_support::Issued issued_;
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(TlsHostNames, ACertificateOfTheTrustedRootForAnotherNameIsRefused) {
    test_support::TestCa ca;
    const auto roots = https_fixture::roots_of(ca);
    const Client manifest_client = quorvin_lib::manifest::short_client(roots);
    const Client download_client = quorvin_lib::updater::download_client(roots);

    // Certificates for "localhost" only and for a name of the game's own
    // domain, both asked for as 127.0.0.1.
    for (const auto& names : {std::vector<std::string>{"localhost"},
                              std::vector<std::string>{"descargas.quorvin.example"}}) {
        SCOPED_TRACE("certificate for " + names.front() + ", asked for as 127.0.0.1");
        NamedServer server(ca, names);
        const std::string url = server.url("127.0.0.1");

        auto manifest = quorvin_lib::manifest::fetch_manifest(manifest_client, url);
        ASSERT_FALSE(manifest.has_value()) << "the manifest was read from a server of another name";
        EXPECT_EQ(manifest.error().kind, Failure::connect) << manifest.error().text;
        EXPECT_EQ(quorvin_lib::updater::net_err("el manifest", manifest.error()).display(), kNoConnection);

        auto whole = download_client.get_text(url);
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error().kind, Failure::connect) << whole.error().text;

        bool head_seen = false;
        auto streamed = download_client.stream(url, {[&](const quorvin_lib::http::Head&) { return head_seen = true; },
                                                     [](std::string_view) { return true; }});
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, Failure::connect) << streamed.error().text;
        EXPECT_FALSE(head_seen);
    }

    // The control: the same kind of certificate asked for under its own name.
    NamedServer server(ca, {"localhost"});
    auto manifest = quorvin_lib::manifest::fetch_manifest(manifest_client, server.url("localhost"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().text;
    EXPECT_EQ(manifest->client_version, "1");
}

}  // namespace
