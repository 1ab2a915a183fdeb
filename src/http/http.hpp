#pragma once
// The launcher's HTTPS client: a thin layer over libcurl (easy handles kept
// per client and reused, so connections stay open between requests) with
// the few things the launcher needs — GET, the status check, a
// whole or streamed body, time-outs, a fixed user agent, and server
// certificates checked only against a root set handed in by the caller.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvin_lib::http {

// What went wrong, as far as the callers need to tell failures apart.
enum class Failure {
    connect,       // name resolution, TCP connect, TLS handshake/certificate, connect time-out
    timeout,       // the whole-request time-out, or a timed-out read/write after connecting
    body,          // the head arrived but the body could not be read or decoded
    status,        // a status from 400 to 599
    head_timeout,  // stream(): no response head within the head limit
    stalled,       // stream(): no next chunk within the chunk limit
    aborted,       // stream(): a callback asked to stop
    other,         // anything else (a bad URL, a failed redirect, …)
};

struct Error {
    Failure kind = Failure::other;
    std::string text;  // the client's own wording, naming the address
};

// PEM bundle of trusted roots. The bytes must outlive every client built with them.
struct RootSet {
    std::span<const unsigned char> pem;
};

// The roots compiled into the executable.
RootSet compiled_roots();

struct Profile {
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;  // start of request to end of body
    std::string user_agent;                                  // empty: no User-Agent header
};

// Waits that stream() watches on its own (libcurl's low-speed limit reacts
// late and not during the handshake).
struct StreamLimits {
    std::chrono::milliseconds head;   // from handing over the request to the end of the head
    std::chrono::milliseconds chunk;  // between two chunks of the body, counted anew each time
};

// The final response head, as far as the callers need it.
struct Head {
    long status = 0;
    std::optional<std::uint64_t> content_length;  // when the server announced one
};

struct StreamCallbacks {
    // Called once the head of an accepted status has arrived; false stops the transfer.
    std::function<bool(const Head& head)> on_head;
    // Called for every chunk of the body; false stops the transfer.
    std::function<bool(std::string_view chunk)> on_chunk;
    // Called once the whole body has arrived; false says the answer is not
    // what was asked for, and the request fails as stopped by the receiver.
    std::function<bool()> on_end = nullptr;
};

// A cheap-to-copy client, safe to use from several threads at once. Copies
// share open connections and TLS sessions; requests made through one client
// share nothing with requests of another client.
class Client {
public:
    // Fails when the profile cannot be applied (for example a user agent with
    // a line break, which would smuggle a header).
    static std::expected<Client, std::string> build(Profile profile, RootSet roots);
    // The client's defaults: no user agent, no time-outs, the given roots.
    static Client defaults(RootSet roots);

    const Profile& profile() const;

    // GET with the status check; the whole body, which must not be longer
    // than `max_body` bytes (a longer one stops at its first extra byte and
    // fails as a body failure). Bodies from outside always get a bound.
    std::expected<std::string, Error> get_text(const std::string& url,
                                               std::size_t max_body = std::numeric_limits<std::size_t>::max()) const;

    // GET with the status check; the body as chunks. A connection that
    // carried a failed request (on_end's refusal included) is closed, never
    // used for another: what is left on it cannot be trusted to be the start
    // of the next answer.
    std::expected<void, Error> stream(const std::string& url, const StreamCallbacks& callbacks,
                                      std::optional<StreamLimits> limits = std::nullopt) const;

private:
    struct Settings;
    explicit Client(std::shared_ptr<const Settings> settings);
    std::shared_ptr<const Settings> settings_;
};

}  // namespace quorvin_lib::http
