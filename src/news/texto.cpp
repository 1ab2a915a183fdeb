// Cleaning a fragment of the news page into the one-line text the page shows.
#include <array>
#include <utility>

#include "news/news.hpp"
#include "news/pattern.hpp"

namespace quorvin_lib::news {

namespace {

// A '<', at least one character other than '>' (line breaks included), the
// first '>'. "<>" and a '<' with no '>' after it are text.
constexpr std::string_view TAG = "<[^>]+>";

// Only these six, in this order: "&amp;" goes first, so a text the site
// escaped twice is decoded twice where the inner escape is one of the others.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> ENTITIES{{
    {"&amp;", "&"},
    {"&quot;", "\""},
    {"&#039;", "'"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&nbsp;", " "},  // an ordinary space, so it collapses with its neighbours
}};

std::string without_tags(std::string_view text) {
    // Short fragments: compiling for JIT costs more than it saves.
    Pattern tag{TAG, false};
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    std::string_view tagged = through_last(text, ">");
    while (auto m = tag.find(tagged, at)) {
        out.append(text.substr(at, m->begin() - at));
        at = m->end();
    }
    out.append(text.substr(at));
    return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
        out.append(text.substr(at, hit - at));
        out.append(to);
        at = hit + from.size();
    }
    out.append(text.substr(at));
    return out;
}

// The characters with the Unicode White_Space property.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `s[i]` and its length; `s` is valid UTF-8.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    char32_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    if (lead < 0xE0) return {((lead & 0x1F) << 6) | (byte(1) & 0x3F), 2};
    if (lead < 0xF0) return {((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
    return {((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F), 4};
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;  // white space seen since the last word
    for (std::size_t i = 0; i < text.size();) {
        auto [c, length] = decode(text, i);
        if (white_space(c)) {
            gap = !out.empty();
        } else {
            if (gap) out += ' ';
            gap = false;
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace

std::string texto(std::string_view raw) {
    std::string repaired;
    std::string text = without_tags(valid_utf8(raw, repaired));
    for (auto [from, to] : ENTITIES) text = replace_all(text, from, to);
    return collapse_white_space(text);
}

}  // namespace quorvin_lib::news
