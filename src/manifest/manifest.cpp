/*
 * Reads and writes the client manifest and its file entries as JSON. Text first goes to a short
 * reader over json::OwnForm that takes only objects with fields in declaration order; anything it
 * refuses is parsed whole and read through json::Node, which also accepts the positional array
 * form. Both readers follow the field orders of manifest_fields and file_fields and start from the
 * default exe. The compact writer copies entries straight into place, sized by compact_size, while
 * the pretty writer goes through Out and can hand its output out in pieces; absolute_url turns a
 * file's url into an address.
 */
#include "manifest/manifest.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "base/build_settings.hpp"
#include "base/byte_scan.hpp"
#include "json/write.hpp"

namespace quorvin_lib::manifest {

using json::Node;
using Json = nlohmann::json;

// Stored by both readers before they read, so a manifest with no "exe" keeps this one.
std::string exe_por_defecto() { return "Quorvin.exe"; }

namespace {

template <typename T>
using Read = std::expected<T, json::Error>;

// Needs an array; the first element that is not a text ends the read with that element's error,
// and an empty array gives an empty list.
Read<std::vector<std::string>> read_texts(const Node& n) {
    if (!n.value().is_array()) return std::unexpected(n.fail("expected an array of strings, found " + json::describe(n.value())));
    std::vector<std::string> out;
    out.reserve(n.value().size());
    for (std::size_t i = 0; i < n.value().size(); ++i) {
        auto t = n.element(i, n.value()[i]).text();
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

// Field readers by position, shared by the object and the array form.
Read<void> manifest_field(ClientManifest& m, std::size_t index, const Node& n) {
    // Index i fills the i-th name of manifest_fields: 0 to 2 are texts, 3 is the file list, and
    // every other index is the managed prefixes, so callers pass only indices below 5.
    Read<void> ok;
    auto set_text = [&](std::string& slot) -> Read<void> {
        auto t = n.text();
        if (!t) return std::unexpected(t.error());
        slot = std::move(*t);
        return {};
    };
    switch (index) {
        case 0: return set_text(m.client_version);
        case 1: return set_text(m.released_at);
        case 2: return set_text(m.exe);
        case 3: {
            auto f = read_files(n);
            if (!f) return std::unexpected(f.error());
            m.files = std::move(*f);
            return ok;
        }
        default: {
            auto p = read_texts(n);
            if (!p) return std::unexpected(p.error());
            m.managed_prefixes = std::move(*p);
            return ok;
        }
    }
}

// Index 2 is the size and must be a whole number; 0, 1 and 3 are texts that the conditional below
// stores into path, sha256 and url.
Read<void> file_field(ManifestFile& f, std::size_t index, const Node& n) {
    if (index == 2) {
        auto s = n.whole_number();
        if (!s) return std::unexpected(s.error());
        f.size = *s;
        return {};
    }
    auto t = n.text();
    if (!t) return std::unexpected(t.error());
    (index == 0 ? f.path : index == 1 ? f.sha256 : f.url) = std::move(*t);
    return {};
}

// The order that the positional readers, the short reader and both writers share: an array element
// or a key fills the slot of its index here.
constexpr std::array<std::string_view, 5> manifest_fields = {"client_version", "released_at", "exe", "files",
                                                             "managed_prefixes"};
constexpr std::array<std::string_view, 4> file_fields = {"path", "sha256", "size", "url"};

}  // namespace

Read<std::vector<ManifestFile>> read_files(const Node& n) {
    if (!n.value().is_array()) return std::unexpected(n.fail("expected an array of struct ManifestFile, found " + json::describe(n.value())));
    std::vector<ManifestFile> out;
    out.reserve(n.value().size());
    for (std::size_t i = 0; i < n.value().size(); ++i) {
        auto f = read_file(n.element(i, n.value()[i]));
        if (!f) return std::unexpected(f.error());
        out.push_back(std::move(*f));
    }
    return out;
}

// The array form needs exactly four elements in file_fields order; a three-element array fails
// before any field is read.
Read<ManifestFile> read_file(const Node& n) {
    ManifestFile f;
    const Json& v = n.value();
    if (v.is_array()) {
        if (v.size() != 4) {
            return std::unexpected(n.fail("expected struct ManifestFile with 4 elements, found an array of " +
                                          std::to_string(v.size())));
        }
        for (std::size_t i = 0; i < 4; ++i) {
            auto done = file_field(f, i, n.element(i, v[i]));
            if (!done) return std::unexpected(done.error());
        }
        return f;
    }
    if (!v.is_object()) return std::unexpected(n.fail("expected struct ManifestFile, found " + json::describe(v)));
    auto seen = json::read_fields(n, file_fields, [&](std::size_t i, const Node& m) { return file_field(f, i, m); });
    if (!seen) return std::unexpected(seen.error());
    if (auto all = json::require_fields(n, file_fields, *seen); !all) return std::unexpected(all.error());
    return f;
}

// The array form takes 2 to 5 elements in field order, so later members may be left off: three
// elements set client_version, released_at and exe and leave both lists empty, while two keep the
// default exe.
Read<ClientManifest> read_manifest(const Node& n) {
    ClientManifest m;
    m.exe = exe_por_defecto();
    const Json& v = n.value();
    if (v.is_array()) {
        if (v.size() < 2 || v.size() > 5) {
            return std::unexpected(n.fail("expected struct ClientManifest with 5 elements, found an array of " +
                                          std::to_string(v.size())));
        }
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto done = manifest_field(m, i, n.element(i, v[i]));
            if (!done) return std::unexpected(done.error());
        }
        return m;
    }
    if (!v.is_object()) return std::unexpected(n.fail("expected struct ClientManifest, found " + json::describe(v)));
    auto seen =
        json::read_fields(n, manifest_fields, [&](std::size_t i, const Node& f) { return manifest_field(m, i, f); });
    if (!seen) return std::unexpected(seen.error());
    // Only the two texts are required; the rest have defaults.
    if (auto req = json::require_fields(n, manifest_fields, *seen, 2); !req) return std::unexpected(req.error());
    return m;
}

namespace {

// An entry as the compact writer writes it, with no whitespace anywhere: how
// nearly every entry comes, read with one comparison for each field's name.
bool read_compact_entry(json::OwnForm& in, ManifestFile& f) {
    // The && chain stops at the first piece that does not match, leaving in part-way through the
    // entry for the caller to rewind; keys must come in file order with no spaces.
    return in.literal(R"({"path":)") && in.text(f.path) && in.literal(R"(,"sha256":)") && in.text(f.sha256) &&
           in.literal(R"(,"size":)") && in.whole(f.size) && in.literal(R"(,"url":)") && in.text(f.url) &&
           in.literal("}");
}

// Any entry of the plain form, whitespace between its tokens allowed.
bool read_entry(json::OwnForm& in, ManifestFile& f) {
    // The same four keys in the same order, so a reordered or extra member fails here and sends
    // the whole text to the strict reader.
    return in.take('{') && in.key("path") && in.text(f.path) && in.take(',') && in.key("sha256") &&
           in.text(f.sha256) && in.take(',') && in.key("size") && in.whole(f.size) && in.take(',') &&
           in.key("url") && in.text(f.url) && in.take('}');
}

}  // namespace

bool read_own_form(json::OwnForm& in, ManifestFile& f) {
    // Marked so that a failed no-whitespace match restarts from the opening brace; a successful
    // second read overwrites whatever the first attempt stored in f.
    const std::size_t at = in.mark();
    if (read_compact_entry(in, f)) return true;
    in.back_to(at);
    return read_entry(in, f);
}

bool read_own_form(json::OwnForm& in, std::vector<ManifestFile>& out) {
    // An empty [] succeeds with nothing added. Entries are built in place at the back of out, so
    // on false the list can end with a partly filled entry.
    if (!in.take('[')) return false;
    if (in.take(']')) return true;
    do {
        ManifestFile& f = out.emplace_back();
        const std::size_t at = in.mark();
        if (!read_own_form(in, f)) return false;
        // Room for as many more entries as the first one's length says the
        // rest of the text could hold, taken once instead of growing the
        // list by doubling (a copy of all of it each time). Room that stays
        // unused is never touched, so it costs no memory that is resident.
        if (out.size() == 1) out.reserve(1 + in.left() / (in.mark() - at + 1));
    } while (in.take(','));
    // A comma must be followed by another entry, so a trailing comma fails inside the loop.
    return in.take(']');
}

namespace {

bool read_own_texts(json::OwnForm& in, std::vector<std::string>& out) {
    if (!in.take('[')) return false;
    if (in.take(']')) return true;
    do {
        if (!in.text(out.emplace_back())) return false;
    } while (in.take(','));
    return in.take(']');
}

}  // namespace

bool read_own_form(json::OwnForm& in, ClientManifest& m) {
    m.exe = exe_por_defecto();
    if (!in.take('{')) return false;
    std::array<bool, manifest_fields.size()> seen{};
    std::size_t next = 0;  // fields come in declaration order, each once
    while (!in.take('}')) {
        if (next > 0 && !in.take(',')) return false;
        // Searches forward from next for the key that is present, skipping optional fields: after
        // client_version, "exe" gives k = 2, and a later "released_at" can no longer match; an
        // unknown or repeated key runs off the end and fails.
        std::size_t k = next;
        while (k < manifest_fields.size() && !in.key(manifest_fields[k])) ++k;
        if (k == manifest_fields.size()) return false;
        seen[k] = true;
        next = k + 1;
        bool ok = k == 0   ? in.text(m.client_version)
                  : k == 1 ? in.text(m.released_at)
                  : k == 2 ? in.text(m.exe)
                  : k == 3 ? read_own_form(in, m.files)
                           : read_own_texts(in, m.managed_prefixes);
        if (!ok) return false;
    }
    // A record without its required texts is for the strict reader to refuse.
    return seen[0] && seen[1];
}

std::optional<ClientManifest> read_manifest_own_form(std::string_view text) {
    json::OwnForm in(text);
    ClientManifest m;
    // Trailing bytes after the closing brace also send the text to the strict reader.
    if (!read_own_form(in, m) || !in.at_end()) return std::nullopt;
    return m;
}

Read<ClientManifest> read_manifest_strict(std::string_view text) {
    return json::read_text(text, [](const Node& n) { return read_manifest(n); });
}

Read<ClientManifest> read_manifest(std::string_view text) {
    // The short reader gives nothing rather than an error, so every text it refuses, malformed
    // ones included, is read again by the strict reader, whose error is the one reported.
    if (auto own = read_manifest_own_form(text)) return std::move(*own);
    return read_manifest_strict(text);
}
Read<ClientManifest> read_manifest_value(const Json& value) { return read_manifest(Node(value, nullptr)); }
Read<ManifestFile> read_file(std::string_view text) {
    return json::read_text(text, [](const Node& n) { return read_file(n); });
}
Read<ManifestFile> read_file_value(const Json& value) { return read_file(Node(value, nullptr)); }

// ---- writers ----

namespace {

// Output with optional two-space pretty printing; compact when `pretty` is false.
struct Out {
    std::string& s;
    bool pretty;
    int depth = 0;
    // When set, takes what `s` holds after each entry of a list once it is
    // large, and `s` starts again empty; false stops the writing.
    const std::function<bool(std::string_view)>* flush = nullptr;
    // Set once flush returns false; no further list entries are written, though the closing
    // brackets still go into s.
    bool stopped = false;

    void entry_done() {
        // Pieces go out only at the end of a list entry, once s holds 1 << 20 = 1,048,576 bytes or
        // more, so a piece can exceed that by up to one entry.
        constexpr std::size_t PIECE = std::size_t{1} << 20;
        if (!flush || s.size() < PIECE) return;
        stopped = !(*flush)(s);
        s.clear();
    }

    void newline() {
        if (!pretty) return;
        s += '\n';
        s.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
    void open(char c) {
        s += c;
        ++depth;
        newline();
    }
    void close(char c) {
        --depth;
        newline();
        s += c;
    }
    void key(std::string_view k) {
        json::write_string(s, k);
        s += pretty ? ": " : ":";
    }
    void comma() {
        s += ',';
        newline();
    }
};

void write(Out& o, const ManifestFile& f) {
    o.open('{');
    o.key("path");
    json::write_string(o.s, f.path);
    o.comma();
    o.key("sha256");
    json::write_string(o.s, f.sha256);
    o.comma();
    o.key("size");
    json::write_number(o.s, f.size);
    o.comma();
    o.key("url");
    json::write_string(o.s, f.url);
    o.close('}');
}

template <typename T, typename Each>
void write_list(Out& o, const std::vector<T>& items, Each each) {
    // An empty list is written as [] without open and close, so its pretty form has no blank
    // indented line inside.
    if (items.empty()) {
        o.s += "[]";
        return;
    }
    o.open('[');
    for (std::size_t i = 0; i < items.size() && !o.stopped; ++i) {
        if (i) o.comma();
        each(items[i]);
        o.entry_done();
    }
    o.close(']');
}

void write(Out& o, const ClientManifest& m) {
    o.open('{');
    o.key("client_version");
    json::write_string(o.s, m.client_version);
    o.comma();
    o.key("released_at");
    json::write_string(o.s, m.released_at);
    o.comma();
    o.key("exe");
    json::write_string(o.s, m.exe);
    o.comma();
    o.key("files");
    write_list(o, m.files, [&](const ManifestFile& f) { write(o, f); });
    o.comma();
    o.key("managed_prefixes");
    write_list(o, m.managed_prefixes, [&](const std::string& p) { json::write_string(o.s, p); });
    o.close('}');
}

// The compact form, written straight: it is what the plan and the installed
// record carry, half a million entries at a time, so it takes no detour
// through the pretty printer's steps.
// Texts that go out as they are: ASCII with nothing to escape.
bool plain_ascii(std::string_view s) { return byte_scan::plain_end<true>(s, 0) == s.size(); }

// Returns the position just after the copied bytes; no bounds are checked, so the caller must
// already have made room.
char* put(char* at, std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
}

void compact(std::string& out, const ManifestFile& f) {
    using namespace std::string_view_literals;
    // Only when all three texts are plain ASCII is compact_size(f) exact, so the copy below fills
    // the new room byte for byte.
    if (plain_ascii(f.path) && plain_ascii(f.sha256) && plain_ascii(f.url)) {
        // The usual entry: its length is known before it is written, so it
        // is copied into place piece by piece with no step between them.
        char size[24];
        // A 64-bit size has at most 20 decimal digits, so the 24-byte buffer always holds it.
        const std::string_view digits(size, std::to_chars(size, size + sizeof size, f.size).ptr);
        const std::size_t from = out.size();
        // The fixed pieces add up to 9 + 12 + 9 + 8 + 2 = 40 bytes, the constant that compact_size
        // counts.
        out.resize_and_overwrite(from + compact_size(f), [&](char* p, std::size_t n) {
            char* at = put(p + from, R"({"path":")"sv);
            at = put(at, f.path);
            at = put(at, R"(","sha256":")"sv);
            at = put(at, f.sha256);
            at = put(at, R"(","size":)"sv);
            at = put(at, digits);
            at = put(at, R"(,"url":")"sv);
            at = put(at, f.url);
            put(at, R"("})"sv);
            return n;
        });
        return;
    }
    // write_string may escape these texts, so this entry can come out longer than compact_size(f).
    out.append(R"({"path":)"sv);
    json::write_string(out, f.path);
    out.append(R"(,"sha256":)"sv);
    json::write_string(out, f.sha256);
    out.append(R"(,"size":)"sv);
    json::write_number(out, f.size);
    out.append(R"(,"url":)"sv);
    json::write_string(out, f.url);
    out += '}';
}

void compact(std::string& out, const ClientManifest& m) {
    using namespace std::string_view_literals;
    out.append(R"({"client_version":)"sv);
    json::write_string(out, m.client_version);
    out.append(R"(,"released_at":)"sv);
    json::write_string(out, m.released_at);
    out.append(R"(,"exe":)"sv);
    json::write_string(out, m.exe);
    out.append(R"(,"files":)"sv);
    write_compact(out, m.files);
    out.append(R"(,"managed_prefixes":[)"sv);
    for (std::size_t i = 0; i < m.managed_prefixes.size(); ++i) {
        if (i) out += ',';
        json::write_string(out, m.managed_prefixes[i]);
    }
    out.append("]}"sv);
}

}  // namespace

// For example, path "a", a 64-character sha256, size 1234 and url "b" give 40 + 1 + 64 + 4 + 1 =
// 110.
std::size_t compact_size(const ManifestFile& f) {
    // {"path":"…","sha256":"…","size":…,"url":"…"}
    return 40 + f.path.size() + f.sha256.size() + json::number_width(f.size) + f.url.size();
}

std::size_t compact_size(const std::vector<ManifestFile>& files) {
    // Brackets plus the commas between entries: 3 files take 4 bytes, and no files take 2 for [].
    std::size_t n = files.empty() ? 2 : 1 + files.size();  // brackets and commas
    for (const auto& f : files) n += compact_size(f);
    return n;
}

std::size_t compact_size(const ClientManifest& m) {
    // {"client_version":"…","released_at":"…","exe":"…","files":…,"managed_prefixes":[…]}
    std::size_t n = 78 + m.client_version.size() + m.released_at.size() + m.exe.size() + compact_size(m.files);
    for (const auto& p : m.managed_prefixes) n += p.size() + 3;  // quotes and a comma
    // Prefixes "a" and "bc" count 4 + 5 − 1 = 8, the length of "a","bc".
    return m.managed_prefixes.empty() ? n : n - 1;                  // none after the last
}

std::size_t compact_length(const ClientManifest& m) {
    // Adds what json::escape_width reports for every text that compact_size counted by its raw
    // length.
    std::size_t n = compact_size(m) + json::escape_width(m.client_version) + json::escape_width(m.released_at) +
                    json::escape_width(m.exe);
    for (const auto& f : m.files) n += json::escape_width(f.path) + json::escape_width(f.sha256) + json::escape_width(f.url);
    for (const auto& p : m.managed_prefixes) n += json::escape_width(p);
    return n;
}

void write_compact(std::string& out, const ManifestFile& file) { compact(out, file); }
void write_compact(std::string& out, const std::vector<ManifestFile>& files) {
    out += '[';
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) out += ',';
        compact(out, files[i]);
    }
    out += ']';
}
void write_compact(std::string& out, const ClientManifest& manifest) { compact(out, manifest); }
std::string to_compact(const ManifestFile& file) {
    std::string out;
    compact(out, file);
    return out;
}
std::string to_compact(const ClientManifest& manifest) {
    std::string out;
    out.reserve(compact_size(manifest));
    compact(out, manifest);
    return out;
}
std::string to_pretty(const ManifestFile& file) {
    std::string s;
    Out o{s, true};
    write(o, file);
    return s;
}
std::string to_pretty(const ClientManifest& manifest) {
    std::string s;
    Out o{s, true};
    write(o, manifest);
    return s;
}
void write_pretty(const ClientManifest& manifest, const std::function<bool(std::string_view)>& write_piece) {
    std::string s;
    Out o{s, true, 0, &write_piece};
    write(o, manifest);
    // Hands out what is left after the last piece, unless writing stopped or nothing remains; the
    // answer of this last call is not checked.
    if (!o.stopped && !s.empty()) write_piece(s);
}

// ---- addresses ----

std::string absolute_url(std::string_view url, std::string_view base) {
    // Any url starting with those four letters is kept whole. Otherwise leading slashes are
    // dropped, so "/a/b" under base "B" becomes "B/a/b".
    if (url.starts_with("http")) return std::string(url);
    while (url.starts_with('/')) url.remove_prefix(1);
    std::string out(base);
    out += '/';
    out += url;
    return out;
}

std::string absolute_url(std::string_view url) { return absolute_url(url, BASE_URL); }

}  // namespace quorvin_lib::manifest
