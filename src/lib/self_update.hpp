#pragma once
// What the launcher hands the framework's self-update service: an HTTPS
// transport over the launcher's own client (compiled-in roots, full
// host-name checks, its user agent), the async runtime to run on, and the
// running executable. Endpoint, key and mode come from the context.
#include <chrono>

#include "framework/updater.hpp"
#include "http/http.hpp"

namespace quorvin_lib::self_update {

// An HTTPS transport over `client`, with `limits` for a stalled answer.
std::shared_ptr<framework::updater::Transport> transport(http::Client client, http::StreamLimits limits);

// The build's roots and user agent, the shared runtime, /proc/self/exe.
framework::updater::Settings from_build();

}  // namespace quorvin_lib::self_update
