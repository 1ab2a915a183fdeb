// The short client profile and the manifest request.
#include <chrono>

#include "base/build_settings.hpp"
#include "manifest/manifest.hpp"

namespace quorvin_lib::manifest {

http::Profile short_profile() {
    using std::chrono::seconds;
    return http::Profile{seconds(10), seconds(30), std::string(USER_AGENT)};
}

http::Client client_or_default(http::Profile profile, http::RootSet roots) {
    auto built = http::Client::build(std::move(profile), roots);
    // A profile that cannot be applied is not the player's problem: the
    // request still goes out, with the client's defaults.
    if (!built) return http::Client::defaults(roots);
    return *built;
}

http::Client short_client(http::RootSet roots) { return client_or_default(short_profile(), roots); }
http::Client short_client() { return short_client(http::compiled_roots()); }

std::string manifest_request_url(std::string_view manifest_url, std::int64_t unix_seconds) {
    return std::string(manifest_url) + "?t=" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
}

std::expected<ClientManifest, http::Error> fetch_manifest(const http::Client& client, std::string_view manifest_url) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto url = manifest_request_url(manifest_url, now.count());
    auto body = client.get_text(url, MANIFEST_MAX_BYTES);
    // A body that breaks off after the head already reads as a body failure
    // (a time-out keeps its own kind): see the client's classification.
    if (!body) return std::unexpected(std::move(body.error()));
    auto m = read_manifest(*body);
    if (!m) return std::unexpected(http::Error{http::Failure::body, "error decoding the response body of " + url + ": " + m.error().message});
    // What the plan carries is the compact form, which a short body in array
    // form can outgrow: held to the same bound, so the plan always fits.
    if (auto n = compact_length(*m); n > MANIFEST_MAX_BYTES) {
        return std::unexpected(http::Error{http::Failure::body, "the manifest of " + url + " is " + std::to_string(n) +
                                                                    " bytes written compactly, more than " +
                                                                    std::to_string(MANIFEST_MAX_BYTES)});
    }
    return std::move(*m);
}

std::expected<ClientManifest, http::Error> fetch_manifest() {
    return fetch_manifest(short_client(), MANIFEST_URL);
}

}  // namespace quorvin_lib::manifest
