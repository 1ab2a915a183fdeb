#include "updater/index.hpp"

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

std::optional<HashIndex> parse_index(std::string_view bytes) {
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
    auto bytes = file_io::read_whole(index_path(client_dir));
    if (!bytes) return {};
    return parse_index(*bytes).value_or(HashIndex{});
}

std::string index_to_json(const HashIndex& index) {
    std::string out = "{\"files\":{";
    bool first = true;
    for (const auto& [path, e] : index.files) {
        if (!first) out += ',';
        first = false;
        json::write_string(out, path);
        out += ":[";
        json::write_number(out, e.size);
        out += ',';
        json::write_number(out, e.mtime);
        out += ',';
        json::write_string(out, e.sha256);
        out += ']';
    }
    out += "}}";
    return out;
}

void save_index(const fs::path& client_dir, const HashIndex& index) {
    // The index is only a cache: a folder or a file that cannot be written
    // costs the next check some hashing, nothing more, so errors are dropped.
    std::error_code ignored;
    fs::create_directories(client_dir / ".quorvin", ignored);
    (void)file_io::write_whole(index_path(client_dir), index_to_json(index));
}

}  // namespace quorvin_lib::updater
