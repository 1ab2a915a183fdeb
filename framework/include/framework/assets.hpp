#pragma once
// The embedded web assets: every page, script, stylesheet, font and picture
// of the interface, each one Brotli stream in the executable, keyed by its
// URL path with a leading "/". The table is generated at build time from the
// page build's output; nothing of it is read from disk at run time.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework::assets {

struct Asset {
    std::string_view key;                  // "/index.html", "/assets/main-….js"
    std::span<const unsigned char> brotli;  // one complete stream
};

struct PageHashes {
    std::string_view page;                      // an HTML key
    std::span<const std::string_view> hashes;   // that page's inline-script hashes
};

// Immutable; only references to static data.
struct Table {
    std::span<const Asset> assets;                    // sorted by key (looked up by halves)
    std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every .js asset as served
    std::span<const PageHashes> pages;

    // The decoded bytes of `key` (decoded anew on every call), or nothing.
    std::optional<std::string> get(std::string_view key) const;
    // The script hashes followed by the page's own list.
    std::vector<std::string> csp_hashes(std::string_view page) const;
};

// The content type served for a key, by its extension.
std::string_view content_type(std::string_view key);

// The configured policy with the page's hashes added to "script-src"
// (created with "'self'" first when the policy has none).
std::string page_policy(std::string_view configured, const std::vector<std::string>& hashes);

// A page's inline style block may carry this attribute; each response fills
// in a fresh nonce and the page's policy admits that nonce in "style-src",
// so the block applies and no style injected into the page does.
inline constexpr std::string_view style_nonce_placeholder = "nonce=\"__QUORVIN_STYLE_NONCE__\"";

// Puts `nonce` in every placeholder of `page`; true when there was one.
bool fill_style_nonce(std::string& page, std::string_view nonce);
// `policy` with "'nonce-<nonce>'" added to "style-src" (created with
// "'self'" first when the policy has none).
std::string with_style_nonce(std::string_view policy, std::string_view nonce);
// A fresh nonce for one response: 128 random bits in hexadecimal.
std::string fresh_nonce();

}  // namespace framework::assets
