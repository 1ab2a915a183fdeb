// Start-up of the launcher against the engine's sample browser opening the
// same page: time from start to the page's first script, and the memory of
// the whole process tree once the page has loaded. bench/startup.sh runs it
// under its own Xvfb; see there for the options.
//
// Both programs are started the same way (fork + exec from here, with the same
// clean environment and their own temporary HOME) and watched the same way:
// libstartup_shim.so is preloaded into the UI process and writes its stamps to
// a pipe (startup_shim.cpp says which). The page reaches both the same way:
// the sample browser gets the launcher's embedded asset table, the very bytes
// and headers (content type, page policy) the launcher serves, through the
// launcher's own scheme, which the shim registers in it; its window gets the
// launcher's window size and its developer extras are off, as the launcher's
// are. bench/startup.sh builds the launcher against loopback sample servers,
// so that its start does its real network work (TLS with its compiled-in root
// store, the manifest and the news page) while it is timed and measured.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/assets.hpp"
#include "lib/context.hpp"
#include "lib/embedded_assets.hpp"
#include "test_support/test_ca.hpp"

namespace fs = std::filesystem;

namespace {

long long clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
// Monotonic time, so a span measured from a start stamp is unaffected by changes to the wall
// clock; the shim's stamps without a "-wall" suffix are subtracted from a start taken on this
// clock.
long long now_ns() { return clock_ns(CLOCK_MONOTONIC); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_startup: %s\n", what.c_str());
    std::exit(1);
}

// Settings from the command line. The settle time is how long after the page has loaded the memory
// is measured, and the timeout bounds each start from fork until all the wanted stamps have
// arrived.
struct Options {
    std::string launcher, minibrowser, shim, tmp;
    int runs = 10;
    int settle_ms = 2000;
    int timeout_ms = 60000;
    bool compositing = true;  // false: WEBKIT_DISABLE_COMPOSITING_MODE=1 for both
    bool installs = false;    // the launcher has servers: its warm-up start installs the client first
};

// The value lambda takes the argument after a flag and advances i past it, so a flag with a value
// consumes two entries of argv. A flag without a value only sets its boolean.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--launcher") o.launcher = value();
        else if (a == "--minibrowser") o.minibrowser = value();
        else if (a == "--shim") o.shim = value();
        else if (a == "--tmp") o.tmp = value();
        else if (a == "--runs") o.runs = std::stoi(value());
        else if (a == "--settle-ms") o.settle_ms = std::stoi(value());
        else if (a == "--timeout-ms") o.timeout_ms = std::stoi(value());
        else if (a == "--no-compositing") o.compositing = false;
        else if (a == "--launcher-installs") o.installs = true;
        else die("unknown option " + a);
    }
    if (o.launcher.empty() || o.minibrowser.empty() || o.shim.empty() || o.tmp.empty()) {
        die("usage: bench_startup --launcher EXE --minibrowser EXE --shim SO --tmp DIR [--runs N] "
            "[--settle-ms MS] [--timeout-ms MS] [--no-compositing] [--launcher-installs]\n"
            "       bench_startup --make-certs DIR");
    }
    // Each path must be readable. The launcher and sample browser paths become execve's program
    // path and the shim's becomes LD_PRELOAD, each stored in absolute form.
    for (auto* path : {&o.launcher, &o.minibrowser, &o.shim}) {
        if (::access(path->c_str(), R_OK) != 0) die("cannot read " + *path);
        *path = fs::absolute(*path).string();
    }
    if (o.runs < 1) die("--runs must be at least 1");
    return o;
}

// The launcher builds its context on an 8 MiB thread; so does this.
framework::Context build_context() {
    // The result comes back through an optional on this stack. The join guarantees the thread's
    // emplace has finished before the optional is read. The unary plus turns the captureless
    // lambda into the plain function pointer that pthread_create takes.
    std::optional<framework::Context> out;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 8u << 20 is 8 MiB of stack.
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    auto body = +[](void* p) -> void* {
        static_cast<std::optional<framework::Context>*>(p)->emplace(
            quorvin_lib::run_context::inner(quorvin_lib::embedded_assets()));
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &out) != 0) die("cannot start the context thread");
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return std::move(*out);
}

// The src of the page's module script, "/assets/main-….js".
std::string module_script(const std::string& html) {
    // Finds the first type="module", walks back to the nearest "<script" before it and forward to
    // the next '>', then takes the quoted src value inside that tag. For example, <script
    // type="module" src="/assets/main-x.js"> gives "/assets/main-x.js".
    auto at = html.find("type=\"module\"");
    if (at == std::string::npos) die("index.html has no module script");
    auto tag = html.rfind("<script", at);
    auto end = html.find('>', at);
    std::string t = html.substr(tag, end - tag);
    auto src = t.find("src=\"");
    if (src == std::string::npos) die("the module script has no src");
    // 5 is the length of src=" so the scan starts at the first character of the value.
    src += 5;
    return t.substr(src, t.find('"', src) - src);
}

// ---- the process tree ----

std::map<int, int> parents() {
    // Maps each pid to its parent pid from /proc/<pid>/stat. The line is split at the last ')'
    // because the command name in parentheses can itself contain spaces or parentheses; after ") "
    // come the state letter and then the parent pid. Entries that are not numbers are skipped, as
    // are processes whose stat cannot be read.
    std::map<int, int> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        if (rest >> state >> ppid) out[std::stoi(name)] = ppid;
    }
    return out;
}

// Breadth-first over one snapshot of /proc, with the root first. An index loop is used because
// push_back while iterating would invalidate iterators; each added pid's own children are found
// when the index reaches it.
std::vector<int> tree(int root) {
    auto pp = parents();
    std::vector<int> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (auto& [pid, parent] : pp) {
            if (parent == out[i]) out.push_back(pid);
        }
    }
    return out;
}

// Returns the number after "Key:" in /proc/<pid>/status; atoll skips the leading spaces and stops
// at " kB". The result is 0 when the process is gone or the key is absent.
long long status_kb(int pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string k = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, k.size(), k) == 0) return std::atoll(line.c_str() + k.size());
    }
    return 0;
}

// Only the line starting "Pss:" matches; "Pss_Anon:" and similar lines differ in the fourth
// character. PSS divides each shared page among its sharers, so the sum over a tree counts every
// page once.
long long pss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "Pss:") == 0) return std::atoll(line.c_str() + 4);
    }
    return 0;
}

std::string comm(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

struct Memory {
    long long rss_kb = 0, pss_kb = 0;
    std::string parts;  // "name=rss," per process
};

// Sums RSS and PSS over the process tree as it stands now. The per-process list uses whole MiB by
// integer division, so 123456 kB shows as 120.
Memory measure(int root) {
    Memory m;
    for (int pid : tree(root)) {
        long long rss = status_kb(pid, "VmRSS");
        m.rss_kb += rss;
        m.pss_kb += pss_kb(pid);
        m.parts += comm(pid) + "=" + std::to_string(rss / 1024) + " ";
    }
    return m;
}

// ---- one start ----

struct Side {
    std::string name;
    std::vector<std::string> argv;
    std::string home;
    // Extra variables appended after the common environment.
    std::vector<std::string> env;  // beyond what both get
};

struct Run {
    // Only the first value of each stamp is kept. The info map holds free-form "info key value"
    // lines from the shim.
    std::map<std::string, double> ms;  // stamp -> ms after the start
    Memory memory;
    std::map<std::string, std::string> info;
};

// kill with signal 0 only checks that the pid exists. A zombie still exists until it is reaped, so
// the state letter after the command name is also checked for 'Z'.
bool alive(int pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Ends the tree: TERM to the UI process, then KILL whatever is left after a
// while. This process is the subreaper, so it reaps the orphans too.
void finish_tree(int root) {
    // The tree is taken before SIGTERM because, once the root dies, its children are reparented to
    // this subreaper and would no longer be found under the root. The loop reaps any child, stops
    // when none of the pids is alive, sends SIGKILL to all of them every 5 s after that, and polls
    // every 20 ms.
    auto pids = tree(root);
    ::kill(root, SIGTERM);
    long long deadline = now_ns() + 5'000'000'000LL;
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        bool any = false;
        for (int pid : pids) any = any || alive(pid);
        if (!any) break;
        if (now_ns() > deadline) {
            for (int pid : pids) ::kill(pid, SIGKILL);
            deadline = now_ns() + 5'000'000'000LL;
        }
        ::usleep(20000);
    }
    // Reaps whatever exited between the last check and the end of the loop.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// One start of a side: fork and exec with a fixed environment, then read the shim's stamps from a
// pipe until the wanted ones arrive. After that it waits out the settle time, measures the tree's
// memory, optionally waits for an install, and ends the tree. Any failure ends the benchmark.
Run start(const Options& o, const Side& side, const std::string& module, const std::string& log,
          bool until_installed = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    // F_DUPFD returns a copy at fd 10 or above without close-on-exec. The child keeps this copy
    // across exec, and it cannot land on 0 to 2, which the child rebinds. The original write end
    // is closed so that the child's processes hold the only copies.
    int child_fd = ::fcntl(fds[1], F_DUPFD, 10);  // without close-on-exec, for the shim
    ::close(fds[1]);

    fs::create_directories(side.home + "/.local/share");
    fs::create_directories(side.home + "/.config");
    fs::create_directories(side.home + "/.cache");
    fs::create_directories(side.home + "/run");
    fs::create_directories(side.home + "/cliente");
    ::chmod((side.home + "/run").c_str(), 0700);

    // Only DISPLAY is taken from this process's environment; everything else is set here.
    // QUORVIN_BENCH_FD tells the shim which descriptor to write its stamps to.
    std::vector<std::string> env{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        std::string("DISPLAY=") + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""),
        "LANG=C.UTF-8",
        "HOME=" + side.home,
        "XDG_DATA_HOME=" + side.home + "/.local/share",
        "XDG_CONFIG_HOME=" + side.home + "/.config",
        "XDG_CACHE_HOME=" + side.home + "/.cache",
        "XDG_RUNTIME_DIR=" + side.home + "/run",
        "QUORVIN_CLIENTE=" + side.home + "/cliente",
        "LD_PRELOAD=" + o.shim,
        "QUORVIN_BENCH_FD=" + std::to_string(child_fd),
        "QUORVIN_BENCH_MODULE=" + module,
    };
    if (!o.compositing) env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    env.insert(env.end(), side.env.begin(), side.env.end());
    // The pointers refer to the strings in env and side.argv, which outlive the execve in the
    // child.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    for (auto& a : side.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Both clocks are read just before fork. Monotonic stamps are measured from t0, and the page's
    // wall-clock stamps from t0_wall_ms.
    long long t0 = now_ns();
    double t0_wall_ms = static_cast<double>(clock_ns(CLOCK_REALTIME)) / 1e6;
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        // The log and /dev/null are opened close-on-exec, but the dup2 copies on 0, 1 and 2 do not
        // carry the flag, so only those survive exec. _exit(127) ends a child whose exec failed
        // without running this process's exit handlers.
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(child_fd);

    Run run;
    std::string buffer;
    // A start counts as loaded once the script, finished and render stamps and the view-size info
    // have all arrived.
    auto wanted = [&] {
        return run.ms.count("script") && run.ms.count("finished") && run.ms.count("render") &&
               run.info.count("view-size");
    };
    long long deadline = t0 + static_cast<long long>(o.timeout_ms) * 1'000'000LL;
    bool exited = false;
    while (!wanted() && now_ns() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // poll waits at most 200 ms, so the child's exit is checked regularly even when the pipe
        // is quiet.
        int left = static_cast<int>((deadline - now_ns()) / 1'000'000LL);
        if (::poll(&p, 1, std::min(left, 200)) > 0) {
            char chunk[4096];
            // One read per wakeup; an incomplete last line stays in the buffer until its newline
            // arrives.
            ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            // Each line is "kind value". For stamps without "-wall", the value is monotonic
            // nanoseconds: 2500000000 with a t0 of 2000000000 gives 500.0 ms.
            while ((nl = buffer.find('\n')) != std::string::npos) {
                std::istringstream line(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
                std::string kind, a, b;
                line >> kind >> a;
                if (kind == "info") {
                    std::getline(line, b);
                    // After >> the rest of the line still begins with the separating space, which
                    // substr(1) drops: "info view-size 1280x720" stores "1280x720".
                    run.info[a] = b.empty() ? b : b.substr(1);
                } else if (kind.size() > 5 && kind.compare(kind.size() - 5, 5, "-wall") == 0) {
                    // The page's clock: wall-clock ms.
                    kind.resize(kind.size() - 5);
                    if (!run.ms.count(kind)) run.ms[kind] = std::atof(a.c_str()) - t0_wall_ms;
                } else if (!run.ms.count(kind)) {
                    run.ms[kind] = static_cast<double>(std::atoll(a.c_str()) - t0) / 1e6;
                }
            }
        }
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
    }
    ::close(fds[0]);
    // An exited child needs no ending; one that timed out has its tree ended before the benchmark
    // stops.
    if (exited || !wanted()) {
        if (!exited) finish_tree(pid);
        die(side.name + " did not load its page" + (exited ? " (it exited; see " : " (timed out; see ") + log +
            "; a launcher that exits at once handed over to another running instance)");
    }
    // Memory is read settle_ms after the later of the finished and render stamps, counted from
    // fork. For example, finished at 800 ms, render at 850 ms and a 2000 ms settle give a
    // measurement at 2850 ms.
    double loaded = std::max(run.ms["finished"], run.ms["render"]);
    long long at = t0 + static_cast<long long>((loaded + o.settle_ms) * 1e6);
    while (now_ns() < at) ::usleep(5000);
    run.memory = measure(pid);
    // Polls every 100 ms, for up to 180 s, for the install record. It stops early if the UI
    // process dies, and fails if the record never appeared.
    if (until_installed) {
        // A player's usual start finds the client installed: the warm-up
        // start installs it from the sample servers, so the timed starts
        // check it and read the news.
        const std::string record = side.home + "/cliente/.quorvin/instalado.json";
        long long until = now_ns() + 180'000'000'000LL;
        while (::access(record.c_str(), F_OK) != 0 && now_ns() < until && alive(pid)) ::usleep(100000);
        if (::access(record.c_str(), F_OK) != 0) {
            finish_tree(pid);
            die(side.name + " did not install the sample client in its warm-up start (see " + log + ")");
        }
    }
    finish_tree(pid);
    return run;
}

// ---- figures ----

struct Summary {
    double median, low, high, q1, q3;
};

// Takes a copy of the values, sorts it, and reads quantiles by linear interpolation at position
// f·(n−1). With ten values, p25 sits at 2.25, giving 0.75·v[2] + 0.25·v[3]; a single value is
// every quantile.
Summary summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto q = [&](double f) {
        double x = f * static_cast<double>(v.size() - 1);
        auto i = static_cast<std::size_t>(x);
        double frac = x - static_cast<double>(i);
        return i + 1 < v.size() ? v[i] * (1 - frac) + v[i + 1] * frac : v[i];
    };
    return {q(0.5), v.front(), v.back(), q(0.25), q(0.75)};
}

// A root and a certificate for 127.0.0.1 for the sample servers; the root is
// compiled into the launcher that bench/startup.sh builds.
int make_certs(const std::string& dir) {
    fs::create_directories(dir);
    test_support::TestCa ca("Quorvin Bench Sample Root");
    auto issued = ca.issue_server({"127.0.0.1"});
    std::ofstream(dir + "/ca.pem") << ca.root_pem();
    std::ofstream(dir + "/server.pem") << issued.cert_pem;
    std::ofstream(dir + "/server-key.pem") << issued.key_pem;
    return 0;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--make-certs") return make_certs(argv[2]);
    Options o = parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // Orphaned descendants of the started programs are reparented to this process, so finish_tree
    // can reap them.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("cannot become the subreaper");

    framework::Context context = build_context();
    const auto& table = context.assets;
    auto index = table.get("/index.html");
    if (!index) die("the asset table has no /index.html");
    std::string module = module_script(*index);

    // The launcher's assets, decoded, with the launcher's headers, for the
    // shim to serve to the sample browser through the launcher's scheme.
    fs::create_directories(o.tmp);
    const std::string assets = o.tmp + "/assets";
    fs::create_directories(assets);
    {
        // One line per asset in assets.index: key, content type and page policy, separated by
        // tabs. Only .html keys get a policy, and only when a CSP is configured. The policy is the
        // CSP as configured or the one page_policy builds with that page's hashes, depending on
        // the security flag.
        std::ofstream index(assets + "/assets.index");
        for (const auto& asset : table.assets) {
            std::string key(asset.key);
            std::string policy;
            const auto& security = context.config.security;
            if (key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0 && !security.csp.empty()) {
                policy = security.dangerous_disable_asset_csp_modification
                             ? security.csp
                             : framework::assets::page_policy(security.csp, table.csp_hashes(key));
            }
            fs::create_directories(fs::path(assets + key).parent_path());
            // Keys begin with '/', so appending the key to the folder path places each asset under
            // it.
            std::ofstream(assets + key, std::ios::binary) << *table.get(key);
            index << key << '\t' << framework::assets::content_type(key) << '\t' << policy << '\n';
        }
    }
    // The first window's size, truncated to whole pixels, sized the same for both sides.
    const auto& window = context.config.windows.front();
    const std::string size = std::to_string(static_cast<int>(window.width)) + "x" +
                             std::to_string(static_cast<int>(window.height));

    const std::string url = "quorvin://localhost/index.html";
    std::vector<Side> sides{
        {"launcher", {o.launcher}, o.tmp + "/home-launcher", {}},
        {"minibrowser", {o.minibrowser, "--enable-developer-extras=false", url}, o.tmp + "/home-minibrowser",
         {"QUORVIN_BENCH_ASSETS=" + assets, "QUORVIN_BENCH_WINDOW=" + size}},
    };

    std::printf("page: %zu assets, module script %s, %s for both (the launcher's scheme)\n", table.assets.size(),
                module.c_str(), url.c_str());
    std::printf("window: %s for both (the launcher's configuration; the shim sizes the sample browser's)\n",
                size.c_str());
    std::printf("launcher's start-up network work: %s\n",
                o.installs ? "against the loopback sample servers (client installed by the warm-up start)"
                           : "none (no servers: its calls fail at once)");
    std::printf("commands (both with LD_PRELOAD=%s, a HOME and XDG folders of their own):\n", o.shim.c_str());
    for (const auto& side : sides) {
        std::printf("  %-12s %s%s%s\n", side.name.c_str(), joined(side.env).c_str(), side.env.empty() ? "" : " ",
                    joined(side.argv).c_str());
    }
    std::printf("compositing mode: %s\n", o.compositing ? "engine default" : "off (WEBKIT_DISABLE_COMPOSITING_MODE=1)");
    std::printf("runs: %d per side, alternating, after one warm-up each; memory %d ms after load\n\n", o.runs,
                o.settle_ms);

    // One warm-up start each (first-run folders, the page cache of the disk).
    for (auto& side : sides) {
        // The install wait applies only to the launcher, and only with --launcher-installs.
        Run r = start(o, side, module, o.tmp + "/" + side.name + "-warmup.log", o.installs && side.name == "launcher");
        std::printf("%-12s settings:", side.name.c_str());
        for (auto& [k, v] : r.info) std::printf(" %s=%s", k.c_str(), v.c_str());
        std::printf("\n");
    }
    std::printf("\n");

    std::map<std::string, std::map<std::string, std::vector<double>>> figures;  // side -> figure -> values
    const std::vector<std::string> stamps{"view",   "committed", "request",     "fetched", "script",
                                          "render", "script-seen", "finished",  "page"};
    for (int i = 0; i < o.runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            // On even runs the launcher goes first and on odd runs the sample browser does.
            const Side& side = sides[(i + k) % 2];  // alternate which goes first
            Run r = start(o, side, module, o.tmp + "/" + side.name + "-" + std::to_string(i) + ".log");
            std::printf("run %2d %-11s", i, side.name.c_str());
            // The engine's part alone: from the first load to the page's script.
            if (r.ms.count("view") && r.ms.count("script")) r.ms["page"] = r.ms["script"] - r.ms["view"];
            for (auto& s : stamps) {
                if (!r.ms.count(s)) continue;  // the custom scheme's loads have no resource timing
                figures[side.name][s].push_back(r.ms[s]);
                std::printf(" %s=%.1f", s.c_str(), r.ms[s]);
            }
            figures[side.name]["rss"].push_back(static_cast<double>(r.memory.rss_kb) / 1024.0);
            figures[side.name]["pss"].push_back(static_cast<double>(r.memory.pss_kb) / 1024.0);
            std::printf("  rss=%6.1f pss=%6.1f MiB  [%s]\n", r.memory.rss_kb / 1024.0, r.memory.pss_kb / 1024.0,
                        r.memory.parts.c_str());
            std::fflush(stdout);
        }
    }

    std::printf("\n%-11s %-12s %9s %9s %9s %9s %9s\n", "figure", "side", "median", "p25", "p75", "min", "max");
    std::vector<std::string> order = stamps;
    order.push_back("rss");
    order.push_back("pss");
    // A ratio is stored only when both sides have a positive median. Paired ratios need the same
    // number of values on each side and divide the i-th launcher value by the i-th sample browser
    // value.
    std::map<std::string, double> ratio;    // of the medians
    std::map<std::string, Summary> paired;  // of each round's launcher / sample browser
    for (auto& f : order) {
        double med[2] = {0, 0};
        for (int s = 0; s < 2; ++s) {
            if (figures[sides[s].name][f].empty()) continue;
            Summary x = summary(figures[sides[s].name][f]);
            med[s] = x.median;
            std::printf("%-11s %-12s %9.1f %9.1f %9.1f %9.1f %9.1f %s\n", f.c_str(), sides[s].name.c_str(), x.median,
                        x.q1, x.q3, x.low, x.high, f == "rss" || f == "pss" ? "MiB" : "ms");
        }
        if (med[0] > 0 && med[1] > 0) ratio[f] = med[0] / med[1];
        const auto& a = figures["launcher"][f];
        const auto& b = figures["minibrowser"][f];
        if (a.size() == b.size() && !a.empty()) {
            std::vector<double> r;
            for (std::size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
            paired[f] = summary(r);
        }
    }
    std::printf("\nlauncher / sample browser   ratio of medians   per-round ratio: median [p25, p75]\n");
    for (auto& f : order) {
        if (!ratio.count(f)) continue;
        std::printf("%-11s %29.3f %18.3f [%.3f, %.3f]\n", f.c_str(), ratio[f], paired[f].median, paired[f].q1,
                    paired[f].q3);
    }
    // A target is met when the ratio of medians is at or below it. Smaller is better for both time
    // and memory.
    auto verdict = [&](const char* figure, double target) { return ratio[figure] <= target ? "met" : "MISSED"; };
    std::printf("\nverdicts (ratio of medians, launcher / sample browser):\n");
    std::printf("  start to first page script (script)      %.3fx — target <= 1.00x: %s\n", ratio["script"],
                verdict("script", 1.0));
    std::printf("  first load to page script (page), the engine's own span   %.3fx — target <= 1.00x: %s\n",
                ratio["page"], verdict("page", 1.0));
    std::printf("  process tree PSS                          %.3fx — target <= 1.05x: %s\n", ratio["pss"],
                verdict("pss", 1.05));
    std::printf("  (summed RSS, which counts shared pages once per process: %.3fx)\n", ratio["rss"]);
    return 0;
}
