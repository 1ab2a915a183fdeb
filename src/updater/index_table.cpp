/*
 * Keeps the digest index as a flat open-addressing table of views into the index file's own bytes.
 * read scans the compact form straight into slots; for any other text it falls back to the strict
 * reader and points the slots into the HashIndex that reader builds. find and put consult changed_
 * before the slots, so a put never touches a slot. size and write_json use replaced_ to count and
 * skip slots shadowed by changed_. save writes the read bytes back unchanged when they were
 * compact and nothing was put; otherwise it streams the table out.
 */
#include "updater/index_table.hpp"

#include <algorithm>
#include <bit>
#include <functional>

#include "json/write.hpp"

namespace quorvin_lib::updater {

namespace {

std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

void IndexTable::clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    compact_ = false;
    read_.reset();
    slots_.clear();
    buckets_.clear();
    changed_.clear();
    replaced_ = 0;
}

void IndexTable::load(const std::filesystem::path& client_dir) {
    auto bytes = read_index_file(client_dir);
    // A missing file and a failed read both end in an empty table, as load_index gives an empty
    // index for either.
    if (!bytes || !read(std::move(*bytes))) clear();
}

bool IndexTable::read(std::string bytes) {
    clear();
    bytes_ = std::move(bytes);
    // Every entry holds one ']' of its own (a key may hold more): room for
    // all of them at once, the table at most half full.
    const std::size_t room = static_cast<std::size_t>(std::count(bytes_.begin(), bytes_.end(), ']')) + 1;
    slots_.reserve(room);
    // With 3 entries, room is at least 4 and the table gets bit_ceil(8) = 8 buckets, so it starts
    // at most half full and every probe meets a free bucket.
    buckets_.assign(std::bit_ceil(2 * room), 0);
    std::size_t written = INDEX_HEAD.size() + INDEX_TAIL.size();
    bool own = scan_own_form(bytes_, [&](std::string_view key, std::uint64_t size, std::uint64_t mtime,
                                         std::string_view digest) {
        // The bytes index_to_json writes for this entry: when they add up to
        // the whole file, nothing else (no whitespace) stands in it, and the
        // file is a compact form of this very index.
        written += (slots_.empty() ? 0 : 1) + key.size() + digest.size() + json::number_width(size) + json::number_width(mtime) + 9;
        return add(key, size, mtime, digest);
    });
    if (own) {
        compact_ = written == bytes_.size();
        return true;
    }
    // The strict reader reads bytes_ before clear drops them along with any slots the failed scan
    // added; the slots then point into read_, which stays put in this object.
    auto strict = parse_index_strict(bytes_);
    clear();
    if (!strict) return false;
    read_ = std::move(strict);
    slots_.reserve(read_->files.size());
    buckets_.assign(std::bit_ceil(2 * read_->files.size() + 1), 0);
    for (const auto& [key, e] : read_->files) add(key, e.size, e.mtime, e.sha256);
    return true;
}

bool IndexTable::add(std::string_view key, std::uint64_t size, std::uint64_t mtime, std::string_view sha256) {
    // Grows when the next entry would fill more than half the buckets: 4 buckets take 1 slot, and
    // a second one (2·2 = 4, not > 4) still fits; a third (2·3 = 6 > 4) moves everything into
    // bit_ceil(12) = 16 buckets, re-probed linearly.
    if (2 * (slots_.size() + 1) > buckets_.size()) {
        // More entries than the file's length promised room for: grow.
        std::vector<std::uint32_t> bigger(std::bit_ceil(4 * (slots_.size() + 1)), 0);
        for (std::size_t s = 0; s < slots_.size(); ++s) {
            std::size_t b = hash_of(slots_[s].key) & (bigger.size() - 1);
            while (bigger[b] != 0) b = (b + 1) & (bigger.size() - 1);
            bigger[b] = static_cast<std::uint32_t>(s + 1);
        }
        buckets_ = std::move(bigger);
    }
    const std::size_t mask = buckets_.size() - 1;
    std::size_t b = hash_of(key) & mask;
    while (buckets_[b] != 0) {
        // A key already present is refused; during read this makes scan_own_form fail, so the
        // strict reader decides the file.
        if (slots_[buckets_[b] - 1].key == key) return false;
        b = (b + 1) & mask;
    }
    slots_.push_back(Slot{key, sha256, size, mtime});
    buckets_[b] = static_cast<std::uint32_t>(slots_.size());
    return true;
}

const IndexTable::Slot* IndexTable::slot(std::string_view key) const {
    // A table that has read nothing has no buckets, and the mask below would wrap.
    if (buckets_.empty()) return nullptr;
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t b = hash_of(key) & mask; buckets_[b] != 0; b = (b + 1) & mask) {
        const Slot& s = slots_[buckets_[b] - 1];
        if (s.key == key) return &s;
    }
    return nullptr;
}

std::optional<IndexTable::Found> IndexTable::find(const std::string& path) const {
    // An entry put by the check shadows the slot of the same key; the test skips a hash lookup on
    // a warm check that put nothing.
    if (!changed_.empty()) {
        if (auto it = changed_.find(path); it != changed_.end()) {
            return Found{it->second.size, it->second.mtime, it->second.sha256};
        }
    }
    const Slot* s = slot(path);
    if (!s) return std::nullopt;
    return Found{s->size, s->mtime, s->sha256};
}

void IndexTable::put(const std::string& path, IndexEntry entry) {
    auto it = changed_.find(path);
    if (it != changed_.end()) {
        it->second = std::move(entry);
        return;
    }
    // Only the first put of a key that also has a slot counts, so size() counts each key once: 10
    // slots and one put over an existing key give 10 − 1 + 1 = 10.
    if (slot(path)) ++replaced_;
    changed_.emplace(path, std::move(entry));
}

std::size_t IndexTable::size() const { return slots_.size() - replaced_ + changed_.size(); }

void IndexTable::write_json(const std::function<bool(std::string_view)>& write) const {
    // Handed over a mebibyte or so at a time: half a million entries are
    // tens of megabytes of text that need never be held at once.
    constexpr std::size_t PIECE = std::size_t{1} << 20;
    std::string out;
    out.reserve(PIECE + 4096);
    out += INDEX_HEAD;
    bool first = true, stopped = false;
    auto entry = [&](std::string_view key, std::uint64_t size, std::uint64_t mtime, std::string_view sha256) {
        if (stopped) return;
        if (!first) out += ',';
        first = false;
        append_entry(out, key, size, mtime, sha256);
        // Once the text passes a mebibyte it is handed over and the buffer reused; after a
        // refusal, stopped drops every later entry and the tail.
        if (out.size() >= PIECE) {
            stopped = !write(out);
            out.clear();
        }
    };
    for (const Slot& s : slots_) {
        // The contains check is skipped while no slot is shadowed; changed_ entries follow the
        // slots, so keys come out in another order than index_to_json's.
        if (replaced_ == 0 || !changed_.contains(s.key)) entry(s.key, s.size, s.mtime, s.sha256);
    }
    for (const auto& [key, e] : changed_) entry(key, e.size, e.mtime, e.sha256);
    if (stopped) return;
    out += INDEX_TAIL;
    write(out);
}

std::string IndexTable::to_json() const {
    std::string out;
    write_json([&out](std::string_view piece) {
        out += piece;
        return true;
    });
    return out;
}

void IndexTable::save(const std::filesystem::path& client_dir) const {
    // Only then are bytes_ exactly this index; any put, even of an equal value, makes the table be
    // written out afresh.
    if (compact_ && changed_.empty()) return write_index_file(client_dir, bytes_);
    write_index_file(client_dir, [this](const std::function<bool(std::string_view)>& write) { write_json(write); });
}

}  // namespace quorvin_lib::updater
