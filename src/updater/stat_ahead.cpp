#include "updater/stat_ahead.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace quorvin_lib::updater {

namespace {

// Files per piece of work: large enough that taking one costs nothing next
// to its reads, small enough that the walking thread never waits long.
constexpr std::size_t CHUNK = 256;
// A file time read is at most 2^63 - 1 seconds, so this marks a file whose
// metadata could not be used.
constexpr std::uint64_t NONE = UINT64_MAX;
constexpr unsigned MAX_HELPERS = 3;
// How far the helpers may run ahead of the walking thread, in chunks. When
// the walker hashes, a file's metadata is read a moment before its content,
// as it would be file by file, not seconds before.
constexpr std::size_t AHEAD = 16;

}  // namespace

unsigned StatAhead::helpers_for(std::size_t n) {
    if (n < 2 * CHUNK) return 0;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(MAX_HELPERS, cores - 1);
}

StatAhead::StatAhead(const std::filesystem::path& folder, std::size_t n,
                     std::function<void(std::size_t, std::string&)> path_of, unsigned helpers)
    : folder_(folder.native()),
      // O_PATH: a folder that may be searched but not listed opens too.
      folder_fd_(::open(folder_.empty() ? "." : folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
      n_(n),
      chunks_((n + CHUNK - 1) / CHUNK),
      path_of_(std::move(path_of)),
      stats_(n),
      done_(std::make_unique<std::atomic<bool>[]>(chunks_)),
      reads_(folder_fd_) {
    for (unsigned k = 0; k < helpers && k + 1 < chunks_; ++k) {
        try {
            helpers_.emplace_back([this] { help(); });
        } catch (const std::system_error&) {
            // No thread to be had: the walking thread reads what is left itself.
            break;
        }
    }
}

StatAhead::~StatAhead() {
    stop_.store(true, std::memory_order_relaxed);
    walking_.store(SIZE_MAX, std::memory_order_relaxed);
    walking_.notify_all();
    for (auto& helper : helpers_) helper.join();
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::optional<FileStat> StatAhead::read_one(std::string& path) const {
    // The folder itself is no file of the manifest.
    if (path.empty()) return std::nullopt;
    if (folder_fd_ >= 0) return reads_(path);
    path.insert(0, folder_.empty() || folder_.back() == '/' ? folder_ : folder_ + '/');
    return stat(path.c_str());
}

void StatAhead::read_chunk(std::size_t chunk, std::string& path) {
    const std::size_t end = std::min(n_, (chunk + 1) * CHUNK);
    for (std::size_t i = chunk * CHUNK; i < end; ++i) {
        path_of_(i, path);
        auto st = read_one(path);
        stats_[i] = st ? *st : FileStat{0, NONE};
    }
    done_[chunk].store(true, std::memory_order_release);
    done_[chunk].notify_all();
}

void StatAhead::help() {
    std::string path;
    while (!stop_.load(std::memory_order_relaxed)) {
        std::size_t chunk = next_.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunks_) return;
        for (std::size_t at = walking_.load(std::memory_order_relaxed); at != SIZE_MAX && chunk > at + AHEAD;
             at = walking_.load(std::memory_order_relaxed)) {
            walking_.wait(at, std::memory_order_relaxed);
        }
        read_chunk(chunk, path);
    }
}

std::optional<FileStat> StatAhead::get(std::size_t i) {
    const std::size_t chunk = i / CHUNK;
    if (i % CHUNK == 0) {
        walking_.store(chunk, std::memory_order_relaxed);
        walking_.notify_all();
    }
    // Rather than wait for a helper, the walking thread reads the next chunk
    // nobody has taken (this one, when it is still free), until it is done.
    while (!done_[chunk].load(std::memory_order_acquire)) {
        const std::size_t free = next_.fetch_add(1, std::memory_order_relaxed);
        if (free < chunks_) {
            read_chunk(free, own_path_);
        } else {
            done_[chunk].wait(false, std::memory_order_acquire);
        }
    }
    const FileStat& st = stats_[i];
    if (st.mtime == NONE) return std::nullopt;
    return st;
}

}  // namespace quorvin_lib::updater
