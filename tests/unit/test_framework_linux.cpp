// The Linux calls: single-instance guard, process start, system opener.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <algorithm>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <glib.h>

#include "framework/linux/opener.hpp"
#include "framework/linux/process.hpp"
#include "framework/linux/single_instance.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace sys = framework::sys;

namespace {

std::string unique_identifier() {
    std::random_device rd;
    return "test.quorvin.guard." + std::to_string(::getpid()) + "." + std::to_string(rd());
}

// A private folder (0700) for the sockets of one test.
struct SocketFolder {
    test_support::TempDir dir{"quorvin-guard"};
    SocketFolder() { std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all); }
    const std::filesystem::path& path() const { return dir.path(); }
};

// A GLib main context on a thread of its own, standing in for the first
// start's main loop.
class LoopThread {
public:
    LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
    ~LoopThread() {
        if (thread_.joinable()) {
            g_main_loop_quit(loop_);
            thread_.join();
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    // Runs `setup` on the loop's thread with its context as the default, then the loop.
    void start(std::function<void()> setup) {
        std::atomic<bool> ready{false};
        thread_ = std::thread([this, setup = std::move(setup), &ready] {
            g_main_context_push_thread_default(context_);
            setup();
            ready = true;
            g_main_loop_run(loop_);
            guard_holder.reset();  // released on the thread that used it
            g_main_context_pop_thread_default(context_);
        });
        while (!ready) std::this_thread::sleep_for(1ms);
    }
    std::unique_ptr<sys::InstanceGuard> guard_holder;

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

// The process's working folder, for one scope.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::filesystem::path& to) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ~WorkingFolder() { std::filesystem::current_path(before_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::filesystem::path before_;
};

// The user the cases of another user run as (and own folders as): nobody.
constexpr uid_t other_uid = 65534;

// A child process running as `other_uid`: it runs `body` and ends with its
// status. It was forked from a process with threads, so `body` makes plain
// system calls only (no allocation). However the test ends, the child goes:
// it is killed and reaped here, and an alarm ends it should this process die.
class OtherUser {
public:
    template <class Body>
    explicit OtherUser(Body body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(60);
            if (::setgroups(0, nullptr) != 0 || ::setgid(other_uid) != 0 || ::setuid(other_uid) != 0) ::_exit(90);
            ::_exit(body());
        }
    }
    ~OtherUser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    bool started() const { return pid_ > 0; }
    // The child's exit status, or -1 when it did not exit by itself.
    int wait() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// A pipe whose ends close with it.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

sockaddr_un unix_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

}  // namespace

TEST(FrameworkSingleInstance, SecondStartHandsItsFolderAndArgumentsToTheFirst) {
    auto id = unique_identifier();
    SocketFolder folder;
    auto first = sys::acquire_instance(id, {"/", {"primero"}}, 2s, folder.path());
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<sys::InstanceGuard>>(*first));

    std::mutex m;
    std::vector<sys::Handover> received;
    LoopThread loop;
    loop.guard_holder = std::move(std::get<std::unique_ptr<sys::InstanceGuard>>(*first));
    loop.start([&] {
        auto r = loop.guard_holder->listen(
            [&](sys::Handover h) {
                std::lock_guard lock(m);
                received.push_back(std::move(h));
            },
            ::getuid());
        ASSERT_TRUE(r);
    });

    sys::Handover mine{"/tmp/carpeta con espacios", {"QuorvinLauncher", "--algo", "ñandú", ""}};
    auto second = sys::acquire_instance(id, mine, 5s, folder.path());
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(std::holds_alternative<sys::HandedOver>(*second));
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(m);
        return received.size() == 1;
    }));
    EXPECT_EQ(received[0], mine);

    // Another identifier is another application: it becomes a first start.
    auto other = sys::acquire_instance(id + ".otra", mine, 2s, folder.path());
    ASSERT_TRUE(other);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<sys::InstanceGuard>>(*other));
}

TEST(FrameworkSingleInstance, PeersOfAnotherUserAreNotHeard) {
    auto id = unique_identifier();
    SocketFolder folder;
    auto first = sys::acquire_instance(id, {"/", {}}, 2s, folder.path());
    ASSERT_TRUE(first);
    std::atomic<int> calls{0};
    LoopThread loop;
    loop.guard_holder = std::move(std::get<std::unique_ptr<sys::InstanceGuard>>(*first));
    // The guard hears only this uid; the test's own process is "another user".
    loop.start([&] { ASSERT_TRUE(loop.guard_holder->listen([&](sys::Handover) { ++calls; }, ::getuid() + 1)); });

    auto second = sys::acquire_instance(id, {"/", {"x"}}, 500ms, folder.path());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("refused the hand-over"), std::string::npos) << second.error().message;
    EXPECT_EQ(calls.load(), 0);
}

TEST(FrameworkSingleInstance, SimultaneousStartsGiveExactlyOneFirst) {
    auto id = unique_identifier();
    SocketFolder folder;
    constexpr int starts = 8;
    std::vector<std::thread> threads;
    std::atomic<int> firsts{0}, failures{0};
    std::mutex m;
    std::vector<std::unique_ptr<sys::InstanceGuard>> guards;
    for (int i = 0; i < starts; ++i) {
        threads.emplace_back([&] {
            // Short time-out: nobody listens, so the others cannot hand over.
            auto r = sys::acquire_instance(id, {"/", {}}, 200ms, folder.path());
            if (r && std::holds_alternative<std::unique_ptr<sys::InstanceGuard>>(*r)) {
                ++firsts;
                std::lock_guard lock(m);
                guards.push_back(std::move(std::get<std::unique_ptr<sys::InstanceGuard>>(*r)));
            } else if (!r) {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(firsts.load(), 1);
    EXPECT_EQ(failures.load(), starts - 1);
}

TEST(FrameworkSingleInstance, AStartThatEndedLeavesNothingThatBlocksTheNext) {
    auto id = unique_identifier();
    SocketFolder folder;
    auto socket_path = folder.path() / sys::instance_socket_name(id);
    {
        auto first = sys::acquire_instance(id, {"/", {}}, 2s, folder.path());
        ASSERT_TRUE(first) << first.error().message;
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<sys::InstanceGuard>>(*first));
        EXPECT_TRUE(std::filesystem::is_socket(socket_path));
    }
    EXPECT_FALSE(std::filesystem::exists(socket_path)) << "removed by the guard";

    // A crashed start leaves its socket file (and an unlocked lock file):
    // the next start is the first, not a start waiting for a dead peer.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::is_socket(socket_path));
    auto next = sys::acquire_instance(id, {"/", {}}, 500ms, folder.path());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<sys::InstanceGuard>>(*next));
}

TEST(FrameworkSingleInstance, TheSocketLivesInAFolderOnlyThisUserCanCreateIn) {
    const std::string id = "test.quorvin.folder";
    test_support::TempDir dir;
    auto make = [&](const std::string& name, std::filesystem::perms perms) {
        auto p = dir.path() / name;
        std::filesystem::create_directories(p);
        std::filesystem::permissions(p, perms);
        return p;
    };
    using P = std::filesystem::perms;
    auto runtime = make("run", P::owner_all);
    auto group_runtime = make("run-grupo", P::owner_all | P::group_read | P::group_exec);
    auto others_runtime = make("run-otros", P::owner_all | P::others_exec);
    std::filesystem::create_directory_symlink(runtime, dir.path() / "run-link");
    auto home = dir.path() / "home";
    auto cache_fallback = home / ".cache" / id;

    struct Case {
        const char* what;
        std::string runtime_dir;  // empty: unset
        std::filesystem::path want;
    };
    const Case cases[] = {
        {"a private runtime folder", runtime.string(), runtime},
        {"no runtime folder", "", cache_fallback},
        // Relative to the working folder, "run" names the private folder
        // above: only its form refuses it.
        {"a relative runtime folder", "run", cache_fallback},
        {"a runtime folder open to its group", group_runtime.string(), cache_fallback},
        {"a runtime folder others may pass through", others_runtime.string(), cache_fallback},
        {"a runtime folder that is a link", (dir.path() / "run-link").string(), cache_fallback},
        {"a missing runtime folder", (dir.path() / "no-hay").string(), cache_fallback},
    };
    {
        WorkingFolder here(dir.path());
        for (const auto& c : cases) {
            auto got = sys::instance_folder(id, c.runtime_dir.empty() ? nullptr : c.runtime_dir.c_str(), nullptr,
                                            home.c_str());
            ASSERT_TRUE(got) << c.what << ": " << got.error().message;
            EXPECT_EQ(*got, c.want) << c.what;
        }
    }
    // The fallback was made private.
    auto mode = std::filesystem::status(cache_fallback).permissions();
    EXPECT_EQ(mode & (P::group_all | P::others_all), P::none);

    // No place at all, or an identifier that is a path.
    EXPECT_FALSE(sys::instance_folder(id, nullptr, nullptr, nullptr));
    EXPECT_FALSE(sys::instance_folder("../fuera", runtime.c_str(), nullptr, nullptr));
}

// A fallback folder opened up by the user (a `chmod -R`, a restored backup)
// would otherwise stop every start for good: it is ours, so it is made
// private and used. One that is not ours to change is refused untouched.
TEST(FrameworkSingleInstance, AnOpenedFallbackFolderOfOursIsTightenedAndOthersAreRefused) {
    const std::string id = "test.quorvin.folder";
    struct Case {
        const char* what;
        mode_t mode;
        bool other_user;  // owned by `other_uid`
        bool link;        // the folder's name is a link to a folder of ours
        const char* refusal;  // nullptr: tightened and used
    };
    const Case cases[] = {
        {"ours at 0755", 0755, false, false, nullptr},
        {"ours at 0770", 0770, false, false, nullptr},
        {"ours at 0700", 0700, false, false, nullptr},
        {"another user's at 0755", 0755, true, false, "belongs to another user"},
        {"another user's at 0700", 0700, true, false, "belongs to another user"},
        {"a link to a folder of ours at 0755", 0755, false, true, "is a link"},
    };
    for (const auto& c : cases) {
        if (c.other_user && ::geteuid() != 0) {
            std::cout << "skipped (needs root to give a folder away): " << c.what << "\n";
            continue;
        }
        test_support::TempDir dir;
        auto home = dir.path() / "home";
        auto folder = home / ".cache" / id;
        std::filesystem::create_directories(folder.parent_path());
        auto real = c.link ? dir.path() / "real" : folder;
        std::filesystem::create_directory(real);
        ASSERT_EQ(::chmod(real.c_str(), c.mode), 0) << c.what;
        if (c.link) std::filesystem::create_directory_symlink(real, folder);
        if (c.other_user) {
            ASSERT_EQ(::chown(real.c_str(), other_uid, other_uid), 0) << c.what;
        }

        auto got = sys::instance_folder(id, nullptr, nullptr, home.c_str());
        struct stat st{};
        ASSERT_EQ(::lstat(real.c_str(), &st), 0) << c.what;
        if (!c.refusal) {
            ASSERT_TRUE(got) << c.what << ": " << got.error().message;
            EXPECT_EQ(*got, folder) << c.what;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
            // And it holds a working socket.
            auto first = sys::acquire_instance(id, {"/", {}}, 2s, *got);
            ASSERT_TRUE(first) << c.what << ": " << first.error().message;
            EXPECT_TRUE(std::holds_alternative<std::unique_ptr<sys::InstanceGuard>>(*first)) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what << " was used";
            EXPECT_NE(got.error().message.find(c.refusal), std::string::npos) << c.what << ": " << got.error().message;
            EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what << ": changed although it was refused";
        }
    }
}

// As root the cases can make what another local user would: folders they
// own, a socket they hold, a connection they make.
class FrameworkSingleInstanceOtherUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making another user's folders and processes needs root";
    }
};

TEST_F(FrameworkSingleInstanceOtherUser, FoldersOfAnotherUserAreNeverUsed) {
    const std::string id = "test.quorvin.folder";
    test_support::TempDir dir;
    auto theirs = dir.path() / "run-ajena";
    std::filesystem::create_directory(theirs);
    std::filesystem::permissions(theirs, std::filesystem::perms::owner_all);
    ASSERT_EQ(::chown(theirs.c_str(), other_uid, other_uid), 0);
    auto home = dir.path() / "home";
    auto cache_fallback = home / ".cache" / id;

    auto got = sys::instance_folder(id, theirs.c_str(), nullptr, home.c_str());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, cache_fallback) << "a private runtime folder of another user is passed over";

    ASSERT_EQ(::chown(cache_fallback.c_str(), other_uid, other_uid), 0);
    auto refused = sys::instance_folder(id, nullptr, nullptr, home.c_str());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("belongs to another user"), std::string::npos) << refused.error().message;
}

TEST_F(FrameworkSingleInstanceOtherUser, AHandOverNeverGoesToAHolderOfAnotherUser) {
    auto id = unique_identifier();
    test_support::TempDir folder{"quorvin-guard"};
    ASSERT_EQ(::chown(folder.path().c_str(), other_uid, other_uid), 0);
    const auto socket_path = folder.path() / sys::instance_socket_name(id);
    const std::string lock_path = socket_path.string() + ".lock";
    const sockaddr_un addr = unix_address(socket_path);
    Pipe ready, heard;
    // The other user holds the lock and the socket and would acknowledge
    // any hand-over; it reports how many bytes it was sent.
    OtherUser holder([&] {
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 91;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
            return 92;
        }
        if (::write(ready.fd[1], "r", 1) != 1) return 93;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return 94;
        char buf[4096];
        long total = 0;
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
            total += n;
            if (buf[n - 1] == '\n') ::write(c, "ok\n", 3);
        }
        return ::write(heard.fd[1], &total, sizeof total) == sizeof total ? 0 : 95;
    });
    ASSERT_TRUE(holder.started());
    ::close(ready.fd[1]);
    ready.fd[1] = -1;
    char r = 0;
    ASSERT_EQ(::read(ready.fd[0], &r, 1), 1) << "the other user's holder did not start";

    auto second = sys::acquire_instance(id, {"/home/ana", {"QuorvinLauncher", "--secreto"}}, 2s, folder.path());
    ASSERT_FALSE(second) << "handed over to a socket of uid " << other_uid;
    EXPECT_NE(second.error().message.find("another user"), std::string::npos) << second.error().message;
    long total = -1;
    ASSERT_EQ(::read(heard.fd[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
    EXPECT_EQ(total, 0) << "the other user was sent the hand-over";
    EXPECT_EQ(holder.wait(), 0);
}

TEST_F(FrameworkSingleInstanceOtherUser, AConnectionOfAnotherUserIsNotHeard) {
    auto id = unique_identifier();
    test_support::TempDir folder{"quorvin-guard"};
    // Only so the other user can reach the socket at all: the folder checks
    // keep a real one from doing so.
    ASSERT_EQ(::chown(folder.path().c_str(), other_uid, other_uid), 0);
    auto first = sys::acquire_instance(id, {"/", {}}, 2s, folder.path());
    ASSERT_TRUE(first) << first.error().message;
    const auto socket_path = folder.path() / sys::instance_socket_name(id);
    ASSERT_EQ(::chmod(socket_path.c_str(), 0777), 0);
    std::atomic<int> calls{0};
    LoopThread loop;
    loop.guard_holder = std::move(std::get<std::unique_ptr<sys::InstanceGuard>>(*first));
    loop.start([&] { ASSERT_TRUE(loop.guard_holder->listen([&](sys::Handover) { ++calls; }, ::getuid())); });

    const sockaddr_un addr = unix_address(socket_path);
    const std::string line = sys::encode_handover({"/tmp", {"QuorvinLauncher", "--de-otro"}});
    // Exit 0: connected, and got no acknowledgement, only the end of the
    // connection (a reset: the guard dropped it unread). The guard may drop
    // it before the hand-over is even sent, and the send then fails.
    OtherUser client([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 91;
        ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) return 0;
        if (sent != static_cast<ssize_t>(line.size())) return 92;
        char buf[16];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
        return n > 0 ? 1 : 93;
    });
    ASSERT_TRUE(client.started());
    EXPECT_EQ(client.wait(), 0) << "1: the other user's hand-over was acknowledged";
    EXPECT_EQ(calls.load(), 0);
}

namespace {

// A first start listening with `limits` on a loop of its own, and what it heard.
class ListeningGuard {
public:
    explicit ListeningGuard(sys::ListenLimits limits) : id_(unique_identifier()) {
        auto first = sys::acquire_instance(id_, {"/", {}}, 2s, folder_.path());
        if (!first || !std::holds_alternative<std::unique_ptr<sys::InstanceGuard>>(*first)) return;
        loop_.guard_holder = std::move(std::get<std::unique_ptr<sys::InstanceGuard>>(*first));
        loop_.start([&] {
            listening_ = bool(loop_.guard_holder->listen(
                [&](sys::Handover h) {
                    std::lock_guard lock(m_);
                    heard_.push_back(std::move(h));
                },
                ::getuid(), limits));
        });
    }
    bool listening() const { return listening_; }
    const std::string& id() const { return id_; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::size_t heard() {
        std::lock_guard lock(m_);
        return heard_.size();
    }
    // A peer of our own user, connected and sending nothing (yet).
    int connect_peer() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = unix_address(folder_.path() / sys::instance_socket_name(id_));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // A real second start hands over through the flood.
    testing::AssertionResult hand_over() {
        auto before = heard();
        auto second = sys::acquire_instance(id_, {"/tmp", {"QuorvinLauncher"}}, 10s, folder_.path());
        if (!second) return testing::AssertionFailure() << second.error().message;
        if (!std::holds_alternative<sys::HandedOver>(*second)) return testing::AssertionFailure() << "became a first";
        if (!wait_for([&] { return heard() == before + 1; }, 60s)) return testing::AssertionFailure() << "not heard";
        return testing::AssertionSuccess();
    }

private:
    std::string id_;
    SocketFolder folder_;
    std::mutex m_;
    std::vector<sys::Handover> heard_;
    bool listening_ = false;
    LoopThread loop_;  // last: stopped, and the guard released, first
};

// The guard's end of `fd` has been closed (end of file or a reset).
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Everything the guard sends on `fd` until it closes its end; nothing if it
// keeps it open for a minute.
std::optional<std::string> reply_until_closed(int fd) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return std::nullopt;
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int f : fds)
            if (f >= 0) ::close(f);
    }
    std::size_t closed() const {
        return static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), closed_by_peer));
    }
};

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

// A peer that sends and sends without ever ending its line is dropped at
// the line's bound; the guard never holds what it sends.
TEST(FrameworkSingleInstance, ALineWithoutItsEndIsDroppedAtTheBound) {
    // A deadline far off: only the bound may end this connection.
    sys::ListenLimits limits;
    limits.idle_deadline = 10min;
    ListeningGuard guard(limits);
    ASSERT_TRUE(guard.listening());
    Fds peer{{guard.connect_peer()}};
    ASSERT_GE(peer.fds[0], 0);
    // A guard that stopped reading without dropping would hold this test
    // up; it then fails here instead.
    timeval patience{120, 0};
    ::setsockopt(peer.fds[0], SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);

    constexpr std::uint64_t flood = std::uint64_t{2} << 30;
    const std::string chunk(1 << 20, 'a');
    const long rss_before = rss_kib();
    long rss_peak = rss_before;
    std::uint64_t sent = 0;
    while (sent < flood) {
        ssize_t n = ::send(peer.fds[0], chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
        rss_peak = std::max(rss_peak, rss_kib());
    }
    EXPECT_LT(sent, flood) << "the guard took 2 GiB without a line feed";
    // The bound, and what the socket's buffers hold on both sides.
    EXPECT_LT(sent, limits.max_line + (std::uint64_t{16} << 20));
    EXPECT_LT(rss_peak - rss_before, 64 * 1024) << "KiB more held while the line came";
    EXPECT_TRUE(wait_for([&] { return closed_by_peer(peer.fds[0]); }, 60s));
    EXPECT_TRUE(guard.hand_over());
    EXPECT_EQ(guard.heard(), 1u) << "the long line was not a hand-over";
}

TEST(FrameworkSingleInstance, ALineIsHeardUpToItsBoundAndNoFurther) {
    sys::ListenLimits limits;
    limits.max_line = 100;
    ListeningGuard guard(limits);
    ASSERT_TRUE(guard.listening());
    const std::string shortest = sys::encode_handover({"", {}});  // ends in '\n'
    for (std::size_t length : {limits.max_line, limits.max_line + 1}) {
        std::string line = sys::encode_handover({std::string(length - shortest.size() + 1, 'c'), {}});
        ASSERT_EQ(line.size(), length + 1);
        auto before = guard.heard();
        Fds peer{{guard.connect_peer()}};
        ASSERT_EQ(::send(peer.fds[0], line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        auto reply = reply_until_closed(peer.fds[0]);
        ASSERT_TRUE(reply) << length << ": still open";
        if (length <= limits.max_line) {
            EXPECT_EQ(*reply, "ok\n") << length;
            EXPECT_TRUE(wait_for([&] { return guard.heard() == before + 1; }, 60s)) << length;
        } else {
            EXPECT_EQ(*reply, "") << length << ": acknowledged past the bound";
            EXPECT_EQ(guard.heard(), before) << length;
        }
    }
}

// Connections that never send a whole line go at the deadline; a real
// second start among them is heard.
TEST(FrameworkSingleInstance, IdleConnectionsAreDroppedAfterTheDeadlineWhileAHandOverGoesThrough) {
    sys::ListenLimits limits;
    limits.idle_deadline = 500ms;
    limits.max_held = 10000;  // only the deadline ends them here
    ListeningGuard guard(limits);
    ASSERT_TRUE(guard.listening());
    Fds flood;
    for (int i = 0; i < 300; ++i) {
        flood.fds.push_back(guard.connect_peer());
        ASSERT_GE(flood.fds.back(), 0) << i;
    }
    // Some begin a line and stop.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(::send(flood.fds[i], "{\"cwd\"", 6, MSG_NOSIGNAL), 6);
    EXPECT_TRUE(guard.hand_over());
    EXPECT_TRUE(wait_for([&] { return flood.closed() == flood.fds.size(); }, 120s))
        << flood.closed() << " of " << flood.fds.size() << " dropped";
    EXPECT_EQ(guard.heard(), 1u);
}

// However many connect, at most `max_held` are held: the oldest make room,
// and a real second start still gets in. The launcher listens with the
// default limits, so their bound is held here too.
TEST(FrameworkSingleInstance, TheConnectionsHeldAtOnceAreBounded) {
    const struct {
        const char* name;
        std::optional<std::size_t> given;  // the default when none
        std::size_t held;
    } cases[] = {{"a bound given", 8, 8}, {"the default bound", std::nullopt, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sys::ListenLimits limits;
        limits.idle_deadline = 10min;  // only the bound ends them here
        if (c.given) limits.max_held = *c.given;
        ListeningGuard guard(limits);
        ASSERT_TRUE(guard.listening());
        Fds flood;
        for (std::size_t i = 0; i < 3 * c.held; ++i) {
            flood.fds.push_back(guard.connect_peer());
            ASSERT_GE(flood.fds.back(), 0) << i;
        }
        // The oldest two thirds are dropped once the last has been taken in...
        ASSERT_TRUE(wait_for([&] { return flood.closed() >= 2 * c.held; }, 60s)) << flood.closed();
        for (std::size_t i = 0; i < flood.fds.size(); ++i) {
            EXPECT_EQ(closed_by_peer(flood.fds[i]), i < 2 * c.held) << i;
        }
        // ...and a start that comes while every place is taken is heard.
        EXPECT_TRUE(guard.hand_over());
        EXPECT_EQ(flood.closed(), 2 * c.held + 1) << "the real start pushed out one, the oldest";
        EXPECT_TRUE(closed_by_peer(flood.fds[2 * c.held]));
    }
}

TEST(FrameworkSingleInstance, HandOverLinesRoundTripAndRefuseOtherShapes) {
    sys::Handover h{"/home/j", {"a", "b c", "\"q\""}};
    auto line = sys::encode_handover(h);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    EXPECT_EQ(sys::decode_handover(line), h);
    for (const char* bad : {"", "[]", R"({"cwd":"/"})", R"({"cwd":1,"args":[]})", R"({"cwd":"/","args":[1]})"}) {
        EXPECT_FALSE(sys::decode_handover(bad)) << bad;
    }
}

TEST(FrameworkSpawn, StartsInANewSessionInTheFolderAndLeavesNoZombie) {
    test_support::TempDir dir;
    auto work = dir.path() / "cliente";
    std::filesystem::create_directories(work);
    auto out = dir.path() / "registro";
    // Records where it ran and its session, then lingers a little so the
    // session is read while it lives.
    std::string script = "pwd -P > '" + out.string() + ".tmp'; "
                         "cut -d' ' -f6 /proc/$$/stat >> '" + out.string() + ".tmp'; "
                         "mv '" + out.string() + ".tmp' '" + out.string() + "'";
    auto pid = sys::spawn_detached("/bin/sh", {"-c", script}, work);
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(out); }));

    std::istringstream lines(test_support::read_file(out));
    std::string cwd, sid;
    std::getline(lines, cwd);
    std::getline(lines, sid);
    EXPECT_EQ(cwd, std::filesystem::canonical(work).string());
    EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0))) << "a session of its own";

    // The intermediate child was reaped and the program is not our child.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(FrameworkSpawn, ReportsAMissingProgramOrFolder) {
    test_support::TempDir dir;
    auto missing = sys::spawn_detached(dir.path() / "no-existe", {}, dir.path());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("cannot start"), std::string::npos) << missing.error().message;

    auto no_folder = sys::spawn_detached("/bin/true", {}, dir.path() / "no-hay");
    ASSERT_FALSE(no_folder);
    EXPECT_NE(no_folder.error().message.find("cannot enter"), std::string::npos) << no_folder.error().message;
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

#if defined(QUORVIN_TEST_OPENER)
TEST(FrameworkOpener, TheOpenerProgramOfTheEnvironmentGetsTheTargetAsOneArgument) {
    test_support::TempDir dir;
    auto out = dir.path() / "abierto";
    auto program = dir.path() / "abridor";
    {
        std::ofstream p(program);
        p << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << out.string() << ".tmp' && mv '" << out.string()
          << ".tmp' '" << out.string() << "'\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ::setenv("QUORVIN_OPENER", program.c_str(), 1);
    auto r = sys::open_with_system("https://quorvin.example/a b;$(x)");
    ::unsetenv("QUORVIN_OPENER");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(out); }));
    EXPECT_EQ(test_support::read_file(out), "1|https://quorvin.example/a b;$(x)");
}
#endif
