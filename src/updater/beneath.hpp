#pragma once
// Reaching a file below an open folder for reading, the way the download
// places it: a link standing at the file's place is never followed (it is
// no file of the client, whatever it points to), and a path too long for one
// system call is walked folder by folder, as the download created it.
#include <optional>
#include <string_view>

#include "updater/check.hpp"

namespace quorvin_lib::updater {

// The regular file at `rel` (pieces joined by '/') below the folder `dir`:
// its length and whole-second time, or nothing for anything else (missing,
// a link, a FIFO, a device, a folder) and for a time before 1970.
std::optional<FileStat> stat_beneath(int dir, std::string_view rel);

// Opens the file at `rel` below `dir` for reading: non-blocking (a FIFO
// cannot hold the open) and never through a link at its place. A descriptor,
// or -1 with errno set.
int open_beneath(int dir, std::string_view rel);

}  // namespace quorvin_lib::updater
