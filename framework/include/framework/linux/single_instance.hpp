#pragma once
// One running application per user: the first start takes a lock and binds
// a Unix socket, both named from the application identifier, in a folder
// only this user can create files in ($XDG_RUNTIME_DIR, else a private
// folder under the cache home); a later start finds the lock taken, sends
// its working folder and arguments over the socket as one JSON line, waits
// for the acknowledgement and ends. The lock decides the race: of any
// number of simultaneous starts, exactly one takes it, and it goes with its
// process, so a socket left by a crash is simply replaced. (An abstract
// socket name would be open to every local user: whoever bound it first
// would keep every launcher of ours from starting.)
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "framework/error.hpp"

namespace framework::sys {

struct Handover {
    std::string cwd;
    std::vector<std::string> args;  // the whole command line, program first
    bool operator==(const Handover&) const = default;
};

// What this process would hand over: its working folder and command line.
Handover current_handover();

// The folder of the socket and its lock: `xdg_runtime_dir` when it is an
// absolute path to a folder of this user's that nobody else may enter
// (mode 0700), else "<cache home>/<identifier>", made 0700 if missing or
// open to others; that one is refused when it is a link or another user's.
std::expected<std::filesystem::path, Error> instance_folder(std::string_view identifier, const char* xdg_runtime_dir,
                                                            const char* xdg_cache_home, const char* home);
// The socket's file name in that folder.
std::string instance_socket_name(std::string_view identifier);

std::string encode_handover(const Handover& handover);  // one line, ending in '\n'
std::expected<Handover, Error> decode_handover(std::string_view line);

// What the first start holds for the connections that reach it. A real
// second start connects, sends its line and waits for the answer at once,
// so any connection that has not sent a whole line by the deadline is not
// one, nor is a line past the bound (a hand-over is a folder and a command
// line). At most `max_held` connections are held at once; a new one pushes
// out the oldest.
struct ListenLimits {
    std::size_t max_line = std::size_t{1} << 20;
    std::chrono::milliseconds idle_deadline{5000};
    std::size_t max_held = 64;
};

// The first start's end: accepts hand-overs on the GLib main context that is
// the thread's default when listen() is called.
class InstanceGuard {
public:
    // `fd` listens on `socket_path`; `lock_fd` holds the lock.
    InstanceGuard(int fd, int lock_fd, std::filesystem::path socket_path);
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // `on_handover` runs on that main context for every hand-over from a
    // peer running as `allowed_uid`; connections of any other user are
    // dropped unanswered, and so are those past `limits`. The guard is
    // destroyed on the thread of that context.
    std::expected<void, Error> listen(std::function<void(Handover)> on_handover, uid_t allowed_uid,
                                      ListenLimits limits = {});

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

struct HandedOver {};

// Either this process is the first (and gets the guard to listen with) or
// the running one took `mine`. An error: the lock is held but its holder did
// not take the hand-over within `timeout` (or is another user's), or there
// is no private folder for the socket. The folder comes from this process's
// environment unless `folder` is given.
std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, Error> acquire_instance(
    std::string_view identifier, const Handover& mine, std::chrono::milliseconds timeout,
    std::optional<std::filesystem::path> folder = std::nullopt);

}  // namespace framework::sys
