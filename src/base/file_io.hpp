#pragma once
// The launcher's own files: those inside the client folder, reached from an
// open folder one piece at a time without following links, and the player's,
// by path (its exchange folder, its position file). Whole-file reads with a
// size bound, whole-file writes, and whole-file replacement that a crash or a
// full disk cannot leave half done.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvin_lib::file_io {

// An open folder (a descriptor), closed when it goes.
class Dir {
public:
    Dir() = default;
    explicit Dir(int fd) : fd_(fd) {}
    ~Dir();
    Dir(Dir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Dir& operator=(Dir&& other) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Opens `root` (links followed: it is where the player chose to keep the
// game) and then each of `pieces` below it as a folder, never following a
// link: a link standing for one of them is refused (ELOOP), so nothing below
// can be reached outside `root`. With `create`, missing folders are made.
std::expected<Dir, std::error_code> open_dir(const std::filesystem::path& root,
                                             std::span<const std::string_view> pieces, bool create);

// The whole content of the regular file `name` in `dir`, not through a link.
// Anything else (a link, a FIFO, a device, a folder) is an error, and so is a
// file longer than `max` bytes (EFBIG): it is never read into memory.
std::expected<std::string, std::error_code> read_bounded(const Dir& dir, const char* name, std::size_t max);

// Replaces `name` in `dir` with `bytes`: written whole into a fresh file
// beside it, flushed to disk, then renamed over it, so a reader sees the old
// file or the new one and never a part. Whatever stood at `name` that is not
// a folder (a link included, which is never followed) is replaced. The fresh
// file is ".<name>.<pid>.<n>.nuevo", locked by its writer until the rename;
// those of `name` that no live writer holds (left by a crash) are removed
// first, and nothing else beside it is touched.
std::expected<void, std::error_code> replace_whole(const Dir& dir, const char* name, std::string_view bytes);

// Takes the next piece of a file's bytes; false once a write failed, after
// which the rest need not be made.
using Writer = std::function<bool(std::string_view)>;
// Hands a file's bytes to the writer piece by piece, in order.
using Pieces = std::function<void(const Writer&)>;
// As above, with the bytes made piece by piece as they are written: a large
// file never needs to be held whole.
std::expected<void, std::error_code> replace_whole(const Dir& dir, const char* name, const Pieces& pieces);

// Writes all of `bytes` to `fd` (a write that takes nothing is an I/O error).
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// The permission bits this process gives new files (its umask), read
// without changing it.
mode_t current_umask();

// The whole content of the regular file `path` (links followed), at most
// `max` bytes: a longer file is an error (EFBIG) and never read into memory,
// whatever size it claims. A folder is an error (EISDIR), and so is anything
// else that is no regular file (EINVAL): a FIFO is never waited on.
std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path, std::size_t max);

// Creates or truncates `path` and writes `bytes` in place.
std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` atomically: written whole to a new file beside
// it, flushed to disk, then renamed over it, so a reader sees the old content
// or the new one and never a part. The new file is removed on failure, and
// those a crash left are removed at the next write, as above. The file is
// readable and writable by the user only.
std::expected<void, std::error_code> replace_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvin_lib::file_io
