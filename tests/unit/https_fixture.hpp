#pragma once
// An HTTPS loopback server with its own test CA, and the client-side pieces
// that go with it: the CA's root as a RootSet and shortened profiles.
#include <chrono>
#include <span>
#include <string>

#include "http/http.hpp"
#include "test_support/loopback_server.hpp"
#include "test_support/test_ca.hpp"

namespace https_fixture {

inline quorvin_lib::http::RootSet roots_of(const test_support::TestCa& ca) {
    const std::string& pem = ca.root_pem();
    return {std::span(reinterpret_cast<const unsigned char*>(pem.data()), pem.size())};
}

// A profile with the real user agent and time-outs short enough for a test.
inline quorvin_lib::http::Profile quick_profile(std::optional<std::chrono::milliseconds> connect,
                                                std::optional<std::chrono::milliseconds> total) {
    return {connect, total, "QuorvinLauncher/0.3.1"};
}

// Register routes on `server.routes()`, then start().
struct Https {
    test_support::TestCa ca;
    test_support::LoopbackServer server{ca};

    quorvin_lib::http::RootSet roots() const { return roots_of(ca); }

    // A client that trusts this server, built with `profile` (which must build).
    quorvin_lib::http::Client client(quorvin_lib::http::Profile profile = {}) const {
        return *quorvin_lib::http::Client::build(std::move(profile), roots());
    }
};

using Clock = std::chrono::steady_clock;

}  // namespace https_fixture
