#pragma once
// Reaching a file below the client folder by one rule, so that what the check
// reads is what the download can write. A link standing for a folder on the
// way is followed only when nobody but this user (or root) could have placed
// it: the folder that holds it, seen through its own open descriptor, can be
// written by no one else. Such a link is the player's own (a folder moved to
// another disk, a link left in its place). A link that someone else could
// have placed is never followed, and neither is a link at the file's own
// place: it is no file of the client, whatever it points to. A path too long
// for one system call is walked folder by folder by the same rule. Also the
// metadata so read (`FileStat`), which the check compares and the download
// records.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/file_io.hpp"

namespace quorvin_lib::updater {

struct FileStat {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds since 1970
    bool operator==(const FileStat&) const = default;
};

// Length and whole-second modification time of a regular file, or nothing
// when it is anything else (a link at its place included: never followed),
// when either cannot be read or the time lies before 1970.
std::optional<FileStat> stat(const std::filesystem::path& path);
std::optional<FileStat> stat(const char* path);
// The same for `path` relative to the open folder `dir`, however long.
std::optional<FileStat> stat(int dir, const char* path);

// How a reader opens the file at `rel` below the open folder `dir`: a
// descriptor, or -1 with errno set.
using OpenFile = std::function<int(int dir, std::string_view rel)>;

// Where and why a walk below the client folder stopped.
struct WalkStop {
    enum class Why : std::uint8_t {
        failed,        // the system's own error: nothing there, a file there, no access
        foreign_link,  // a link held by a folder that others can write: not followed
        unreachable,   // the player's link, whose place cannot be reached (a disk unplugged)
    };
    Why why = Why::failed;
    std::string folder;  // the pieces up to the one that stopped it, joined by '/'
    std::error_code error;
};

// Opens the folder made of `pieces` below `root`, each piece by the rule
// above (`root` itself is taken as it is). With `create`, missing folders are
// made; a link whose place is missing is unreachable, never made.
std::expected<file_io::Dir, WalkStop> open_folder_beneath(file_io::Dir root, std::span<const std::string_view> pieces,
                                                          bool create);

// The regular file at `rel` (pieces joined by '/') below the folder `dir`:
// its length and whole-second time, or nothing for anything else (missing,
// a link at its place, a FIFO, a device, a folder, a folder on the way that
// the rule does not let through) and for a time before 1970.
std::optional<FileStat> stat_beneath(int dir, std::string_view rel);

// stat_beneath for many files below one folder, from any number of threads.
// The folders it reaches stay open (up to KEPT of them; those out of reach
// are remembered too), so each file of a warm check costs one system call,
// in whatever order the manifest lists them.
class StatsBeneath {
public:
    explicit StatsBeneath(int dir) : dir_(dir) {}
    std::optional<FileStat> operator()(std::string_view rel) const;

private:
    static constexpr std::size_t KEPT = 256;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // The folder `parent` below `dir_` (-1: out of reach); `spare` holds it
    // when it is not kept.
    int folder(std::string_view parent, file_io::Dir& spare) const;

    int dir_;
    mutable std::shared_mutex mutex_;
    mutable std::unordered_map<std::string, file_io::Dir, Hash, std::equal_to<>> folders_;
};

// Opens the file at `rel` below `dir` for reading: non-blocking (a FIFO
// cannot hold the open), never through a link at its place, and through a
// folder on the way only as the rule allows. A descriptor, or -1 with errno set.
int open_beneath(int dir, std::string_view rel);

}  // namespace quorvin_lib::updater
