// Build-time generator of the embedded asset table: walks the page build's
// output folder, compresses every file into one Brotli stream (quality 11),
// hashes every script as it will be served, and writes a C++ source that
// defines `framework::assets::Table quorvin_lib::embedded_assets()`.
//
//   embed_assets <dist folder> <output.cpp>
//
// Pages are served under a policy that lets scripts run only from the app's
// origin or by hash, so the build is refused when an HTML page holds an inline
// script (a script element with a body, an event-handler attribute, a
// javascript: address) or a data: address: such a page would either break
// under the policy or need a hash that silently widens it.
//
// The output is rewritten only when it changes, so an unchanged page build
// recompiles nothing.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string key;  // "/index.html", "/assets/main-….js"
    std::string bytes;
    std::string compressed;
};

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::optional<std::string> compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (out.empty()) return std::nullopt;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// "'sha256-<standard base64 of the digest>'"
std::optional<std::string> script_hash(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::array<unsigned char, 64> base64{};
    int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written)) +
           "'";
}

// ---- the check of the HTML pages ----

// One start tag: its lower-case name and attributes (names lower-cased,
// values as written, entities left alone: none of ours uses them).
struct Tag {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::size_t end = 0;  // index just past '>'
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Parses the start tag whose '<' is at `at`; nothing for an end tag,
// a comment, a doctype or a stray '<'.
std::optional<Tag> start_tag(const std::string& html, std::size_t at) {
    std::size_t i = at + 1;
    if (i >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i]))) return std::nullopt;
    Tag tag;
    while (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '/') tag.name += html[i++];
    tag.name = lower(tag.name);
    while (i < html.size() && html[i] != '>') {
        if (is_space(html[i]) || html[i] == '/') {
            ++i;
            continue;
        }
        std::string name;
        while (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '=' && html[i] != '/') {
            name += html[i++];
        }
        while (i < html.size() && is_space(html[i])) ++i;
        std::string value;
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && is_space(html[i])) ++i;
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                char quote = html[i++];
                while (i < html.size() && html[i] != quote) value += html[i++];
                if (i < html.size()) ++i;
            } else {
                while (i < html.size() && !is_space(html[i]) && html[i] != '>') value += html[i++];
            }
        }
        tag.attributes.emplace_back(lower(name), value);
    }
    tag.end = i < html.size() ? i + 1 : i;
    return tag;
}

std::string trim(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// Whether `text` holds a data: address: at its start, after a separator of
// a list (srcset) or inside a CSS url(…).
bool has_data_url(std::string_view text) {
    std::string low = lower(text);
    for (std::size_t at = low.find("data:"); at != std::string::npos; at = low.find("data:", at + 1)) {
        std::size_t before = at;
        while (before > 0 && is_space(low[before - 1])) --before;
        if (before == 0) return true;
        char c = low[before - 1];
        if (c == ',' || c == '(' || c == '"' || c == '\'') return true;
    }
    return false;
}

// What makes the page unacceptable, or nothing.
std::optional<std::string> page_fault(const std::string& html) {
    std::string low = lower(html);
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        if (html.compare(at, 4, "<!--") == 0) {
            std::size_t close = html.find("-->", at + 4);
            if (close == std::string::npos) return std::nullopt;
            at = close + 2;
            continue;
        }
        auto tag = start_tag(html, at);
        if (!tag) continue;
        bool has_src = false;
        for (const auto& [name, value] : tag->attributes) {
            if (name.starts_with("on")) return "the event-handler attribute " + name + " of <" + tag->name + ">";
            if (lower(trim(value)).starts_with("javascript:")) {
                return "a javascript: address in " + name + " of <" + tag->name + ">";
            }
            if (has_data_url(value)) return "a data: address in " + name + " of <" + tag->name + ">";
            if (name == "src") has_src = true;
        }
        if (tag->name == "script" || tag->name == "style") {
            std::string end = "</" + tag->name;
            std::size_t close = low.find(end, tag->end);
            std::string body = html.substr(tag->end, (close == std::string::npos ? html.size() : close) - tag->end);
            if (tag->name == "script" && (!has_src || !trim(body).empty())) return std::string("an inline script");
            if (tag->name == "style" && has_data_url(body)) return std::string("a data: address in a style block");
            at = close == std::string::npos ? html.size() : close;
            if (at >= html.size()) break;
        }
    }
    return std::nullopt;
}

// ---- the output ----

void bytes_literal(std::ostringstream& out, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
}

std::string string_literal(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string generate(const std::string& source, const std::vector<Entry>& entries,
                     const std::vector<std::string>& hashes, const std::vector<std::string>& pages) {
    std::ostringstream out;
    out << "// Generated by embed_assets from " << source << "; do not edit.\n"
        << "#include <string_view>\n\n#include \"lib/embedded_assets.hpp\"\n\n"
        << "namespace quorvin_lib {\nnamespace {\n\n"
        << "using namespace std::string_view_literals;\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "// " << entries[i].key << ": " << entries[i].bytes.size() << " bytes, "
            << entries[i].compressed.size() << " stored\n"
            << "const unsigned char stream_" << i << "[] = {";
        bytes_literal(out, entries[i].compressed);
        out << "\n};\n\n";
    }
    out << "const framework::assets::Asset asset_list[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "    {" << string_literal(entries[i].key) << "sv, {stream_" << i << ", sizeof stream_" << i << "}},\n";
    }
    out << "};\n\n";
    if (!hashes.empty()) {
        out << "const std::string_view script_hash_list[] = {\n";
        for (const auto& hash : hashes) out << "    " << string_literal(hash) << "sv,\n";
        out << "};\n\n";
    }
    // Every page's own inline-script list is empty: the generator refuses
    // pages with inline scripts.
    out << "const framework::assets::PageHashes page_list[] = {\n";
    for (const auto& page : pages) out << "    {" << string_literal(page) << "sv, {}},\n";
    out << "};\n\n}  // namespace\n\n"
        << "framework::assets::Table embedded_assets() {\n"
        << "    return {asset_list, " << (hashes.empty() ? "{}" : "script_hash_list") << ", page_list};\n"
        << "}\n\n}  // namespace quorvin_lib\n";
    return out.str();
}

int fail(const std::string& message) {
    std::cerr << "embed_assets: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_assets <dist folder> <output.cpp>\n";
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];

    std::error_code ec;
    if (!fs::is_directory(root, ec)) return fail("no page build at " + root.string() + " (run the page build first)");

    std::vector<Entry> entries;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string relative = fs::relative(it->path(), root, ec).generic_string();
        if (ec) break;
        auto bytes = read_file(it->path());
        if (!bytes) return fail("cannot read " + it->path().string());
        entries.push_back({"/" + relative, std::move(*bytes), {}});
    }
    if (ec) return fail("cannot walk " + root.string() + ": " + ec.message());
    // Sorted keys: the table's lookup searches them by halves.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::vector<std::string> hashes;
    std::vector<std::string> pages;
    for (auto& entry : entries) {
        auto compressed = compress(entry.bytes);
        if (!compressed) return fail("cannot compress " + entry.key);
        entry.compressed = std::move(*compressed);
        if (ends_with(entry.key, ".js")) {
            auto hash = script_hash(entry.bytes);
            if (!hash) return fail("cannot hash " + entry.key);
            hashes.push_back(std::move(*hash));
        }
        if (ends_with(entry.key, ".html")) {
            if (auto fault = page_fault(entry.bytes)) {
                return fail(entry.key + " holds " + *fault +
                            "; the pages may load scripts and pictures only by address from the app");
            }
            pages.push_back(entry.key);
        }
    }
    if (pages.empty()) return fail("the page build in " + root.string() + " has no HTML page");

    std::string text = generate(root.generic_string(), entries, hashes, pages);
    if (auto old = read_file(output); old && *old == text) return 0;
    fs::create_directories(output.parent_path(), ec);
    fs::path partial = output;
    partial += ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) return fail("cannot write " + partial.string());
    }
    fs::rename(partial, output, ec);
    if (ec) return fail("cannot write " + output.string() + ": " + ec.message());
    return 0;
}
