// The folder comparison of `comprobar` on a client of 3,650 files in nested
// folders (about 1 GiB), in one run:
//   1. unchanged folder, digest index warm, against a bare stat() loop over
//      the same files; the check's progress events travel their real path
//      through the framework (payload parsed, posted to a main thread of
//      their own, matched with the page's listener, turned into the page
//      script handed to the web view), and the time runs until the last of
//      them has been handed over; only the web engine's own run of the script
//      is left out (there is no web view here);
//   2. repair check (every file hashed again) against `sha256sum` and
//      `openssl dgst -sha256` over the same files, page cache warm for all.
//
//   bench/run check     (QUORVIN_BENCH_ROUNDS=N for more rounds of the repair part)
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "context.hpp"
#include "../tests/unit/framework_fixture.hpp"
#include "embedded_assets.hpp"
#include "framework/app.hpp"
#include "framework/platform.hpp"
#include "hash.hpp"
#include "manifest.hpp"
#include "test_support/recording_handle.hpp"
#include "test_support/temp_dir.hpp"
#include "updater/check.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvin_lib::manifest::ClientManifest;
using quorvin_lib::manifest::ManifestFile;

constexpr int FILES = 3650;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// A game client's shape: many small files, a good number of middling ones,
// a few large packs; ten areas of ten zones each, plus a few at the top.
std::size_t size_of(int i, std::mt19937_64& rng) {
    if (i % 73 == 0) return (6u << 20) + rng() % (4u << 20);     // 50 packs of 6–10 MiB
    if (i % 6 == 1) return (512u << 10) + rng() % (1u << 20);    // ~600 files of 0.5–1.5 MiB
    return 1024 + rng() % (31u << 10);                           // the rest: 1–32 KiB
}

std::string path_of(int i) {
    if (i < 50) return fmt::format("raiz_{:04}.dat", i);
    return fmt::format("datos/area_{:02}/zona_{:02}/archivo_{:04}.pak", i % 10, (i / 10) % 10, i);
}

ClientManifest make_client(const fs::path& client) {
    ClientManifest m;
    m.client_version = "bench";
    m.exe = "Quorvin";
    std::mt19937_64 rng(7);
    std::string block;
    for (int i = 0; i < FILES; ++i) {
        std::size_t size = size_of(i, rng);
        block.resize(size);
        for (std::size_t k = 0; k + 8 <= size; k += 8) {
            auto v = rng();
            std::memcpy(block.data() + k, &v, 8);
        }
        ManifestFile f;
        f.path = path_of(i);
        f.size = size;
        f.sha256 = quorvin_lib::hash::sha256_hex(block);
        f.url = f.path;
        fs::path p = client / f.path;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(block.data(), static_cast<std::streamsize>(size));
        m.files.push_back(std::move(f));
    }
    return m;
}

// Runs `command` through the shell, its output into `out`; wall seconds.
double timed_shell(const std::string& command) {
    auto t0 = Clock::now();
    int rc = std::system(command.c_str());
    double s = seconds_since(t0);
    if (rc != 0) {
        fmt::print(stderr, "failed ({}): {}\n", rc, command);
        std::exit(1);
    }
    return s;
}

// Every digest a peer printed matches the manifest, and there is one per file.
bool peer_agrees(const fs::path& output, const std::unordered_map<std::string, std::string>& want) {
    std::ifstream in(output);
    std::string line;
    std::size_t seen = 0;
    while (std::getline(in, line)) {
        std::string path, digest;
        if (auto eq = line.rfind(")= "); line.starts_with("SHA2-256(") && eq != std::string::npos) {
            path = line.substr(9, eq - 9);  // SHA2-256(path)= hex
            digest = line.substr(eq + 3);
        } else if (line.size() > 66) {
            digest = line.substr(0, 64);  // hex  path
            path = line.substr(66);
        }
        auto it = want.find(path);
        if (it == want.end() || it->second != digest) return false;
        ++seen;
    }
    return seen == want.size();
}


// ---- the events' real road, without a display ----

// The unit tests' backend without a display (its windows keep the scripts
// the framework hands them, where the web engine would run them), with a
// main thread of its own that runs posted tasks in order as they come, as
// the GLib loop does in the launcher; 8 MiB of stack, like the launcher's
// context thread, since the generated context is built on it.
class MainLoop : public framework_test::FakePlatform {
public:
    MainLoop() {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 8u << 20);
        auto body = +[](void* self) -> void* {
            static_cast<MainLoop*>(self)->serve();
            return nullptr;
        };
        if (pthread_create(&thread_, &attr, body, this) != 0) std::abort();
        pthread_attr_destroy(&attr);
    }
    ~MainLoop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (!pthread_equal(pthread_self(), thread_)) pthread_join(thread_, nullptr);
        else pthread_detach(thread_);
    }
    bool post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
        return true;
    }
    // Runs `job` on the main thread and waits for it.
    template <class F>
    auto run(F job) {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto done = task.get_future();
        post([&task] { task(); });
        return done.get();
    }

    std::shared_ptr<framework_test::FakeWindow> main_window() {
        return run([this] { return created.empty() ? nullptr : created.front(); });
    }
    std::size_t scripts() {
        return run([this] { return created.empty() ? std::size_t{0} : created.front()->scripts.size(); });
    }

private:
    void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    pthread_t thread_{};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
};

// The launcher's own application (its generated context, permissions
// included) on that main thread, with its windows made and the main page's
// listener for "progreso" registered the way the page registers it: a call
// to the ipc scheme from the app origin.
struct EventRoad {
    MainLoop* loop = nullptr;
    std::shared_ptr<framework::Runtime> runtime;
};

EventRoad event_road() {
    auto owned = std::make_unique<MainLoop>();
    MainLoop* loop = owned.get();
    auto answered = std::make_shared<std::promise<framework::IpcResponse>>();
    auto answer = answered->get_future();
    auto runtime = loop->run([&owned, answered]() -> std::shared_ptr<framework::Runtime> {
        framework::Builder builder;
        builder.opener({.page_script = true}).process();
        auto app = std::move(builder).build(quorvin_lib::run_context::inner(quorvin_lib::embedded_assets()),
                                            std::move(owned));
        if (!app) {
            fmt::print(stderr, "cannot build the application: {}\n", app.error().message);
            return nullptr;
        }
        if (auto ready = app->runtime()->ready(); !ready) {
            fmt::print(stderr, "the application's windows: {}\n", ready.error().message);
            return nullptr;
        }
        // Answered later, on this thread, like every page call.
        app->runtime()->handle_ipc(
            framework::IpcRequest{"POST", "quorvin://localhost", "ipc://localhost/plugin:event|listen",
                                  R"({"event":"progreso"})", "main", "main"},
            [answered](framework::IpcResponse r) { answered->set_value(std::move(r)); });
        return app->runtime();
    });
    if (!runtime) std::exit(1);
    const framework::IpcResponse listen = answer.get();
    if (listen.status != 200 || !loop->main_window() || runtime->listened_events("main").count("progreso") == 0) {
        fmt::print(stderr, "the main page's listener was not registered: {} {}\n", listen.status, listen.body);
        std::exit(1);
    }
    return {loop, runtime};
}

}  // namespace

int main() {
    const char* rounds_env = std::getenv("QUORVIN_BENCH_ROUNDS");
    int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 5;

    test_support::TempDir dir("quorvin-bench-check");
    const fs::path client = dir / "cliente";
    auto t_make = Clock::now();
    const ClientManifest manifest = make_client(client);
    std::uint64_t total = 0;
    std::vector<std::string> full_paths;
    std::unordered_map<std::string, std::string> want;
    for (const auto& f : manifest.files) {
        total += f.size;
        full_paths.push_back((client / f.path).string());
        want[full_paths.back()] = f.sha256;
    }
    {
        std::ofstream list(dir / "lista", std::ios::binary);
        for (const auto& p : full_paths) list << p << '\0';
    }
    fmt::print("client: {} files in nested folders, {:.1f} MiB, made in {:.1f} s\n", manifest.files.size(),
               static_cast<double>(total) / (1 << 20), seconds_since(t_make));

    auto rec = test_support::recording_handle(dir.path());
    const EventRoad road = event_road();
    const framework::AppHandle app = road.runtime->handle();
    namespace updater = quorvin_lib::updater;
    // Through the framework, timed until the main thread has handed the last
    // event to the page; or into the in-memory recorder (the former figure).
    auto run_diff_on = [&](const framework::AppHandle& handle, bool reparar) {
        ClientManifest copy = manifest;  // diff takes the manifest over; the copy is not timed
        auto t0 = Clock::now();
        auto plan = updater::diff(handle, client, std::move(copy), reparar);
        if (&handle == &app) road.loop->run([] { return 0; });  // every event posted before is delivered
        double s = seconds_since(t0);
        if (!plan.to_download.empty() || plan.up_to_date != manifest.files.size()) {
            fmt::print(stderr, "the check planned {} files of an intact folder\n", plan.to_download.size());
            std::exit(1);
        }
        return s;
    };
    auto run_diff = [&](bool reparar) { return run_diff_on(app, reparar); };

    // ---- 1. unchanged folder, index warm
    run_diff(false);  // first check: hashes everything and writes the index
    run_diff(false);  // index and metadata warm
    std::vector<double> t_stat, t_check, t_recorded;
    std::uint64_t sink = 0;
    const std::size_t scripts_before = road.loop->scripts();
    for (int r = 0; r < 21; ++r) {
        auto t0 = Clock::now();
        for (const auto& p : full_paths) {
            struct ::stat st {};
            if (::stat(p.c_str(), &st) == 0) sink += static_cast<std::uint64_t>(st.st_size);
        }
        t_stat.push_back(seconds_since(t0));
        t_check.push_back(run_diff(false));
        t_recorded.push_back(run_diff_on(rec.handle, false));
    }
    const std::size_t scripts_per_check = (road.loop->scripts() - scripts_before) / t_check.size();
    if (sink != total * t_stat.size()) return 1;
    auto s_stat = spread_of(t_stat);
    auto s_check = spread_of(t_check);
    auto s_recorded = spread_of(t_recorded);
    fmt::print("\n1. unchanged check, index warm, {} rounds interleaved (ms: median [min–max])\n", t_stat.size());
    fmt::print("{:<40} {:>7.2f} [{:.2f}–{:.2f}]\n", "stat() loop", s_stat.median * 1e3, s_stat.min * 1e3,
               s_stat.max * 1e3);
    fmt::print("{:<40} {:>7.2f} [{:.2f}–{:.2f}]  {:.2f}x median\n", "diff, events through the framework",
               s_check.median * 1e3, s_check.min * 1e3, s_check.max * 1e3, s_check.median / s_stat.median);
    fmt::print("{:<40} {:>7.2f} [{:.2f}–{:.2f}]  {:.2f}x median\n", "diff, events into a recorder (former)",
               s_recorded.median * 1e3, s_recorded.min * 1e3, s_recorded.max * 1e3, s_recorded.median / s_stat.median);
    fmt::print("  {} \"progreso\" scripts handed to the main page per check\n", scripts_per_check);
    fmt::print("  commands: stat(2) on each of the {} paths in this process; quorvin_lib::updater::diff(handle, "
               "client, manifest, false)\n",
               full_paths.size());
    double ratio1 = s_check.median / s_stat.median;
    const char* verdict1 = ratio1 <= 1.5 ? "met" : "MISSED";
    fmt::print("ratio check / stat loop: {:.2f}x median, {:.2f}x best — target at most 1.5x (median): {}\n", ratio1,
               s_check.min / s_stat.min, verdict1);

    // ---- 2. repair check against sha256sum and openssl
    const std::string list = (dir / "lista").string();
    const std::string out_sum = (dir / "sha256sum.out").string();
    const std::string out_ssl = (dir / "openssl.out").string();
    const std::string cmd_sum = "xargs -0 -a '" + list + "' sha256sum > '" + out_sum + "'";
    const std::string cmd_ssl = "xargs -0 -a '" + list + "' openssl dgst -sha256 > '" + out_ssl + "'";
    timed_shell(cmd_sum);  // page cache warm for everyone
    std::vector<double> t_repair, t_sum, t_ssl;
    for (int r = 0; r < rounds; ++r) {
        t_repair.push_back(run_diff(true));
        t_sum.push_back(timed_shell(cmd_sum));
        t_ssl.push_back(timed_shell(cmd_ssl));
    }
    bool agree = peer_agrees(out_sum, want) && peer_agrees(out_ssl, want);
    auto s_repair = spread_of(t_repair);
    auto s_sum = spread_of(t_sum);
    auto s_ssl = spread_of(t_ssl);
    double mb = static_cast<double>(total) / 1e6;
    fmt::print("\n2. repair check, page cache warm, {} rounds interleaved (s: best [median, max]; MB/s of best)\n",
               rounds);
    auto row = [&](const char* name, const Spread& s) {
        fmt::print("{:<28} {:>7.3f} [{:.3f}, {:.3f}]  {:>7.1f} MB/s  ratio to openssl {:.2f}x\n", name, s.min,
                   s.median, s.max, mb / s.min, s_ssl.min / s.min);
    };
    row("diff (reparar)", s_repair);
    row("openssl dgst -sha256", s_ssl);
    row("sha256sum", s_sum);
    fmt::print("  commands: {}\n            {}\n", cmd_ssl, cmd_sum);
    fmt::print("peers' digests agree with the manifest: {}\n", agree ? "yes" : "NO");
    const double ratio2 = s_ssl.min / s_repair.min;
    fmt::print("\nsummary: unchanged {:.2f}x stat loop (median) — target <= 1.5x: {}; repair {:.2f}x openssl (best; "
               "median {:.2f}x) — target >= 0.9x: {}\n",
               ratio1, verdict1, ratio2, s_ssl.median / s_repair.median, ratio2 >= 0.9 ? "met" : "MISSED");
    return agree ? 0 : 1;
}
