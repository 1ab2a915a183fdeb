#include "framework/linux/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace framework::sys {

namespace {

// What the children report through the pipe, one record each.
struct Report {
    std::int32_t stage;  // below
    std::int32_t value;  // a pid or an errno
};
enum Stage : std::int32_t { started = 0, setsid_failed, fork_failed, chdir_failed, exec_failed };

void write_report(int fd, Stage stage, std::int32_t value) {
    Report r{stage, value};
    // Async-signal-safe only from here on: nothing but write.
    ssize_t n;
    do n = ::write(fd, &r, sizeof r);
    while (n < 0 && errno == EINTR);
}

std::string errno_text(int e) { return std::strerror(e); }

// `what` followed by the system's text for `e`, which is also kept alone.
Error system_error(const std::string& what, int e) { return Error{what + errno_text(e), errno_text(e)}; }

}  // namespace

std::expected<pid_t, Error> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                           const std::filesystem::path& cwd) {
    // Everything the children need is made before fork: after it, in a
    // process with threads, only async-signal-safe calls are allowed.
    std::string prog = program.string();
    std::string dir = cwd.string();
    std::vector<std::string> argv_text;
    argv_text.push_back(prog);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    bool search_path = prog.find('/') == std::string::npos;

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe: ", errno));

    pid_t middle = ::fork();
    if (middle < 0) {
        int e = errno;
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return std::unexpected(system_error("fork: ", e));
    }
    if (middle == 0) {
        ::close(pipefd[0]);
        if (::setsid() < 0) {
            write_report(pipefd[1], setsid_failed, errno);
            ::_exit(127);
        }
        pid_t child = ::fork();
        if (child < 0) {
            write_report(pipefd[1], fork_failed, errno);
            ::_exit(127);
        }
        if (child == 0) {
            // The program gets a clean signal state and none of our files
            // but the three standard ones (the report pipe closes on exec).
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            std::signal(SIGPIPE, SIG_DFL);
            ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
            int devnull = ::open("/dev/null", O_RDONLY);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                if (devnull != 0) ::close(devnull);
            }
            if (::chdir(dir.c_str()) != 0) {
                write_report(pipefd[1], chdir_failed, errno);
                ::_exit(127);
            }
            if (search_path) ::execvp(argv[0], argv.data());
            else ::execv(argv[0], argv.data());
            write_report(pipefd[1], exec_failed, errno);
            ::_exit(127);
        }
        write_report(pipefd[1], started, child);
        ::_exit(0);
    }

    ::close(pipefd[1]);
    // The intermediate child ends at once; reaping it here is what leaves
    // no zombie. The program itself was re-parented when it ended.
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }

    pid_t pid = -1;
    std::optional<Error> failure;
    Report r;
    for (;;) {
        ssize_t n = ::read(pipefd[0], &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof r)) break;  // end of file: the program runs
        switch (r.stage) {
            case started: pid = r.value; break;
            case setsid_failed: failure = system_error("setsid: ", r.value); break;
            case fork_failed: failure = system_error("fork: ", r.value); break;
            case chdir_failed: failure = system_error("cannot enter " + dir + ": ", r.value); break;
            case exec_failed: failure = system_error("cannot start " + prog + ": ", r.value); break;
            default: failure = Error{"cannot start " + prog}; break;
        }
    }
    ::close(pipefd[0]);
    if (failure) return std::unexpected(*failure);
    if (pid <= 0) return std::unexpected(Error{"cannot start " + prog});
    return pid;
}

std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> parts;
    std::string cur;
    for (char c : all) {
        if (c == '\0') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

std::expected<void, Error> restart_self() {
    auto parts = own_command_line();
    if (parts.empty()) return std::unexpected(Error{"cannot read this process's command line"});
    std::vector<char*> argv;
    for (auto& p : parts) argv.push_back(p.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // Our descriptors are close-on-exec, the single-instance socket among
    // them, so the new start can take the name over.
    ::execv("/proc/self/exe", argv.data());
    return std::unexpected(Error{"cannot restart: " + errno_text(errno)});
}

}  // namespace framework::sys
