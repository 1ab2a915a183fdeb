// A client of many small files, at 10,000, 100,000 and 500,000 files, each
// size in a process of its own (so that its peak memory is its own), the
// client folder on a tmpfs (/dev/shm). For each size:
//   - the readers' rates: the manifest body read as a ClientManifest, the
//     `plan` argument of `aplicar` read back, the digest index read (its own
//     form and the strict reader);
//   - `comprobar`'s work after the fetch: the manifest body read, then the
//     folder compared (`diff`), cold (no digest index: every file hashed) and
//     warm (index in place, nothing read);
//   - the plan's round trip through the command layer: the reply written as
//     `comprobar` writes it, the page's call body taken apart as the
//     framework does it, and the argument read by `aplicar`'s reader (a first
//     install's plan: every file to download, the heaviest plan there is),
//     held to the bounds the launcher runs with: the manifest's that the
//     fetch applies and the call body's that the web view's backend applies
//     (a body over it never reaches a command there, so here it misses);
//   - `aplicar`'s completion (index updated and saved, prune over the
//     managed prefixes, installed-client record written);
//   - then, beside a stat() loop over the same files, the warm check with its
//     events delivered through the framework to the page (as `bench/run
//     check` measures it at 3,650 files).
// The memory is measured apart, on the launcher's own road (launcher_road.hpp),
// in a process of its own per size that holds only what the launcher holds:
// the same release served over loopback HTTPS, `comprobar` and `aplicar`
// through the dispatcher's bodies, a first install into an empty folder and
// then an update of one file; each step's peak, the process's peak and the
// floor (what one parsed manifest and the plan's text cost at least).
// With QUORVIN_BENCH_CHECK=1 it measures the warm check alone instead: `diff`
// with the index in place (the manifest already read, as `check` hands it
// over), the index reader's rate, and the memory `diff` itself adds to what
// the process held before it, with events counted rather than kept.
//
//   bench/run scale     (QUORVIN_BENCH_SIZES=10000,100000 to pick sizes)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "download_bench.hpp"
#include "event_road.hpp"
#include "launcher_road.hpp"
#include "framework/call.hpp"
#include "hash/hash.hpp"
#include "manifest/manifest.hpp"
#include "manifest/road_bounds.hpp"
#include "test_support/loopback_server.hpp"
#include "test_support/recording_handle.hpp"
#include "test_support/test_ca.hpp"
#include "test_support/temp_dir.hpp"
#include "updater/apply.hpp"
#include "updater/check.hpp"
#include "updater/index.hpp"
#include "updater/index_table.hpp"
#include "updater/plan.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = quorvin_lib::updater;
using Clock = std::chrono::steady_clock;
using quorvin_lib::manifest::ClientManifest;
using quorvin_lib::manifest::ManifestFile;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What one size measured; sent from its process to the parent as raw bytes.
struct Figures {
    double files = 0;
    double manifest_mb = 0, plan_mb = 0, index_mb = 0;
    double parse_s = 0;         // manifest body → ClientManifest (best)
    double plan_read_s = 0;     // call body parsed + argument read (best)
    double index_own_s = 0;     // the saved index read as the check and aplicar read it (best)
    double index_strict_s = 0;  // parse_index_strict on the same bytes (best)
    double check_cold_s = 0;    // manifest read + diff, no index
    double check_warm_s = 0;    // manifest read + diff, index warm (median)
    double round_trip_s = 0;    // reply written + call body parsed + argument read (median)
    double write_s = 0, body_parse_s = 0, value_read_s = 0;  // the round trip's three parts (best)
    double complete_s = 0;      // complete() (median)
    double manifest_compact_mb = 0;  // the manifest as the plan carries it
    double within_bounds = 0;        // 1: the manifest and the call body both within the road's bounds
    // The warm check beside a stat() loop over the same files, its events
    // through the framework to the page (medians), after the peak was read.
    double stat_loop_s = 0, check_road_s = 0, road_events = 0;
};

template <class F>
std::vector<double> timed(int rounds, F body) {
    std::vector<double> out;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        body();
        out.push_back(seconds_since(t0));
    }
    std::sort(out.begin(), out.end());
    return out;
}
double best(const std::vector<double>& v) { return v.front(); }
double median(const std::vector<double>& v) { return v[v.size() / 2]; }

[[noreturn]] void fail(const std::string& why) {
    fmt::print(stderr, "bench scale: {}\n", why);
    std::_Exit(1);
}

double status_mb(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
}
double peak_rss_mb() { return status_mb("VmHWM:"); }
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A client of `n` small files (1–64 bytes) in 10 areas of 100 zones, the
// manifest listing them with `datos` as its managed prefix.
ClientManifest make_client(const fs::path& client, std::size_t n) {
    ClientManifest m;
    m.client_version = "bench";
    m.released_at = "2026-12-16";
    m.exe = "Quorvin";
    m.managed_prefixes = {"datos"};
    m.files.reserve(n);
    std::mt19937_64 rng(13);
    std::string body;
    for (std::size_t i = 0; i < n; ++i) {
        body.resize(1 + rng() % 64);
        for (char& c : body) c = static_cast<char>('a' + rng() % 26);
        ManifestFile f;
        f.path = fmt::format("datos/area_{:02}/zona_{:02}/archivo_{:06}.pak", i % 10, (i / 10) % 100, i);
        f.size = body.size();
        f.sha256 = quorvin_lib::hash::sha256_hex(body);
        f.url = f.path;
        fs::path p = client / f.path;
        if (i < 1000) fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
        m.files.push_back(std::move(f));
    }
    return m;
}

ClientManifest read_manifest_or_die(const std::string& text) {
    auto m = quorvin_lib::manifest::read_manifest(text);
    if (!m) fail("the manifest does not read: " + m.error().message);
    return std::move(*m);
}

// `aplicar`'s argument as the command layer hands it over: the page's body
// parsed by the framework into the call's arguments, then read by the plan
// reader that the dispatcher gives `arg_with`.
updater::UpdatePlan plan_from_body(const framework::AppHandle& app, const std::string& body) {
    auto args = framework::read_args(body);
    if (!args) fail("the call body does not read: " + args.error());
    framework::Call call{"aplicar", std::move(args->small), "main", "main",
                         framework::acl::Origin{framework::acl::OriginKind::local, {}}, {}, app,
                         framework::Responder("aplicar", [](framework::Answer) {}, [](auto) { return false; }),
                         std::make_shared<const framework::ArgsText>(std::move(args->text))};
    auto plan = call.arg_with_text("plan", [](std::string_view text) -> std::expected<updater::UpdatePlan, std::string> {
        auto p = updater::read_plan(text);
        if (!p) return std::unexpected(p.error().message);
        return std::move(*p);
    });
    if (!plan) fail("the plan argument does not read: " + plan.error().message);
    (void)call.responder.resolve(nullptr);  // answered, so nothing is posted when it goes
    return std::move(*plan);
}

Figures measure(std::size_t n) {
    Figures f;
    f.files = static_cast<double>(n);
    test_support::TempDir dir("quorvin-bench-scale");
    const fs::path client = dir / "cliente";
    auto t_make = Clock::now();
    std::string manifest_text = quorvin_lib::manifest::to_compact(make_client(client, n));
    f.manifest_mb = static_cast<double>(manifest_text.size()) / 1e6;
    const std::size_t manifest_size = manifest_text.size();
    fmt::print(stderr, "  {} files made in {:.1f} s, manifest {:.1f} MB\n", n, seconds_since(t_make), f.manifest_mb);
    auto rec = test_support::recording_handle(dir.path());

    const int rounds = n >= 500000 ? 3 : 5;
    f.parse_s = best(timed(rounds, [&] { read_manifest_or_die(manifest_text); }));

    auto check = [&] {
        auto plan = updater::diff(rec.handle, client, read_manifest_or_die(manifest_text), false);
        if (!plan.to_download.empty()) fail(fmt::format("the check planned {} files", plan.to_download.size()));
    };
    f.check_cold_s = best(timed(1, check));
    f.check_warm_s = median(timed(rounds, check));

    const std::string index_bytes = test_support::read_file(updater::index_path(client));
    f.index_mb = static_cast<double>(index_bytes.size()) / 1e6;
    f.index_own_s = best(timed(rounds, [&] {
        updater::IndexTable table;
        if (!table.read(index_bytes) || table.size() != n) fail("index");
    }));
    f.index_strict_s = best(timed(rounds, [&] {
        if (!updater::parse_index_strict(index_bytes)) fail("strict index");
    }));

    // A first install's plan: every file to download.
    updater::UpdatePlan plan;
    plan.manifest = read_manifest_or_die(manifest_text);
    const std::size_t compact = quorvin_lib::manifest::compact_length(plan.manifest);
    f.manifest_compact_mb = static_cast<double>(compact) / 1e6;
    for (std::size_t i = 0; i < plan.manifest.files.size(); ++i) plan.to_download.push_shared(i);
    for (const auto& e : plan.to_download) plan.total_bytes += e.size;
    bench_road::release(manifest_text);
    std::string body;
    f.round_trip_s = median(timed(rounds, [&] {
        body = "{\"plan\":" + updater::to_compact(plan) + "}";
        if (plan_from_body(rec.handle, body) != plan) fail("the plan came back changed");
    }));
    f.plan_mb = static_cast<double>(body.size()) / 1e6;
    f.within_bounds = manifest_size <= quorvin_lib::road::manifest_bytes &&
                              compact <= quorvin_lib::road::manifest_bytes &&
                              body.size() <= quorvin_lib::road::call_body_bytes
                          ? 1
                          : 0;
    f.plan_read_s = best(timed(rounds, [&] { plan_from_body(rec.handle, body); }));
    f.write_s = best(timed(rounds, [&] { body = "{\"plan\":" + updater::to_compact(plan) + "}"; }));
    std::optional<framework::ReadArgs> args;
    f.body_parse_s = best(timed(rounds, [&] {
        args.reset();  // one copy of the body at a time
        auto read = framework::read_args(body);
        if (!read) fail("the call body does not read");
        args = std::move(*read);
    }));
    const auto* member = args->text.find("plan");
    if (!member) fail("the call body has no plan");
    f.value_read_s = best(timed(rounds, [&] {
        if (!updater::read_plan(args->text.text(*member))) fail("the plan text does not read");
    }));
    args.reset();
    bench_road::release(body);

    // Completion after every download succeeded.
    f.complete_s = median(timed(rounds, [&] {
        std::vector<updater::Placed> results;
        results.reserve(plan.to_download.size());
        for (const auto& e : plan.to_download) results.emplace_back(updater::FileStat{e.size, 1'700'000'000});
        if (auto done = updater::complete(rec.handle, client, plan, std::move(results)); !done) fail("complete");
    }));

    const bench_road::EventRoad road = bench_road::event_road();
    const framework::AppHandle app = road.runtime->handle();
    const ClientManifest& manifest = plan.manifest;
    std::vector<std::string> paths;
    paths.reserve(n);
    for (const auto& e : manifest.files) paths.push_back((client / e.path).string());
    std::vector<double> stat_loop, through_road;
    std::uint64_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (const auto& p : paths) {
            struct ::stat st {};
            if (::stat(p.c_str(), &st) == 0) sink += static_cast<std::uint64_t>(st.st_size);
        }
        stat_loop.push_back(seconds_since(t0));
        ClientManifest copy = manifest;
        const std::size_t events_before = road.loop->events();
        t0 = Clock::now();
        auto warm = updater::diff(app, client, std::move(copy), false);
        road.loop->run([] { return 0; });  // every event posted before is delivered
        through_road.push_back(seconds_since(t0));
        if (!warm.to_download.empty()) fail("the warm check planned files");
        f.road_events = static_cast<double>(road.loop->events() - events_before);
        road.loop->forget_scripts();
    }
    if (sink == 0) fail("the stat loop saw nothing");
    std::sort(stat_loop.begin(), stat_loop.end());
    std::sort(through_road.begin(), through_road.end());
    f.stat_loop_s = median(stat_loop);
    f.check_road_s = median(through_road);
    return f;
}

// An application that takes every event as the page would and keeps none,
// so the memory measured is the check's own.
class CountingBackend : public framework::HandleBackend {
public:
    std::expected<void, framework::Error> emit_all(std::string_view, std::string_view payload) override {
        ++events;
        bytes += payload.size();
        return {};
    }
    std::expected<fs::path, framework::Error> local_data_dir() override { return fs::path("/nonexistent"); }
    std::uint64_t events = 0, bytes = 0;
};

// The warm check alone: what `diff` costs once the manifest is in memory.
struct CheckFigures {
    double files = 0, index_mb = 0;
    double diff_s = 0;          // diff, index warm (median)
    double index_s = 0;         // parse_index on the saved index (best)
    double table_s = 0;         // the same bytes read as the check reads them (best)
    double before_mb = 0;       // resident before diff (manifest held)
    double peak_mb = 0;         // peak resident during diff
    double events = 0;          // events of one check
};

CheckFigures measure_check(std::size_t n) {
    CheckFigures f;
    f.files = static_cast<double>(n);
    test_support::TempDir dir("quorvin-bench-scale");
    const fs::path client = dir / "cliente";
    const ClientManifest manifest = make_client(client, n);
    auto backend = std::make_shared<CountingBackend>();
    framework::AppHandle app(backend);
    if (!updater::diff(app, client, manifest, false).to_download.empty()) fail("the cold check planned files");

    const std::string index_bytes = test_support::read_file(updater::index_path(client));
    f.index_mb = static_cast<double>(index_bytes.size()) / 1e6;
    const int rounds = n >= 500000 ? 3 : 5;
    f.index_s = best(timed(rounds, [&] {
        if (auto index = updater::parse_index(index_bytes); !index || index->files.size() != n) fail("index");
    }));
    f.table_s = best(timed(rounds, [&] {
        updater::IndexTable table;
        if (!table.read(index_bytes) || table.size() != n) fail("index table");
    }));

    std::vector<double> times, peaks, befores;
    for (int r = 0; r < rounds; ++r) {
        ClientManifest copy = manifest;  // diff takes the manifest over, as check hands it
        reset_peak_rss();
        befores.push_back(status_mb("VmRSS:"));
        backend->events = 0;
        auto t0 = Clock::now();
        auto plan = updater::diff(app, client, std::move(copy), false);
        times.push_back(seconds_since(t0));
        peaks.push_back(peak_rss_mb());
        if (!plan.to_download.empty()) fail(fmt::format("the warm check planned {} files", plan.to_download.size()));
    }
    f.events = static_cast<double>(backend->events);
    std::sort(times.begin(), times.end());
    f.diff_s = median(times);
    f.before_mb = *std::min_element(befores.begin(), befores.end());
    f.peak_mb = *std::max_element(peaks.begin(), peaks.end());
    return f;
}

// Runs `body` in a child process and takes its figures back.
template <class Figs, class Body>
Figs run_apart(std::size_t n, Body body) {
    int fds[2];
    if (::pipe(fds) != 0) fail("pipe");
    pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        ::close(fds[0]);
        Figs f = body(n);
        if (::write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) std::_Exit(1);
        std::fflush(stdout);
        std::_Exit(0);  // the temporary client was removed by the body
    }
    ::close(fds[1]);
    Figs f;
    ssize_t got = ::read(fds[0], &f, sizeof f);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(fmt::format("the run of {} files failed", n));
    }
    return f;
}

int check_only(const std::vector<std::size_t>& sizes) {
    std::vector<CheckFigures> all;
    for (std::size_t n : sizes) all.push_back(run_apart<CheckFigures>(n, measure_check));
    fmt::print("warm check alone (diff, manifest already read), client of small files on tmpfs\n");
    fmt::print("{:>8} {:>9} {:>10} {:>9} {:>9} {:>10} {:>10} {:>8}\n", "files", "diff s", "us/file", "table/s",
               "index/s", "before MB", "peak MB", "events");
    for (const auto& f : all) {
        fmt::print("{:>8} {:>9.3f} {:>10.2f} {:>7.0f}MB {:>7.0f}MB {:>10.0f} {:>10.0f} {:>8.0f}\n", f.files, f.diff_s,
                   f.diff_s / f.files * 1e6, f.index_mb / f.table_s, f.index_mb / f.index_s, f.before_mb, f.peak_mb,
                   f.events);
    }
    fmt::print("  table/s: the digest index read as diff and aplicar read it (IndexTable); index/s: parse_index\n"
               "  before: resident when diff starts (the manifest held); peak: highest resident during diff\n");
    return 0;
}


// ---------------------------------------------------------------- the launcher's road

// What one size's road measured, in KiB as the system counts them.
struct RoadFigures {
    double files = 0;
    std::vector<std::pair<std::string, long>> steps;  // each step's peak resident
    long baseline_kib = 0, parsed_kib = 0;             // resident at the start; one parsed manifest
    double manifest_bytes = 0, reply_bytes = 0;
    double seconds = 0;
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
double mb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

// A release of `n` small files on a loopback HTTPS server, installed into an
// empty client folder and then updated by one file, by the launcher's road
// in a process of its own.
RoadFigures road(std::size_t n) {
    RoadFigures f;
    f.files = static_cast<double>(n);
    test_support::TempDir dir("quorvin-bench-road");
    const fs::path descargas = dir / "srv" / "descargas";
    auto t_make = Clock::now();
    ClientManifest m = make_client(descargas, n);
    const fs::path manifest_file = descargas / "manifest.json";
    bench_support::write_text(manifest_file, quorvin_lib::manifest::to_compact(m));
    // The update: the first file changed, served under another address.
    {
        ManifestFile& changed = m.files.front();
        const std::string body = "otro contenido de " + changed.path;
        changed.url = "v2/" + changed.path;
        changed.size = body.size();
        changed.sha256 = quorvin_lib::hash::sha256_hex(body);
        fs::create_directories((descargas / changed.url).parent_path());
        bench_support::write_text(descargas / changed.url, body);
        m.client_version = "bench-2";
        bench_support::write_text(descargas / "manifest2.json", quorvin_lib::manifest::to_compact(m));
    }
    fmt::print(stderr, "  road: {} files served, made in {:.1f} s\n", n, seconds_since(t_make));

    test_support::TestCa ca;
    const fs::path ca_pem = dir / "ca.pem";
    bench_support::write_text(ca_pem, ca.root_pem());
    bench_support::Nginx nginx(dir / "nginx", dir / "srv", ca.issue_server(), test_support::closed_port());
    const std::string base_url = fmt::format("https://127.0.0.1:{}/descargas", nginx.port());
    const fs::path client = dir / "cliente", out = dir / "road.txt";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto ran = bench_support::run({self, "--road", base_url + "/manifest.json", base_url + "/manifest2.json", base_url,
                                   ca_pem.string(), manifest_file.string()},
                                  {"QUORVIN_CLIENTE=" + client.string()}, out.string());
    if (ran.status != 0) fail(fmt::format("the road of {} files failed (status {})", n, ran.status));
    f.seconds = ran.seconds;
    std::ifstream lines(out);
    for (std::string word; lines >> word;) {
        if (word == "step") {
            std::string name;
            long kib = 0;
            lines >> name >> kib;
            f.steps.emplace_back(name, kib);
        } else if (word == "start") {
            std::string reply;
            lines >> f.baseline_kib >> reply >> f.reply_bytes;
        }
    }
    const fs::path floor_out = dir / "floor.txt";
    if (bench_support::run({self, "--floor", manifest_file.string()}, {}, floor_out.string()).status != 0) {
        fail("the floor's process failed");
    }
    {
        std::ifstream floor(floor_out);
        std::string word;
        long start = 0;
        floor >> word >> start >> f.parsed_kib >> f.manifest_bytes;
    }
    if (f.steps.size() != 4) fail("the road printed no steps");
    if (!bench_support::verify(client, m)) fail("the road left the client folder unlike the manifest");
    return f;
}

int road_report(const std::vector<RoadFigures>& all, bool& all_met) {
    fmt::print("the launcher's road in a process of its own: comprobar (loopback HTTPS, reply written), the page's "
               "call taken apart by the framework, aplicar downloading every planned file\n");
    fmt::print("{:>8} {:<22} {:>10} {:>10}\n", "files", "step", "peak MiB", "peak MB");
    for (const auto& f : all) {
        for (const auto& [name, kib] : f.steps) {
            fmt::print("{:>8.0f} {:<22} {:>10.1f} {:>10.1f}\n", f.files, name, mib(kib), mb(kib));
        }
        // Each step's peak is taken from the moment the one before ended, so
        // the highest of them is the process's own peak.
        long worst = 0;
        for (const auto& [name, kib] : f.steps) worst = std::max(worst, kib);
        fmt::print("{:>8.0f} {:<22} {:>10.1f} {:>10.1f}   ({:.0f} s in all)\n", f.files, "the process's peak",
                   mib(worst), mb(worst), f.seconds);
        // The least any launcher holds at each step's worst moment: its own
        // start, one parsed manifest, and the plan's text beside it (the
        // reply being written, or the page's call being read).
        const long text_kib = static_cast<long>(f.reply_bytes / 1024);
        const long floor_kib = f.baseline_kib + f.parsed_kib + text_kib;
        fmt::print("{:>8.0f} floor {:.1f} MiB: start {:.1f} + one parsed manifest {:.1f} + the plan's text {:.1f} "
                   "(manifest text {:.1f} MB, plan text {:.1f} MB)\n",
                   f.files, mib(floor_kib), mib(f.baseline_kib), mib(f.parsed_kib), mib(text_kib),
                   f.manifest_bytes / 1e6, f.reply_bytes / 1e6);
    }
    const RoadFigures& big = all.back();
    if (big.files >= 500000) {
        long worst = 0;
        for (const auto& [name, kib] : big.steps) worst = std::max(worst, kib);
        const bool met = mb(worst) < 400;
        all_met = all_met && met;
        fmt::print("{:<70} {}\n",
                   fmt::format("500000 files: the launcher's peak {:.0f} MB = {:.0f} MiB (< 400 MB)", mb(worst), mib(worst)),
                   met ? "MET" : "MISSED");
    }
    return 0;
}

// Runs `measure(n)` in a child process and takes its figures back.
Figures measure_apart(std::size_t n) { return run_apart<Figures>(n, measure); }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string_view(argv[1]) == "--road") return bench_road::road_child(argv);
    if (argc == 3 && std::string_view(argv[1]) == "--floor") return bench_road::floor_child(argv);
    ::setenv("TMPDIR", "/dev/shm", 1);
    std::vector<std::size_t> sizes = {10000, 100000, 500000};
    if (const char* env = std::getenv("QUORVIN_BENCH_SIZES")) {
        sizes.clear();
        for (std::string s = env; !s.empty();) {
            auto comma = s.find(',');
            sizes.push_back(std::stoul(s.substr(0, comma)));
            s = comma == std::string::npos ? "" : s.substr(comma + 1);
        }
    }
    if (const char* only = std::getenv("QUORVIN_BENCH_CHECK"); only && std::string_view(only) == "1") {
        return check_only(sizes);
    }
    std::vector<Figures> all;
    std::vector<RoadFigures> roads;
    for (std::size_t n : sizes) {
        all.push_back(measure_apart(n));
        roads.push_back(road(n));
    }

    fmt::print("client of small files on tmpfs; {} cores, shared (other work may run beside it)\n",
               std::thread::hardware_concurrency());
    fmt::print("{:>8} {:>8} {:>8} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9}\n", "files", "manif.MB",
               "plan MB", "manif/s", "plan/s", "index/s", "strict/s", "check0 s", "check s", "trip s", "done s");
    for (const auto& f : all) {
        fmt::print("{:>8} {:>8.1f} {:>8.1f} {:>7.0f}MB {:>7.0f}MB {:>7.0f}MB {:>7.0f}MB {:>9.3f} {:>9.3f} {:>9.3f} "
                   "{:>9.3f}\n",
                   f.files, f.manifest_mb, f.plan_mb, f.manifest_mb / f.parse_s, f.plan_mb / f.plan_read_s,
                   f.index_mb / f.index_own_s, f.index_mb / f.index_strict_s, f.check_cold_s, f.check_warm_s,
                   f.round_trip_s, f.complete_s);
    }
    fmt::print("the round trip's parts (best, s): reply written / call body taken apart by the framework / plan "
               "read from its text\n");
    for (const auto& f : all) {
        fmt::print("{:>8} {:>9.3f} {:>9.3f} {:>9.3f}   ({:.0f} / {:.0f} / {:.0f} MB/s)\n", f.files, f.write_s,
                   f.body_parse_s, f.value_read_s, f.plan_mb / f.write_s, f.plan_mb / f.body_parse_s,
                   f.plan_mb / f.value_read_s);
    }
    fmt::print("  manif/s: manifest body read (best); plan/s: call body parsed + plan argument read (best);\n"
               "  index/s, strict/s: digest index read as the check reads it (IndexTable) and by the strict reader (best);\n"
               "  check0/check: manifest read + diff, without index (every file hashed) / index warm (median);\n"
               "  trip: reply written + call body parsed + argument read, every file planned (median);\n"
               "  done: complete() after every download succeeded (median); the memory is the road's, below\n");

    fmt::print("warm check beside a stat() loop over the same files, its events through the framework to the page "
               "(median, s)\n");
    for (const auto& f : all) {
        fmt::print("{:>8} {:>9.3f} stat loop {:>9.3f} check {:>6.2f}x  {:.0f} events delivered\n", f.files,
                   f.stat_loop_s, f.check_road_s, f.check_road_s / f.stat_loop_s, f.road_events);
    }

    bool all_met = true;
    auto verdict = [&](const std::string& what, bool met) {
        all_met = all_met && met;
        fmt::print("{:<70} {}\n", what, met ? "MET" : "MISSED");
    };
    // Linear: the cost per file at the largest size at most 1.5× the cost
    // per file at the next size down (the smallest run is too short to say).
    if (all.size() >= 2) {
        const Figures& a = all[all.size() - 2];
        const Figures& b = all.back();
        auto per_file_ratio = [&](double ta, double tb) { return (tb / b.files) / (ta / a.files); };
        std::array<std::pair<const char*, std::pair<double, double>>, 6> steps = {{
            {"manifest read", {a.parse_s, b.parse_s}},
            {"plan argument read", {a.plan_read_s, b.plan_read_s}},
            {"check cold", {a.check_cold_s, b.check_cold_s}},
            {"check warm", {a.check_warm_s, b.check_warm_s}},
            {"plan round trip", {a.round_trip_s, b.round_trip_s}},
            {"completion", {a.complete_s, b.complete_s}},
        }};
        for (const auto& [name, t] : steps) {
            double r = per_file_ratio(t.first, t.second);
            verdict(fmt::format("linear: {} per file at {:.0f} / at {:.0f} = {:.2f}x (<= 1.5x)", name, b.files,
                                a.files, r),
                    r <= 1.5);
        }
    }
    // What the launcher would refuse on its way is no round trip at all.
    for (const auto& f : all) {
        verdict(fmt::format("{:.0f} files: manifest {:.1f} MB (compact {:.1f}) <= {:.0f} MB, call body {:.1f} MB <= "
                            "{:.0f} MB",
                            f.files, f.manifest_mb, f.manifest_compact_mb, quorvin_lib::road::manifest_bytes / 1e6,
                            f.plan_mb, quorvin_lib::road::call_body_bytes / 1e6),
                f.within_bounds == 1);
    }
    const Figures& big = all.back();
    auto rate = [](double mb, double s) { return mb / s; };
    verdict(fmt::format("readers at {:.0f} files: manifest {:.0f} MB/s (>= 200)", big.files,
                        rate(big.manifest_mb, big.parse_s)),
            rate(big.manifest_mb, big.parse_s) >= 200);
    verdict(fmt::format("readers at {:.0f} files: plan argument {:.0f} MB/s (>= 200)", big.files,
                        rate(big.plan_mb, big.plan_read_s)),
            rate(big.plan_mb, big.plan_read_s) >= 200);
    verdict(fmt::format("readers at {:.0f} files: digest index {:.0f} MB/s (>= 200)", big.files,
                        rate(big.index_mb, big.index_own_s)),
            rate(big.index_mb, big.index_own_s) >= 200);
    if (big.files >= 500000) {
        verdict(fmt::format("500000 files: warm check {:.2f} s (< 2 s)", big.check_warm_s), big.check_warm_s < 2);
        verdict(fmt::format("500000 files: plan round trip {:.2f} s (< 1 s)", big.round_trip_s), big.round_trip_s < 1);
    }
    road_report(roads, all_met);
    fmt::print("overall: {}\n", all_met ? "every target MET" : "some target MISSED");
    return 0;
}
