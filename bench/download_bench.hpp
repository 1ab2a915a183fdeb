#pragma once
// What the download benchmarks share: timing, running a contender as a child
// process (wall time, peak RSS), the launcher's own check+apply as such a
// child, and nginx over HTTPS on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "hash/hash.hpp"
#include "manifest/manifest.hpp"
#include "test_support/recording_handle.hpp"
#include "test_support/test_ca.hpp"
#include "updater/apply.hpp"
#include "updater/check.hpp"

extern char** environ;

namespace bench_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvin_lib::manifest::ClientManifest;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Peak resident set of this process, in KiB.
inline long vm_hwm_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// ---------------------------------------------------------------- the launcher's own process

// argv: --launcher <manifest url> <base url> <root pem file> [compiled];
// with "compiled" the roots compiled into the launcher are trusted too, so
// the root set has the size it has in production. The client folder comes
// from QUORVIN_CLIENTE. Prints "check_s apply_s vmhwm_kib".
inline int launcher_child(int argc, char** argv) {
    namespace updater = quorvin_lib::updater;
    static std::string pem = read_text(argv[4]);
    if (argc == 6 && std::string_view(argv[5]) == "compiled") {
        auto compiled = quorvin_lib::http::compiled_roots().pem;
        pem.append(reinterpret_cast<const char*>(compiled.data()), compiled.size());
    }
    updater::Settings settings{argv[2], argv[3],
                               quorvin_lib::http::RootSet{{reinterpret_cast<const unsigned char*>(pem.data()), pem.size()}},
                               updater::Limits{}, &quorvin_lib::runtime::shared()};
    auto rec = test_support::recording_handle();
    auto t0 = Clock::now();
    auto plan = updater::check(rec.handle, false, settings);
    double t_check = seconds_since(t0);
    if (!plan) {
        fmt::print(stderr, "check failed: {}\n", plan.error().display());
        return 2;
    }
    auto t1 = Clock::now();
    auto applied = updater::apply(rec.handle, *plan, settings);
    double t_apply = seconds_since(t1);
    if (!applied) {
        fmt::print(stderr, "apply failed: {}\n", applied.error().display());
        return 3;
    }
    fmt::print("{} {} {}\n", t_check, t_apply, vm_hwm_kib());
    return 0;
}

// ---------------------------------------------------------------- processes

struct Ran {
    double seconds = 0;
    long max_rss_kib = 0;
    int status = -1;
};

// Runs argv to its end; stdout into `out` when given. Wall time and the
// child's peak RSS (the kernel's high-water mark, as wait4 reports it).
inline Ran run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
        const std::string& out = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store(extra_env);
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Ran r;
    pid_t pid = 0;
    auto t0 = Clock::now();
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return r;
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    r.seconds = seconds_since(t0);
    r.max_rss_kib = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

inline bool port_answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// nginx in the foreground under our control; stopped when this goes away.
class Nginx {
public:
    Nginx(const fs::path& prefix, const fs::path& root, const test_support::Issued& cert, int port) : port_(port) {
        fs::create_directories(prefix / "tmp");
        write_text(prefix / "server.pem", cert.cert_pem);
        write_text(prefix / "server.key", cert.key_pem);
        const std::string p = prefix.string();
        write_text(prefix / "nginx.conf", fmt::format(R"(user root;
daemon off;
master_process on;
worker_processes 4;
pid {p}/nginx.pid;
error_log {p}/error.log warn;
events {{ worker_connections 512; }}
http {{
  access_log off;
  client_body_temp_path {p}/tmp/body;
  proxy_temp_path {p}/tmp/proxy;
  fastcgi_temp_path {p}/tmp/fastcgi;
  uwsgi_temp_path {p}/tmp/uwsgi;
  scgi_temp_path {p}/tmp/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  types {{ application/json json; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {p}/server.pem;
    ssl_certificate_key {p}/server.key;
    root {root};
  }}
}}
)",
                                                      fmt::arg("p", p), fmt::arg("port", port),
                                                      fmt::arg("root", root.string())));
        std::vector<std::string> args{"nginx", "-p", p + "/", "-c", p + "/nginx.conf", "-e", p + "/error.log"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start nginx (scripts/bootstrap installs it)");
        }
        for (int i = 0; i < 500 && !port_answers(port); ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nginx stopped at once:\n" + read_text(prefix / "error.log"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!port_answers(port)) throw std::runtime_error("nginx does not answer on port " + std::to_string(port));
    }
    ~Nginx() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGQUIT);  // graceful: the master stops its workers
        for (int i = 0; i < 250; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_;
};

// Every manifest file is in `dest` with its digest (not timed).
inline bool verify(const fs::path& dest, const ClientManifest& m) {
    for (const auto& f : m.files) {
        auto d = quorvin_lib::hash::sha256_file(dest / f.path);
        if (!d || *d != f.sha256) {
            fmt::print(stderr, "wrong or missing: {}\n", (dest / f.path).string());
            return false;
        }
    }
    return true;
}

inline void clear(const fs::path& dest) {
    fs::remove_all(dest);
    ::sync();  // no write-back of one contender's files lands on the next
}

struct Runs {
    std::string name;
    std::vector<double> seconds;
    long max_rss_kib = 0;
    std::string note;
};


inline double best(const Runs& r) { return *std::min_element(r.seconds.begin(), r.seconds.end()); }

inline double median(const Runs& r) {
    std::vector<double> v = r.seconds;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Every run's seconds, in the order they ran.
inline std::string all(const Runs& r) {
    std::string out;
    for (double s : r.seconds) out += fmt::format("{}{:.2f}", out.empty() ? "" : " ", s);
    return out;
}

// A command line as it would be typed.
inline std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& a : v) out += (out.empty() ? "" : " ") + a;
    return out;
}

}  // namespace bench_support
