// The folder comparison of `comprobar` on a client of 3,650 files in nested
// folders (about 1 GiB), in one run:
//   1. unchanged folder, digest index warm, against a bare stat() loop over
//      the same files; the check's progress events travel their real path
//      through the framework (payload parsed, posted to a main thread of
//      their own, matched with the page's listener, turned into the page
//      script handed to the web view), and the time runs until the last of
//      them has been handed over; only the web engine's own run of the script
//      is left out (there is no web view here);
//   2. repair check (every file hashed again) against `openssl dgst -sha256`
//      run by `xargs -P <cores>` over the same files, at a few batch sizes
//      (the peer's best is the one compared), with one `openssl` process and
//      `sha256sum` as rows; page cache warm for all.
//
//   bench/run check     (QUORVIN_BENCH_ROUNDS=N for more rounds of the repair part)
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "event_road.hpp"
#include "hash/hash.hpp"
#include "base/runtime.hpp"
#include "manifest/manifest.hpp"
#include "test_support/recording_handle.hpp"
#include "test_support/temp_dir.hpp"
#include "updater/check.hpp"
#include "updater/rotational.hpp"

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
    const bench_road::EventRoad road = bench_road::event_road();
    const framework::AppHandle app = road.runtime->handle();
    namespace updater = quorvin_lib::updater;
    // Through the framework, timed until the main thread has handed the last
    // event to the page; or into the in-memory recorder (the former figure).
    auto& pool = quorvin_lib::runtime::shared().blocking_pool();
    // The readers this folder's disk gets, as `check` gives them to diff.
    const updater::Readers own_readers = updater::Readers::for_folder(pool, client);
    auto run_diff_on = [&](const framework::AppHandle& handle, bool reparar,
                           const updater::Readers& readers) {
        ClientManifest copy = manifest;  // diff takes the manifest over; the copy is not timed
        auto t0 = Clock::now();
        auto plan = updater::diff(handle, client, std::move(copy), reparar, readers);
        if (&handle == &app) road.loop->run([] { return 0; });  // every event posted before is delivered
        double s = seconds_since(t0);
        if (!plan.to_download.empty() || plan.up_to_date != manifest.files.size()) {
            fmt::print(stderr, "the check planned {} files of an intact folder\n", plan.to_download.size());
            std::exit(1);
        }
        return s;
    };
    auto run_diff = [&](bool reparar) { return run_diff_on(app, reparar, own_readers); };

    // ---- 1. unchanged folder, index warm
    run_diff(false);  // first check: hashes everything and writes the index
    run_diff(false);  // index and metadata warm
    std::vector<double> t_stat, t_check, t_recorded;
    std::uint64_t sink = 0;
    const std::size_t scripts_before = road.loop->scripts();
    const std::size_t events_before = road.loop->events();
    for (int r = 0; r < 21; ++r) {
        auto t0 = Clock::now();
        for (const auto& p : full_paths) {
            struct ::stat st {};
            if (::stat(p.c_str(), &st) == 0) sink += static_cast<std::uint64_t>(st.st_size);
        }
        t_stat.push_back(seconds_since(t0));
        t_check.push_back(run_diff(false));
        t_recorded.push_back(run_diff_on(rec.handle, false, own_readers));
    }
    const std::size_t scripts_per_check = (road.loop->scripts() - scripts_before) / t_check.size();
    const std::size_t events_delivered = road.loop->events() - events_before;
    const std::size_t events_expected = t_check.size() * ((manifest.files.size() + 7) / 8 + 1);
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
    fmt::print("  {} \"progreso\" events per check handed to the main page in {} scripts (every event: {})\n",
               events_delivered / t_check.size(), scripts_per_check,
               events_delivered == events_expected ? "yes" : "NO");
    if (events_delivered != events_expected) return 1;
    fmt::print("  commands: stat(2) on each of the {} paths in this process; quorvin_lib::updater::diff(handle, "
               "client, manifest, false)\n",
               full_paths.size());
    double ratio1 = s_check.median / s_stat.median;
    const char* verdict1 = ratio1 <= 1.5 ? "met" : "MISSED";
    fmt::print("ratio check / stat loop: {:.2f}x median, {:.2f}x best — target at most 1.5x (median): {}\n", ratio1,
               s_check.min / s_stat.min, verdict1);

    // ---- 2. repair check against openssl on every core, openssl alone and sha256sum
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::string list = (dir / "lista").string();
    const std::string out_sum = (dir / "sha256sum.out").string();
    const std::string out_ssl = (dir / "openssl.out").string();
    const std::string out_par = (dir / "openssl-P.out").string();
    const std::string cmd_sum = "xargs -0 -a '" + list + "' sha256sum > '" + out_sum + "'";
    const std::string cmd_ssl = "xargs -0 -a '" + list + "' openssl dgst -sha256 > '" + out_ssl + "'";
    auto cmd_par = [&](int per_process, bool whole_lines) {
        // Whole lines only for the run that is checked: processes sharing
        // one output file could otherwise cut each other's lines.
        return fmt::format("xargs -0 -P {} -n {} -a '{}' {}openssl dgst -sha256 > '{}'", cores, per_process, list,
                           whole_lines ? "stdbuf -oL " : "", out_par);
    };
    const int batches[] = {16, 64, 256};
    timed_shell(cmd_sum);  // page cache warm for everyone
    timed_shell(cmd_par(64, true));
    bool agree = peer_agrees(out_par, want);
    // A disk that does not spin gets one reader per core (at most 8); one
    // that spins, one reader. Both are measured on these same files, warm,
    // whatever this machine's disk says of itself.
    const updater::Readers fast_disk{&pool, std::clamp(cores, 1u, 8u)};
    const updater::Readers spinning_disk{&pool, 1};
    std::vector<double> t_repair, t_repair_one, t_sum, t_ssl;
    std::vector<std::vector<double>> t_par(std::size(batches));
    for (int r = 0; r < rounds; ++r) {
        t_repair.push_back(run_diff_on(app, true, fast_disk));
        t_repair_one.push_back(run_diff_on(app, true, spinning_disk));
        for (std::size_t b = 0; b < std::size(batches); ++b) t_par[b].push_back(timed_shell(cmd_par(batches[b], false)));
        t_sum.push_back(timed_shell(cmd_sum));
        t_ssl.push_back(timed_shell(cmd_ssl));
    }
    agree = agree && peer_agrees(out_sum, want) && peer_agrees(out_ssl, want);
    auto s_repair = spread_of(t_repair);
    auto s_repair_one = spread_of(t_repair_one);
    auto s_sum = spread_of(t_sum);
    auto s_ssl = spread_of(t_ssl);
    std::size_t best_batch = 0;
    std::vector<Spread> s_par;
    for (std::size_t b = 0; b < std::size(batches); ++b) {
        s_par.push_back(spread_of(t_par[b]));
        if (s_par[b].min < s_par[best_batch].min) best_batch = b;
    }
    const Spread& s_peer = s_par[best_batch];
    double mb = static_cast<double>(total) / 1e6;
    fmt::print("\n2. repair check, page cache warm, {} rounds interleaved (s: best [median, max]; MB/s of best)\n",
               rounds);
    auto row = [&](const std::string& name, const Spread& s) {
        fmt::print("{:<34} {:>7.3f} [{:.3f}, {:.3f}]  {:>7.1f} MB/s  ratio to the peer {:.2f}x\n", name, s.min,
                   s.median, s.max, mb / s.min, s_peer.min / s.min);
    };
    row(fmt::format("diff (reparar), {} readers", fast_disk.count), s_repair);
    row("diff (reparar), 1 reader", s_repair_one);
    for (std::size_t b = 0; b < std::size(batches); ++b) {
        row(fmt::format("openssl, xargs -P {} -n {}{}", cores, batches[b], b == best_batch ? " (peer)" : ""), s_par[b]);
    }
    row("openssl, one process", s_ssl);
    row("sha256sum, one process", s_sum);
    fmt::print("  commands: {}\n            {}\n            {}\n", cmd_par(batches[best_batch], false), cmd_ssl,
               cmd_sum);
    fmt::print("peers' digests agree with the manifest: {}\n", agree ? "yes" : "NO");
    {
        struct ::stat st {};
        const auto spins = ::stat(client.c_str(), &st) == 0 ? updater::rotational(st.st_dev) : std::nullopt;
        fmt::print("  {} readers: a disk that does not spin; 1 reader: a spinning one. This folder's disk ({}:{}) says "
                   "{}, so a check here reads with {}\n",
                   fast_disk.count, major(st.st_dev), minor(st.st_dev),
                   spins ? (*spins ? "it spins" : "it does not spin") : "nothing", own_readers.count);
    }
    const double ratio2 = s_peer.min / s_repair.min;
    fmt::print("\nsummary: unchanged {:.2f}x stat loop (median) — target <= 1.5x: {}; repair {:.2f}x openssl on {} "
               "processes at a time (best; median {:.2f}x), with {} readers — target >= 0.9x: {}; with 1 reader (a "
               "spinning disk) {:.2f}x\n",
               ratio1, verdict1, ratio2, cores, s_peer.median / s_repair.median, fast_disk.count,
               ratio2 >= 0.9 ? "met" : "MISSED", s_peer.min / s_repair_one.min);
    return agree ? 0 : 1;
}
