#pragma once
// One running application per user: the first start binds an abstract Unix
// socket named from the application identifier and the user id; a later
// start finds it bound, sends its working folder and arguments as one JSON
// line, waits for the acknowledgement and ends. Binding decides the race:
// of any number of simultaneous starts, exactly one binds.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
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

// The socket's abstract name (without the leading NUL byte).
std::string instance_socket_name(std::string_view identifier, uid_t uid);

std::string encode_handover(const Handover& handover);  // one line, ending in '\n'
std::expected<Handover, Error> decode_handover(std::string_view line);

// The first start's end: accepts hand-overs on the GLib main context that is
// the thread's default when listen() is called.
class InstanceGuard {
public:
    explicit InstanceGuard(int fd);
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // `on_handover` runs on that main context for every hand-over from a
    // peer running as `allowed_uid`; connections of any other user are
    // dropped unanswered.
    std::expected<void, Error> listen(std::function<void(Handover)> on_handover, uid_t allowed_uid);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

struct HandedOver {};

// Either this process is the first (and gets the guard to listen with) or
// the running one took `mine`. An error: the name is held but its holder did
// not take the hand-over within `timeout` (or is another user's).
std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, Error> acquire_instance(
    std::string_view identifier, const Handover& mine, std::chrono::milliseconds timeout);

}  // namespace framework::sys
