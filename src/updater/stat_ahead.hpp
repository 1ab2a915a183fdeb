#pragma once
// The metadata of a list of files, read on a few threads ahead of the one
// thread that walks the list in order. On a warm check reading metadata is
// nearly all of the work, and each read is one system call that waits on
// the file system: several in flight at once finish the list sooner.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "updater/beneath.hpp"

namespace quorvin_lib::updater {

class StatAhead {
public:
    // `path_of(i, out)` replaces `out` with the path of file i relative to
    // `folder` (empty: the folder itself). It is called from the helper
    // threads, so it may only read what stays unchanged while this object
    // lives. With `helpers` 0 every read happens in `get`.
    StatAhead(const std::filesystem::path& folder, std::size_t n,
              std::function<void(std::size_t, std::string&)> path_of, unsigned helpers);
    ~StatAhead();
    StatAhead(const StatAhead&) = delete;
    StatAhead& operator=(const StatAhead&) = delete;

    // What `stat` gives for file i; until a helper has it, the calling
    // thread reads chunks itself. Called by one thread, with i rising.
    std::optional<FileStat> get(std::size_t i);

    // The helpers worth starting for `n` files on this machine.
    static unsigned helpers_for(std::size_t n);

private:
    void read_chunk(std::size_t chunk, std::string& path);
    std::optional<FileStat> read_one(std::string& path) const;
    void help();

    // The folder, opened once so that each read walks only the path below
    // it; its path when it cannot be opened (each read then says why).
    std::string folder_;
    int folder_fd_ = -1;
    const std::size_t n_;
    const std::size_t chunks_;
    std::function<void(std::size_t, std::string&)> path_of_;
    std::vector<FileStat> stats_;  // mtime NONE: no usable metadata
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::atomic<std::size_t> next_{0};  // the first chunk no thread has taken
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> walking_{0};  // the chunk the walking thread is in; SIZE_MAX: stop
    StatsBeneath reads_;  // the reads below `folder_fd_`, shared by every thread
    std::string own_path_;
    std::vector<std::jthread> helpers_;
};

}  // namespace quorvin_lib::updater
