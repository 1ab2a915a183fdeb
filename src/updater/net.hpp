#pragma once
// The download profile and the player-readable texts of failed requests.
#include <string_view>

#include "error/error.hpp"
#include "http/http.hpp"

namespace quorvin_lib::updater {

// Turns a failed request for `target` ("el manifest", or a file's manifest
// path) into the error the page shows.
LauncherError net_err(std::string_view target, http::Error error);

// The game files' profile: connect time-out 15 s, no whole-request time-out.
http::Profile download_profile();
http::Client download_client(http::RootSet roots);
http::Client download_client();

}  // namespace quorvin_lib::updater
