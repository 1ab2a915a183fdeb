/*
 * Serves the embedded assets, which are stored as Brotli streams, and shapes the
 * Content-Security-Policy text sent with HTML pages. Table::get binary-searches the sorted table
 * and decompresses the whole stream on each call. content_type picks a MIME type from the key's
 * extension. page_policy and with_style_nonce both go through add_sources, which splits a policy
 * on ';' and extends the first directive with the wanted name. A caller fills the page's style
 * placeholders with a fresh_nonce value, and it adds that nonce to style-src only when
 * fill_style_nonce reports that a placeholder was replaced.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>

namespace framework::assets {

namespace {

// The whole stream, or nothing when it is not one complete valid stream.
std::optional<std::string> decode(std::span<const unsigned char> stream) {
    // The decoder is owned by a unique_ptr whose deleter is BrotliDecoderDestroyInstance, so every
    // return path frees it. The null allocator arguments select Brotli's default allocator.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    std::string out;
    // One 64 KiB output buffer is reused on each round. While the decoder reports that it needs
    // more output, the loop runs again, so a stream larger than the buffer decodes over several
    // rounds.
    std::array<std::uint8_t, 64 * 1024> chunk{};
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    for (;;) {
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        // next_in and available_in carry over between rounds. All input is given on the first
        // call, so later calls only continue through the same bytes.
        BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                                   &available_out, &next_out, nullptr);
        // Only the bytes produced in this round are appended: the buffer size minus the space left
        // unused. With 65536 bytes of space and 65000 left, 536 bytes are appended. This happens
        // before the switch, so the output of the final successful round is kept.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the datum is not one stream.
                if (available_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input was given
            // Any output appended before the error is discarded along with the result.
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

// Only the characters of text are lowered, so a suffix written in upper case never matches. ".PNG"
// matches ".png", but ".png" never matches ".PNG".
bool ends_with(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(text.end() - static_cast<std::ptrdiff_t>(suffix.size()), text.end(), suffix.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Only these five ASCII characters count as space. Vertical tab and locale-dependent characters do
// not, unlike std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Returns a view into the caller's buffer, so that buffer must outlive the result.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A directive's name: its first word, compared without regard to case.
bool names(std::string_view directive, std::string_view name) {
    // The word ends at the first space, so "script-src 'self'" yields "script-src". Only the
    // directive's side is lowered, so name must be lower case: "Script-Src" matches "script-src".
    std::size_t end = 0;
    while (end < directive.size() && !is_space(directive[end])) ++end;
    std::string_view word = directive.substr(0, end);
    return word.size() == name.size() && std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

std::optional<std::string> Table::get(std::string_view key) const {
    // The generator writes the assets sorted by key.
    auto it = std::lower_bound(assets.begin(), assets.end(), key,
                               [](const Asset& asset, std::string_view k) { return asset.key < k; });
    // lower_bound returns the first asset whose key is not less than key. The equality check turns
    // a neighbouring key into a miss. The search depends on the table being sorted by the same <
    // on keys.
    if (it == assets.end() || it->key != key) return std::nullopt;
    // A stream that does not decode is a broken build; the request then gets
    // nothing, like an unknown key, instead of a truncated file.
    return decode(it->brotli);
}

std::vector<std::string> Table::csp_hashes(std::string_view page) const {
    // The global script hashes come first. Then come the hashes of every pages entry whose page
    // equals page exactly. Several entries for one page all contribute, and duplicates are kept.
    std::vector<std::string> out(script_hashes.begin(), script_hashes.end());
    for (const auto& entry : pages) {
        if (entry.page == page) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
    }
    return out;
}

std::string_view content_type(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},         {".htm", "text/html"},         {".js", "text/javascript"},
        {".mjs", "text/javascript"},    {".css", "text/css"},          {".json", "application/json"},
        {".map", "application/json"},   {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},         {".webp", "image/webp"},
        {".avif", "image/avif"},        {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
        {".woff", "font/woff"},         {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
        {".otf", "font/otf"},           {".txt", "text/plain"},        {".wasm", "application/wasm"},
        {".mp3", "audio/mpeg"},         {".ogg", "audio/ogg"},         {".wav", "audio/wav"},
        {".mp4", "video/mp4"},          {".webm", "video/webm"},
    };
    // The extension is what follows the last dot of the last path segment.
    std::string_view name = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
    // Example: "img/Logo.PNG" gives the name "Logo.PNG" and the extension ".PNG". That extension
    // matches ".png" and returns "image/png". A dot that appears only in a directory name, as in
    // "a.b/c", is not seen, because name starts after the last '/'.
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view extension = name.substr(dot);
        for (const auto& [suffix, type] : types) {
            // The size check turns ends_with into a whole, case-insensitive equality of the
            // extension and the table entry.
            if (extension.size() == suffix.size() && ends_with(extension, suffix)) return type;
        }
    }
    // Used both for keys with no dot in their last segment and for extensions the table lacks.
    return "application/octet-stream";
}

namespace {

// `configured` with `sources` added to the first directive called `name`,
// or with that directive appended, "'self'" first, when there is none.
std::string add_sources(std::string_view configured, std::string_view name, const std::vector<std::string>& sources) {
    // Each directive is trimmed, and the directives are joined again with "; ". Empty segments
    // from doubled or trailing ';' therefore disappear. Example: "default-src 'self';; script-src
    // 'self' " with the one source H becomes "default-src 'self'; script-src 'self' H".
    std::vector<std::string> directives;
    bool found = false;
    std::size_t start = 0;
    // The test uses <= so that the text after the last ';' is still read. Setting start to size +
    // 1 ends the loop. An empty policy is read as one empty segment, which is skipped.
    while (start <= configured.size()) {
        std::size_t end = configured.find(';', start);
        if (end == std::string_view::npos) end = configured.size();
        std::string_view directive = trim(configured.substr(start, end - start));
        start = end + 1;
        if (directive.empty()) continue;
        std::string text(directive);
        if (!found && names(directive, name)) {
            // Only the first occurrence counts in a policy; later ones are ignored by the engine.
            found = true;
            for (const auto& source : sources) text += " " + source;
        }
        directives.push_back(std::move(text));
    }
    // Example: "default-src 'self'" with the source H becomes "default-src 'self'; script-src
    // 'self' H". An empty policy becomes just "script-src 'self' H".
    if (!found) {
        std::string text = std::string(name) + " 'self'";
        for (const auto& source : sources) text += " " + source;
        directives.push_back(std::move(text));
    }
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) out += "; ";
        out += directive;
    }
    return out;
}

}  // namespace

std::string page_policy(std::string_view configured, const std::vector<std::string>& hashes) {
    // With no hashes the policy is still rebuilt, trimmed and joined. If it has no script-src, it
    // gains "script-src 'self'".
    return add_sources(configured, "script-src", hashes);
}

// Every occurrence of style_nonce_placeholder becomes nonce="<nonce>". The result tells the caller
// whether the policy needs the nonce at all.
bool fill_style_nonce(std::string& page, std::string_view nonce) {
    const std::string filled = "nonce=\"" + std::string(nonce) + "\"";
    bool any = false;
    for (auto at = page.find(style_nonce_placeholder); at != std::string::npos;
         at = page.find(style_nonce_placeholder, at + filled.size())) {
        page.replace(at, style_nonce_placeholder.size(), filled);
        any = true;
    }
    return any;
}

std::string with_style_nonce(std::string_view policy, std::string_view nonce) {
    // The nonce becomes the source 'nonce-<nonce>' in the page's first style-src directive.
    return add_sources(policy, "style-src", {"'nonce-" + std::string(nonce) + "'"});
}

// Builds 4 words of 8 hex digits each, which gives 32 lower-case characters and 128 bits. The
// digits of each word are written lowest nibble first.
std::string fresh_nonce() {
    std::random_device random;  // the system's generator, not a seeded sequence
    std::string out;
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        // Only the low 32 bits of each value from the generator are used.
        std::uint32_t word = random();
        for (int j = 0; j < 8; ++j, word >>= 4) out += digits[word & 0xF];
    }
    return out;
}

}  // namespace framework::assets
