/*
 * Decides what a web view may load. App pages are always allowed, and http(s) origins named among
 * the policy's frame sources may load only inside a frame. Every other URL is refused.
 * frame_origins reads the page policy in the order frame-src, child-src, default-src. It takes the
 * first of these that is present and reduces its sources to normalized origins, and decide
 * compares a URL's origin against that list.
 */
#include "framework/navigation.hpp"

#include <algorithm>
#include <cctype>

#include "framework/page_script.hpp"

namespace framework::navigation {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Unlike the trim in the assets code, this one uses std::isspace, so the spaces it strips depend
// on the locale.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Runs of whitespace separate the words, and no empty word is produced.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// "https://host[:port]" of an absolute http(s) URL or host source, lower
// case; empty when it has none (another scheme, a wildcard, user info).
std::string http_origin(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string scheme = lower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") return {};
    std::string_view rest = url.substr(colon + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find_first_of("@*\\") != std::string_view::npos) return {};
    std::string host = lower(authority);
    // The default port is the same origin written shorter.
    auto drop = [&](std::string_view suffix) {
        if (host.size() > suffix.size() && host.ends_with(suffix)) host.resize(host.size() - suffix.size());
    };
    if (scheme == "https") drop(":443");
    else drop(":80");
    return scheme + "://" + host;
}

}  // namespace

bool is_app_page(std::string_view url) {
    std::string prefix = std::string(app_origin) + "/";
    // The '/' is required, so a URL that merely starts with the app origin's text, with more host
    // or port after it, is not an app page.
    return url.size() >= prefix.size() && url.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> frame_origins(std::string_view policy) {
    std::vector<std::string_view> fallbacks[3];  // frame-src, child-src, default-src
    bool present[3] = {false, false, false};
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        auto parts = words(trim(policy.substr(start, end - start)));
        if (!parts.empty()) {
            std::string name = lower(parts.front());
            int slot = name == "frame-src" ? 0 : name == "child-src" ? 1 : name == "default-src" ? 2 : -1;
            // The first occurrence of a directive is the one that counts.
            if (slot >= 0 && !present[slot]) {
                present[slot] = true;
                fallbacks[slot].assign(parts.begin() + 1, parts.end());
            }
        }
        start = end + 1;
    }
    std::vector<std::string> out;
    for (int slot = 0; slot < 3; ++slot) {
        if (!present[slot]) continue;
        for (auto source : fallbacks[slot]) {
            std::string origin = http_origin(source);
            if (!origin.empty() && std::ranges::find(out, origin) == out.end()) out.push_back(std::move(origin));
        }
        break;
    }
    return out;
}

Verdict decide(std::string_view url, const std::vector<std::string>& frame_origins) {
    if (is_app_page(url)) return Verdict::allow;
    std::string origin = http_origin(url);
    if (!origin.empty() && std::ranges::find(frame_origins, origin) != frame_origins.end()) {
        return Verdict::only_in_a_frame;
    }
    return Verdict::refuse;
}

}  // namespace framework::navigation
