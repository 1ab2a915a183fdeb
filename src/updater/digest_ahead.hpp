#pragma once
// The digests a check needs, read on a few workers of the blocking pool ahead
// of the one thread that compares the folder in manifest order. Hashing is
// nearly all of a repair's work, and one core hashes a fraction of what the
// disk and the other cores could.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "base/runtime.hpp"
#include "updater/beneath.hpp"
#include "updater/hashed.hpp"

namespace quorvin_lib::updater {

class DigestAhead {
public:
    using Digest = std::expected<Hashed, std::error_code>;

    // Files below the open folder `dir`, at most `readers` read at once: up
    // to `readers` - 1 workers on `pool`, and the calling thread, which reads
    // a file itself when it needs it before any worker has started it. Each
    // reader holds one file and one buffer, so open files and bytes in flight
    // are bounded by `readers`. Files are opened with `open` (empty:
    // `open_beneath`). When a reader finds no descriptor (or no memory) to
    // open a file with, the workers stop and the calling thread reads that
    // file and every later one alone, as a single reader would: how many
    // readers there are never shows in a digest.
    DigestAhead(runtime::Pool& pool, int dir, unsigned readers, OpenFile open = {});
    // Waits for the workers to go; files queued and never taken are not read.
    ~DigestAhead();
    DigestAhead(const DigestAhead&) = delete;
    DigestAhead& operator=(const DigestAhead&) = delete;

    // Queues the file at `rel` below the folder, to be read no further than
    // `max` bytes.
    void add(std::string rel, std::uint64_t max);
    // The digest of the oldest queued file not yet taken, waiting for it if
    // need be. Called only with a file queued, by the thread that queues.
    Digest take();
    // The digest of a file that was not queued, read now by the calling
    // thread (the one that queues), under the same rule for descriptors.
    Digest read(std::string_view rel, std::uint64_t max);

private:
    // Held by the workers too: the last one lets go of it just after the
    // destructor has seen it leave.
    struct Shared;
    runtime::Pool& pool_;
    std::shared_ptr<Shared> shared_;
};

// The digest of the file at `rel` below the folder `dir`, reached as its
// metadata was (the rule for links of beneath.hpp; only a regular file),
// read no further than `max` bytes, with the length and time of the open
// file that was read (see `sha256_steady`). `open`: as for DigestAhead.
DigestAhead::Digest sha256_beneath(int dir, std::string_view rel, std::uint64_t max, const OpenFile& open = {});

}  // namespace quorvin_lib::updater
