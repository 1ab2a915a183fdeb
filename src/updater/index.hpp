#pragma once
// The digest index `.quorvin/indice.json`: a cache of file digests keyed by
// manifest path. Every failure reads as an empty index; a failed save is ignored.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvin_lib::updater {

struct IndexEntry {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds since 1970
    std::string sha256;

    bool operator==(const IndexEntry&) const = default;
};

struct HashIndex {
    std::unordered_map<std::string, IndexEntry> files;

    bool operator==(const HashIndex&) const = default;
};

std::filesystem::path index_path(const std::filesystem::path& client_dir);
HashIndex load_index(const std::filesystem::path& client_dir);
void save_index(const std::filesystem::path& client_dir, const HashIndex& index);

// The file's bytes as an index, or nothing when they are not one.
std::optional<HashIndex> parse_index(std::string_view bytes);
// The two readers parse_index is made of, named so the tests can hold one to
// the other: the short reader of the form index_to_json writes (nothing for
// anything else, which then goes to the strict reader), and the strict
// reader, which decides every text on its own.
std::optional<HashIndex> read_own_form(std::string_view bytes);
std::optional<HashIndex> parse_index_strict(std::string_view bytes);
// Compact JSON: {"files":{"path":[size,mtime,"digest"],…}}.
std::string index_to_json(const HashIndex& index);

// The pieces the functions above are made of, for a reader that keeps the
// index in another shape (the folder check's IndexTable).
//
// The bytes of the index file, or nothing when it cannot be read.
std::optional<std::string> read_index_file(const std::filesystem::path& client_dir);
// Writes `bytes` as the index file; a failure is ignored.
void write_index_file(const std::filesystem::path& client_dir, std::string_view bytes);
// As above, the bytes handed over a piece at a time by `pieces`, which is
// given where each one goes (false once a write failed).
void write_index_file(const std::filesystem::path& client_dir,
                      const std::function<void(const std::function<bool(std::string_view)>&)>& pieces);
// Reads the form index_to_json writes (whitespace between tokens allowed),
// handing each entry to `put`, views into `bytes`; false, at once, for any
// other text or when `put` refuses an entry (a key met twice).
using EntrySink = std::function<bool(std::string_view key, std::uint64_t size, std::uint64_t mtime,
                                     std::string_view sha256)>;
bool scan_own_form(std::string_view bytes, const EntrySink& put);
// One member of the compact form, `"key":[size,mtime,"sha256"]`, appended.
void append_entry(std::string& out, std::string_view key, std::uint64_t size, std::uint64_t mtime,
                  std::string_view sha256);
inline constexpr std::string_view INDEX_HEAD = "{\"files\":{";
inline constexpr std::string_view INDEX_TAIL = "}}";

}  // namespace quorvin_lib::updater
