#pragma once
// Reaching a file below an open folder for reading, the way the download
// places it: a link standing at the file's place is never followed (it is
// no file of the client, whatever it points to), and a path too long for one
// system call is walked folder by folder, as the download created it. Also
// the metadata so read (`FileStat`), which the check compares and the
// download records.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvin_lib::updater {

struct FileStat {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds since 1970
};

// Length and whole-second modification time of a regular file, or nothing
// when it is anything else (a link at its place included: never followed),
// when either cannot be read or the time lies before 1970.
std::optional<FileStat> stat(const std::filesystem::path& path);
std::optional<FileStat> stat(const char* path);
// The same for `path` relative to the open folder `dir`, however long.
std::optional<FileStat> stat(int dir, const char* path);

// The regular file at `rel` (pieces joined by '/') below the folder `dir`:
// its length and whole-second time, or nothing for anything else (missing,
// a link, a FIFO, a device, a folder) and for a time before 1970.
std::optional<FileStat> stat_beneath(int dir, std::string_view rel);

// Opens the file at `rel` below `dir` for reading: non-blocking (a FIFO
// cannot hold the open) and never through a link at its place. A descriptor,
// or -1 with errno set.
int open_beneath(int dir, std::string_view rel);

}  // namespace quorvin_lib::updater
