#include "updater/index.hpp"

#include "client_dir.hpp"
#include "file_io.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace quorvin_lib::updater {

namespace fs = std::filesystem;
using json::Node;

fs::path index_path(const fs::path& client_dir) { return client_dir / ".quorvin" / "indice.json"; }

namespace {

std::optional<IndexEntry> read_entry(const Node& n) {
    const auto& v = n.value();
    if (!v.is_array() || v.size() != 3) return std::nullopt;
    auto size = n.element(0, v[0]).whole_number();
    auto mtime = n.element(1, v[1]).whole_number();
    auto digest = n.element(2, v[2]).text();
    if (!size || !mtime || !digest) return std::nullopt;
    return IndexEntry{*size, *mtime, std::move(*digest)};
}

std::optional<HashIndex> read_map(const Node& n) {
    if (!n.value().is_object()) return std::nullopt;
    // A path named twice has already been collapsed to its later value, which
    // wins; but every earlier value must still be an entry, or the file is broken.
    for (const auto& [key, earlier] : n.earlier_values()) {
        if (!read_entry(n.member(key, earlier))) return std::nullopt;
    }
    HashIndex index;
    index.files.reserve(n.value().size());
    for (auto it = n.value().begin(); it != n.value().end(); ++it) {
        auto entry = read_entry(n.member(it.key(), it.value()));
        if (!entry) return std::nullopt;
        index.files.emplace(it.key(), std::move(*entry));
    }
    return index;
}

}  // namespace

// The form index_to_json writes, read without building a DOM: plain ASCII
// keys and digests, no whitespace, no escapes, no repeated key. Anything
// else gives nothing and goes through the full reader, which decides.
std::optional<HashIndex> read_own_form(std::string_view b) {
    constexpr std::string_view head = "{\"files\":{";
    if (!b.starts_with(head) || !b.ends_with("}}")) return std::nullopt;
    std::size_t i = head.size();
    const std::size_t end = b.size() - 2;
    HashIndex index;
    // An entry of a real client takes well over 64 bytes (path, two numbers,
    // a 64-digit digest): room for all of them without rehashing.
    index.files.reserve(b.size() / 64);
    auto plain_string = [&](std::string_view& out) {
        if (i >= end || b[i] != '"') return false;
        std::size_t s = ++i;
        while (i < end && b[i] != '"') {
            auto c = static_cast<unsigned char>(b[i]);
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++i;
        }
        if (i >= end) return false;
        out = b.substr(s, i - s);
        ++i;
        return true;
    };
    auto number = [&](std::uint64_t& v) {
        std::size_t s = i;
        v = 0;
        while (i < end && b[i] >= '0' && b[i] <= '9') {
            std::uint64_t d = static_cast<std::uint64_t>(b[i] - '0');
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
            ++i;
        }
        std::size_t n = i - s;
        return n > 0 && (n == 1 || b[s] != '0');
    };
    auto expect = [&](char c) {
        if (i >= end || b[i] != c) return false;
        ++i;
        return true;
    };
    while (i < end) {
        if (!index.files.empty() && !expect(',')) return std::nullopt;
        std::string_view key, digest;
        IndexEntry e;
        if (!plain_string(key) || !expect(':') || !expect('[') || !number(e.size) || !expect(',') ||
            !number(e.mtime) || !expect(',') || !plain_string(digest) || !expect(']')) {
            return std::nullopt;
        }
        e.sha256 = digest;
        if (!index.files.emplace(std::string(key), std::move(e)).second) return std::nullopt;
    }
    return index;
}

std::optional<HashIndex> parse_index(std::string_view bytes) {
    if (auto own = read_own_form(bytes)) return own;
    return parse_index_strict(bytes);
}

std::optional<HashIndex> parse_index_strict(std::string_view bytes) {
    auto parsed = json::parse_strict(bytes);
    if (!parsed) return std::nullopt;
    Node root(parsed->value, &parsed->repeats);
    const auto& v = root.value();
    if (v.is_object()) {
        if (root.repeated("files")) return std::nullopt;
        auto it = v.find("files");
        if (it == v.end()) return HashIndex{};
        return read_map(root.member("files", *it));
    }
    if (v.is_array()) {
        if (v.empty()) return HashIndex{};
        if (v.size() > 1) return std::nullopt;
        return read_map(root.element(0, v[0]));
    }
    return std::nullopt;
}

HashIndex load_index(const fs::path& client_dir) {
    auto dir = record_dir(client_dir, false);
    if (!dir) return {};
    auto bytes = file_io::read_bounded(*dir, "indice.json", RECORD_MAX_BYTES);
    if (!bytes) return {};
    return parse_index(*bytes).value_or(HashIndex{});
}

namespace {
void write_key(std::string& out, std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return json::write_string(out, s);
    }
    out += '"';
    out += s;
    out += '"';
}
}  // namespace

std::string index_to_json(const HashIndex& index) {
    std::string out;
    out.reserve(index.files.size() * 128 + 16);
    out += "{\"files\":{";
    bool first = true;
    for (const auto& [path, e] : index.files) {
        if (!first) out += ',';
        first = false;
        write_key(out, path);
        out += ":[";
        json::write_number(out, e.size);
        out += ',';
        json::write_number(out, e.mtime);
        out += ',';
        write_key(out, e.sha256);
        out += ']';
    }
    out += "}}";
    return out;
}

void save_index(const fs::path& client_dir, const HashIndex& index) {
    // The index is only a cache: a folder or a file that cannot be written
    // costs the next check some hashing, nothing more, so errors are dropped.
    // It is replaced whole, so a crash or a full disk leaves the old one.
    std::error_code ignored;
    fs::create_directories(client_dir, ignored);
    auto dir = record_dir(client_dir, true);
    if (!dir) return;
    (void)file_io::replace_whole(*dir, "indice.json", index_to_json(index));
}

}  // namespace quorvin_lib::updater
