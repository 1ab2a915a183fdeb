#include "framework/linux/single_instance.hpp"

#include "framework/linux/process.hpp"
#include "framework/xdg.hpp"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace framework::sys {

using nlohmann::json;

namespace {

constexpr std::string_view ack = "ok\n";

std::string errno_text(int e) { return std::strerror(e); }

std::expected<std::pair<sockaddr_un, socklen_t>, Error> address(const std::filesystem::path& path) {
    const std::string& name = path.native();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof addr.sun_path) {
        return std::unexpected(Error{"the single-instance socket's path is too long: " + name});
    }
    std::memcpy(addr.sun_path, name.data(), name.size());
    return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1)};
}

// A folder of this user's that nobody else may enter or write in.
std::expected<void, Error> check_private(const std::filesystem::path& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        return std::unexpected(Error{"single-instance folder " + folder.string() + ": " + errno_text(errno)});
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Error{"single-instance folder " + folder.string() + " is not a folder"});
    if (st.st_uid != ::getuid()) {
        return std::unexpected(Error{"single-instance folder " + folder.string() + " belongs to another user"});
    }
    if ((st.st_mode & 077) != 0) {
        return std::unexpected(Error{"single-instance folder " + folder.string() + " is open to other users"});
    }
    return {};
}

// Our own fallback folder, made private if it was opened up (a `chmod -R`,
// a restored backup): tightened through the opened folder itself, so a link
// or another folder put in its place meanwhile is never the one changed.
// Another user's folder, or a link, is refused as it is.
std::expected<void, Error> make_private(const std::filesystem::path& folder) {
    auto refused = [&](std::string why) {
        return std::unexpected(Error{"single-instance folder " + folder.string() + std::move(why)});
    };
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        // A link gives ENOTDIR or ELOOP here; only its wording is looked up.
        struct stat st{};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refused(" is a link");
        if (e == ENOTDIR) return refused(" is not a folder");
        return refused(": " + errno_text(e));
    }
    struct stat st{};
    std::expected<void, Error> result;
    if (::fstat(fd, &st) != 0) {
        result = refused(": " + errno_text(errno));
    } else if (st.st_uid != ::geteuid()) {
        // Checked before anything is changed: as root fchmod would succeed
        // on anybody's folder.
        result = refused(" belongs to another user");
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        result = refused(" is open to other users and cannot be made private: " + errno_text(errno));
    }
    ::close(fd);
    return result;
}

std::expected<uid_t, Error> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return std::unexpected(Error{"cannot read the peer's credentials: " + errno_text(errno)});
    }
    return cred.uid;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The second start's side: the socket is connected to the running start.
std::expected<void, Error> hand_over(int fd, const Handover& mine, std::chrono::steady_clock::time_point deadline) {
    // The folder is ours alone, but the check costs nothing: only a holder
    // running as this user gets our folder and arguments.
    auto uid = peer_uid(fd);
    if (!uid) return std::unexpected(uid.error());
    if (*uid != ::getuid()) {
        return std::unexpected(Error{"the single-instance socket is held by another user (uid " +
                                     std::to_string(*uid) + ")"});
    }
    std::string line = encode_handover(mine);
    std::size_t sent = 0;
    while (sent < line.size()) {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::unexpected(Error{"the running instance did not take the hand-over in time"});
        ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            return std::unexpected(Error{"the running instance refused the hand-over"});
        }
        if (n < 0) return std::unexpected(Error{"hand-over: " + errno_text(errno)});
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    while (reply.size() < ack.size()) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::unexpected(Error{"the running instance did not acknowledge the hand-over in time"});
        char buf[16];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::unexpected(Error{"the running instance refused the hand-over"});
        reply.append(buf, static_cast<std::size_t>(n));
    }
    if (reply.substr(0, ack.size()) != ack) return std::unexpected(Error{"the running instance refused the hand-over"});
    return {};
}

}  // namespace

Handover current_handover() {
    Handover h;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) h.cwd = cwd.string();
    h.args = own_command_line();
    return h;
}

std::string instance_socket_name(std::string_view identifier) { return std::string(identifier) + ".instance"; }

std::expected<std::filesystem::path, Error> instance_folder(std::string_view identifier, const char* xdg_runtime_dir,
                                                            const char* xdg_cache_home, const char* home) {
    if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier.front() == '.') {
        return std::unexpected(Error{"the application identifier cannot name a single-instance socket"});
    }
    // The runtime folder is the place for it, when it is what the rules say
    // (absolute, this user's, 0700); otherwise it is not used at all.
    if (xdg_runtime_dir && *xdg_runtime_dir == '/' && check_private(xdg_runtime_dir)) {
        return std::filesystem::path(xdg_runtime_dir);
    }
    auto cache = xdg::cache_home(xdg_cache_home, home);
    if (!cache) return std::unexpected(Error{"no folder for the single-instance socket: " + cache.error().message});
    std::filesystem::path folder = *cache / std::string(identifier);
    std::error_code ec;
    std::filesystem::create_directories(*cache, ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(Error{"single-instance folder " + folder.string() + ": " + errno_text(errno)});
    }
    if (auto ok = make_private(folder); !ok) return std::unexpected(ok.error());
    return folder;
}

std::string encode_handover(const Handover& handover) {
    json j{{"cwd", handover.cwd}, {"args", handover.args}};
    // Folders and arguments are bytes, not always UTF-8; a stray byte
    // becomes U+FFFD rather than failing the hand-over.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::expected<Handover, Error> decode_handover(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(Error{"hand-over is not a JSON object"});
    auto cwd = j.find("cwd");
    auto args = j.find("args");
    if (cwd == j.end() || !cwd->is_string()) return std::unexpected(Error{"hand-over without a working folder"});
    if (args == j.end() || !args->is_array()) return std::unexpected(Error{"hand-over without arguments"});
    Handover h;
    h.cwd = cwd->get<std::string>();
    for (auto& a : *args) {
        if (!a.is_string()) return std::unexpected(Error{"hand-over argument is not a string"});
        h.args.push_back(a.get<std::string>());
    }
    return h;
}

// ---- the first start's end ----

namespace {
struct Reading;
}

struct InstanceGuard::Impl {
    int fd = -1;
    int lock_fd = -1;
    std::filesystem::path socket_path;
    GSocketService* service = nullptr;
    GMainContext* context = nullptr;
    std::function<void(Handover)> on_handover;
    uid_t allowed_uid = 0;
    ListenLimits limits;
    std::list<std::unique_ptr<Reading>> held;  // oldest first
};

namespace {

// One accepted connection until its line has come, or it is dropped.
struct Reading {
    InstanceGuard::Impl* guard = nullptr;
    GSocketConnection* connection = nullptr;
    GSource* input = nullptr;
    GSource* timer = nullptr;
    std::string line;
    std::list<std::unique_ptr<Reading>>::iterator place;

    ~Reading() {
        for (GSource* s : {input, timer}) {
            if (s) {
                g_source_destroy(s);
                g_source_unref(s);
            }
        }
        g_socket_close(g_socket_connection_get_socket(connection), nullptr);
        g_object_unref(connection);
    }
};

// Closes the connection and forgets it; `r` is gone afterwards.
void drop(Reading* r) { r->guard->held.erase(r->place); }

gboolean deadline_passed(gpointer data) {
    // Dropping destroys this very source; GLib holds it until we return.
    drop(static_cast<Reading*>(data));
    return G_SOURCE_REMOVE;
}

void line_complete(Reading* r) {
    auto handover = decode_handover(r->line);
    if (!handover) {
        drop(r);
        return;
    }
    int fd = g_socket_get_fd(g_socket_connection_get_socket(r->connection));
    // A few bytes into a local socket's empty buffer: this does not block,
    // and a peer that has gone only loses its acknowledgement.
    (void)::send(fd, ack.data(), ack.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    auto callback = r->guard->on_handover;
    drop(r);
    if (callback) callback(std::move(*handover));
}

gboolean readable(GSocket* socket, GIOCondition, gpointer data) {
    auto* r = static_cast<Reading*>(data);
    const std::size_t bound = r->guard->limits.max_line;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(g_socket_get_fd(socket), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        if (n <= 0) {
            drop(r);
            return G_SOURCE_REMOVE;
        }
        auto got = static_cast<std::size_t>(n);
        const char* end = static_cast<const char*>(std::memchr(buf, '\n', got));
        std::size_t take = end ? static_cast<std::size_t>(end - buf) : got;
        // Counted as it arrives: a peer that never ends its line holds at
        // most the bound, never what it sends.
        if (r->line.size() + take > bound) {
            drop(r);
            return G_SOURCE_REMOVE;
        }
        r->line.append(buf, take);
        if (end) {
            line_complete(r);
            return G_SOURCE_REMOVE;
        }
    }
}

gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* guard = static_cast<InstanceGuard::Impl*>(data);
    GSocket* socket = g_socket_connection_get_socket(connection);
    auto uid = peer_uid(g_socket_get_fd(socket));
    // Only our own user's starts are heard; others get no answer at all.
    if (!uid || *uid != guard->allowed_uid) return TRUE;
    // At the bound the oldest goes, not the newcomer: a real start sends its
    // line at once, so a flood that keeps every place filled still cannot
    // keep it out, and the descriptors held stay few.
    if (guard->limits.max_held == 0) return TRUE;
    while (guard->held.size() >= guard->limits.max_held) guard->held.pop_front();

    auto owned = std::make_unique<Reading>();
    Reading* r = owned.get();
    r->guard = guard;
    r->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
    r->place = guard->held.insert(guard->held.end(), std::move(owned));
    r->input = g_socket_create_source(socket, G_IO_IN, nullptr);
    g_source_set_callback(r->input, G_SOURCE_FUNC(readable), r, nullptr);
    g_source_attach(r->input, guard->context);
    r->timer = g_timeout_source_new(static_cast<guint>(guard->limits.idle_deadline.count()));
    g_source_set_callback(r->timer, deadline_passed, r, nullptr);
    g_source_attach(r->timer, guard->context);
    return TRUE;
}

}  // namespace

InstanceGuard::InstanceGuard(int fd, int lock_fd, std::filesystem::path socket_path) : impl_(std::make_unique<Impl>()) {
    impl_->fd = fd;
    impl_->lock_fd = lock_fd;
    impl_->socket_path = std::move(socket_path);
}

InstanceGuard::~InstanceGuard() {
    if (impl_->service) {
        g_socket_service_stop(impl_->service);
        g_socket_listener_close(G_SOCKET_LISTENER(impl_->service));
        g_object_unref(impl_->service);
    } else if (impl_->fd >= 0) {
        ::close(impl_->fd);
    }
    impl_->held.clear();
    if (impl_->context) g_main_context_unref(impl_->context);
    // Removed while the lock is still held: no later start's socket is lost.
    if (!impl_->socket_path.empty()) ::unlink(impl_->socket_path.c_str());
    if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);
}

std::expected<void, Error> InstanceGuard::listen(std::function<void(Handover)> on_handover, uid_t allowed_uid,
                                                 ListenLimits limits) {
    if (impl_->service) return std::unexpected(Error{"the single-instance guard listens already"});
    impl_->on_handover = std::move(on_handover);
    impl_->allowed_uid = allowed_uid;
    impl_->limits = limits;
    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(impl_->fd, &error);
    if (!socket) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected(Error{"single-instance socket: " + text});
    }
    impl_->service = g_socket_service_new();
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(impl_->service), socket, nullptr, &error)) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        g_object_unref(socket);
        g_object_unref(impl_->service);
        impl_->service = nullptr;
        impl_->fd = -1;  // the GSocket owned it
        return std::unexpected(Error{"single-instance socket: " + text});
    }
    g_object_unref(socket);  // the listener keeps its own reference
    // The service accepts on this context; each connection's reading and
    // deadline run there too.
    impl_->context = g_main_context_ref_thread_default();
    g_signal_connect(impl_->service, "incoming", G_CALLBACK(incoming), impl_.get());
    g_socket_service_start(impl_->service);
    return {};
}

std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, Error> acquire_instance(
    std::string_view identifier, const Handover& mine, std::chrono::milliseconds timeout,
    std::optional<std::filesystem::path> folder) {
    if (!folder) {
        auto found = instance_folder(identifier, std::getenv("XDG_RUNTIME_DIR"), std::getenv("XDG_CACHE_HOME"),
                                     std::getenv("HOME"));
        if (!found) return std::unexpected(found.error());
        folder = std::move(*found);
    }
    std::filesystem::path socket_path = *folder / instance_socket_name(identifier);
    std::filesystem::path lock_path = socket_path;
    lock_path += ".lock";
    auto addr = address(socket_path);
    if (!addr) return std::unexpected(addr.error());

    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Close-on-exec: the game and every other program we start must not
        // keep the lock after we are gone.
        int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd < 0) return std::unexpected(Error{"single-instance lock " + lock_path.string() + ": " + errno_text(errno)});
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            // Ours. A socket file still there was left by a start that ended
            // without removing it.
            ::unlink(socket_path.c_str());
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                int e = errno;
                ::close(lock_fd);
                return std::unexpected(Error{"socket: " + errno_text(e)});
            }
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0 ||
                ::listen(fd, 16) != 0) {
                int e = errno;
                ::close(fd);
                ::unlink(socket_path.c_str());
                ::close(lock_fd);
                return std::unexpected(Error{"single-instance socket " + socket_path.string() + ": " + errno_text(e)});
            }
            return std::unique_ptr<InstanceGuard>(std::make_unique<InstanceGuard>(fd, lock_fd, socket_path));
        }
        int lock_errno = errno;
        ::close(lock_fd);
        if (lock_errno != EWOULDBLOCK && lock_errno != EINTR) {
            return std::unexpected(Error{"single-instance lock " + lock_path.string() + ": " + errno_text(lock_errno)});
        }

        // Held: hand over to its holder.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(Error{"socket: " + errno_text(errno)});
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) == 0) {
            auto r = hand_over(fd, mine, deadline);
            ::close(fd);
            if (!r) return std::unexpected(r.error());
            return HandedOver{};
        }
        int e = errno;
        ::close(fd);
        // Refused or missing: the holder has the lock but is not listening
        // yet, or has just gone. Try both again until the time is up.
        if (e != ECONNREFUSED && e != ENOENT && e != EAGAIN) return std::unexpected(Error{"connect: " + errno_text(e)});
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(Error{"another instance holds the single-instance lock but does not answer"});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace framework::sys
