#include "updater/index.hpp"

#include "base/file_io.hpp"
#include "client_dir/client_dir.hpp"
#include "json/own_form.hpp"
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

// The form index_to_json writes, scanned without building a DOM. Anything
// else gives false and goes through the full reader, which decides.
bool scan_own_form(std::string_view bytes, const EntrySink& put) {
    json::OwnForm r(bytes);
    if (!r.take('{') || !r.key("files") || !r.take('{')) return false;
    if (!r.take('}')) {
        do {
            std::string_view key, digest;
            std::uint64_t size = 0, mtime = 0;
            if (!r.text(key) || !r.take(':') || !r.take('[') || !r.whole(size) || !r.take(',') || !r.whole(mtime) ||
                !r.take(',') || !r.text(digest) || !r.take(']')) {
                return false;
            }
            if (!put(key, size, mtime, digest)) return false;
        } while (r.take(','));
        if (!r.take('}')) return false;
    }
    return r.take('}') && r.at_end();
}

std::optional<HashIndex> read_own_form(std::string_view b) {
    HashIndex index;
    // An entry of a real client takes well over 64 bytes (path, two numbers,
    // a 64-digit digest): room for all of them without rehashing.
    index.files.reserve(b.size() / 64);
    // A key met twice goes to the strict reader, which checks the earlier
    // value too before the later one wins.
    bool own = scan_own_form(b, [&](std::string_view key, std::uint64_t size, std::uint64_t mtime,
                                    std::string_view digest) {
        return index.files.emplace(std::string(key), IndexEntry{size, mtime, std::string(digest)}).second;
    });
    if (!own) return std::nullopt;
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

std::optional<std::string> read_index_file(const fs::path& client_dir) {
    auto dir = record_dir(client_dir, false);
    if (!dir) return std::nullopt;
    auto bytes = file_io::read_bounded(*dir, "indice.json", RECORD_MAX_BYTES);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

HashIndex load_index(const fs::path& client_dir) {
    auto bytes = read_index_file(client_dir);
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

void append_entry(std::string& out, std::string_view key, std::uint64_t size, std::uint64_t mtime,
                  std::string_view sha256) {
    write_key(out, key);
    out += ":[";
    json::write_number(out, size);
    out += ',';
    json::write_number(out, mtime);
    out += ',';
    write_key(out, sha256);
    out += ']';
}

std::string index_to_json(const HashIndex& index) {
    std::string out;
    out.reserve(index.files.size() * 128 + 16);
    out += INDEX_HEAD;
    bool first = true;
    for (const auto& [path, e] : index.files) {
        if (!first) out += ',';
        first = false;
        append_entry(out, path, e.size, e.mtime, e.sha256);
    }
    out += INDEX_TAIL;
    return out;
}

void save_index(const fs::path& client_dir, const HashIndex& index) { write_index_file(client_dir, index_to_json(index)); }

void write_index_file(const fs::path& client_dir, std::string_view bytes) {
    write_index_file(client_dir, [bytes](const file_io::Writer& write) { write(bytes); });
}

void write_index_file(const fs::path& client_dir, const file_io::Pieces& pieces) {
    // The index is only a cache: a folder or a file that cannot be written
    // costs the next check some hashing, nothing more, so errors are dropped.
    // It is replaced whole, so a crash or a full disk leaves the old one.
    std::error_code ignored;
    fs::create_directories(client_dir, ignored);
    auto dir = record_dir(client_dir, true);
    if (!dir) return;
    (void)file_io::replace_whole(*dir, "indice.json", pieces);
}

}  // namespace quorvin_lib::updater
