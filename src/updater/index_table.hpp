#pragma once
// The digest index as the folder check holds it. A warm check looks up every
// entry and changes almost none, so the table keeps the index file's own
// bytes and finds entries in place (a flat table of views into them) instead
// of copying each path and digest into a map; what the check changes is kept
// beside it. What it reads, finds and writes is what HashIndex, load_index
// and save_index give for the same file: the rules are theirs.
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "updater/index.hpp"

namespace quorvin_lib::updater {

class IndexTable {
public:
    struct Found {
        std::uint64_t size = 0;
        std::uint64_t mtime = 0;
        std::string_view sha256;
    };

    // The empty index (a repair check, or no usable file).
    IndexTable() = default;
    // The views point into this object: it stays where it was made.
    IndexTable(const IndexTable&) = delete;
    IndexTable& operator=(const IndexTable&) = delete;

    // Reads the index of `client_dir` as load_index does; a broken or
    // missing file leaves the table empty.
    void load(const std::filesystem::path& client_dir);
    // Reads `bytes` as parse_index does; nothing when they are no index.
    bool read(std::string bytes);

    // The entry under exactly `path`.
    std::optional<Found> find(const std::string& path) const;
    // Adds or replaces the entry under `path`.
    void put(const std::string& path, IndexEntry entry);

    std::size_t size() const;
    // The compact JSON of index_to_json (its keys in another order).
    std::string to_json() const;
    // The same bytes, handed to `write` a piece at a time; stops once it
    // returns false.
    void write_json(const std::function<bool(std::string_view)>& write) const;
    // As save_index: writes the index, a failure ignored. Unchanged since a
    // file in the compact form was read, it writes those very bytes.
    void save(const std::filesystem::path& client_dir) const;

private:
    struct Slot {
        std::string_view key;
        std::string_view sha256;
        std::uint64_t size = 0;
        std::uint64_t mtime = 0;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    bool add(std::string_view key, std::uint64_t size, std::uint64_t mtime, std::string_view sha256);
    const Slot* slot(std::string_view key) const;
    void clear();

    std::string bytes_;             // the file, when it was in the compact form
    bool compact_ = false;          // bytes_ are this index as to_json writes it, in some key order
    std::optional<HashIndex> read_; // or the index the strict reader made of it
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> buckets_;  // slot number + 1; 0 is free
    // What the check put, over the slots of the same keys.
    std::unordered_map<std::string, IndexEntry, KeyHash, std::equal_to<>> changed_;
    std::size_t replaced_ = 0;  // slots with a newer value in changed_
};

}  // namespace quorvin_lib::updater
