#pragma once
// Where a launcher web view may go. Its top frame never leaves the app
// origin: a dropped link, a script's location change, a form sent elsewhere
// would otherwise replace the page (and, the window being frameless, leave
// the player without a title bar). Frames are the page's own business under
// its policy; only origins the policy lets it frame get past the first
// check, and the top frame is held to the app origin again when the answer
// comes (the engine cannot tell frames from the top frame before that).
#include <string>
#include <string_view>
#include <vector>

namespace framework::navigation {

enum class Verdict {
    allow,           // a page of the app origin
    only_in_a_frame, // an origin the page may frame: allowed there, refused as the top frame
    refuse,
};

// True for "quorvin://localhost/…" (the app origin's pages), nothing else.
bool is_app_page(std::string_view url);

// The origins ("https://host[:port]") that the policy's frame sources name
// (frame-src, else child-src, else default-src). Scheme-only sources and
// wildcards name no origin and are left out: such a frame is not loaded.
std::vector<std::string> frame_origins(std::string_view policy);

// The verdict on a navigation to `url` in a web view whose pages may frame
// `frame_origins`.
Verdict decide(std::string_view url, const std::vector<std::string>& frame_origins);

}  // namespace framework::navigation
