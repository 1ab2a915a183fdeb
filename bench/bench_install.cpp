// First install of a client of 208 files (200 × 1 MiB, 8 × 128 MiB) from
// nginx on loopback over HTTPS, written to disk, in one run:
//   - the launcher: `check` (manifest request, comparison with the empty
//     folder) then `apply` (eight verified downloads at a time), in a child
//     process of its own so that its peak RSS is its own; once trusting only
//     the test CA, once trusting the roots compiled into the launcher too,
//     since the cost of a root set grows with its size;
//   - curl --parallel --parallel-max 8, then OpenSSL verifying its files on
//     eight processes at once (`xargs -P 8 openssl dgst -sha256 -r`, 26 files
//     each, so each gets one large file), the digests compared with the
//     manifest's: the headline peer, with the same eight-way hashing the
//     launcher has (it overlaps hashing with the download; this peer cannot);
//   - the same curl download followed by coreutils' sha256sum -c (serial, and
//     without SHA-NI here), as before; and the download alone, the floor of
//     any peer that verifies after downloading. One curl download per round
//     serves all three rows: its time is the download-only row, and each
//     verifier's time is added to it (which verifier runs first alternates);
//   - aria2c -j8 with a sha-256 checksum for every file (aria2c verifies
//     each download itself before it reports success); no preallocation and
//     no disk cache, which are both slower for it here than its defaults.
// Every contender's files are checked against the manifest afterwards (not
// timed), then removed. nginx is started here with a certificate of a test
// CA, on a free port, in a temporary folder, and stopped at the end.
//
//   bench/run install      (QUORVIN_BENCH_ROUNDS=N rounds, default 3;
//                           QUORVIN_BENCH_BIG_MIB=M for smaller large files)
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "hash/hash.hpp"
#include "manifest/manifest.hpp"
#include "test_support/loopback_server.hpp"
#include "test_support/recording_handle.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/test_ca.hpp"
#include "updater/apply.hpp"
#include "updater/check.hpp"

#include "download_bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvin_lib::manifest::ClientManifest;
using quorvin_lib::manifest::ManifestFile;
using namespace bench_support;

// ---------------------------------------------------------------- the release

struct Release {
    ClientManifest manifest;
    std::uint64_t bytes = 0;
};

void fill(std::string& block, std::mt19937_64& rng) {
    for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
        auto v = rng();
        std::memcpy(block.data() + k, &v, 8);
    }
}

// 200 files of 1 MiB and 8 of `big_mib` MiB, the large ones spread through
// the list as a real release would have them.
Release make_release(const fs::path& descargas, std::size_t big_mib) {
    Release r;
    r.manifest.client_version = "bench";
    r.manifest.released_at = "2025-01-01T00:00:00Z";
    r.manifest.exe = "Quorvin";
    std::mt19937_64 rng(11);
    std::string block(1 << 20, '\0');
    int small = 0, big = 0;
    for (int i = 0; i < 208; ++i) {
        bool is_big = i % 26 == 13;
        ManifestFile f;
        f.path = is_big ? fmt::format("datos/grandes/g_{}.pak", big++) : fmt::format("datos/paquetes/p_{:03}.pak", small++);
        f.url = f.path;
        fs::path p = descargas / f.path;
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        std::size_t mib = is_big ? big_mib : 1;
        for (std::size_t m = 0; m < mib; ++m) {
            fill(block, rng);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        out.close();
        f.size = mib << 20;
        f.sha256 = quorvin_lib::hash::sha256_file(p).value();
        r.bytes += f.size;
        r.manifest.files.push_back(std::move(f));
    }
    write_text(descargas / "manifest.json", quorvin_lib::manifest::to_compact(r.manifest));
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 5 || argc == 6) && std::string_view(argv[1]) == "--launcher") return launcher_child(argc, argv);

    const char* rounds_env = std::getenv("QUORVIN_BENCH_ROUNDS");
    const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
    const char* big_env = std::getenv("QUORVIN_BENCH_BIG_MIB");
    const std::size_t big_mib = big_env ? std::max<std::size_t>(1, std::strtoul(big_env, nullptr, 10)) : 128;

    test_support::TempDir dir("quorvin-bench-install");
    const fs::path srv = dir / "srv";
    const fs::path descargas = srv / "descargas";
    auto t_make = Clock::now();
    const Release release = make_release(descargas, big_mib);
    const double mb = static_cast<double>(release.bytes) / 1e6;
    fmt::print("release: {} files, {:.1f} MiB ({:.1f} MB), made in {:.1f} s\n", release.manifest.files.size(),
               static_cast<double>(release.bytes) / (1 << 20), mb, seconds_since(t_make));

    test_support::TestCa ca;
    const fs::path ca_pem = dir / "ca.pem";
    write_text(ca_pem, ca.root_pem());
    Nginx nginx(dir / "nginx", srv, ca.issue_server(), test_support::closed_port());
    const std::string origin = fmt::format("https://127.0.0.1:{}", nginx.port());
    const std::string base_url = origin + "/descargas";

    // The peers' lists: one URL and one output per file, in manifest order.
    const fs::path dest_ours = dir / "cliente", dest_curl = dir / "curl", dest_aria = dir / "aria2";
    {
        std::ofstream curl_cfg(dir / "curl.cfg"), sums(dir / "sums.txt"), aria(dir / "aria2.txt");
        for (const auto& f : release.manifest.files) {
            curl_cfg << "url = \"" << base_url << '/' << f.url << "\"\noutput = \"" << (dest_curl / f.path).string()
                     << "\"\n";
            sums << f.sha256 << "  " << (dest_curl / f.path).string() << '\n';
            aria << base_url << '/' << f.url << "\n  out=" << f.path << "\n  checksum=sha-256=" << f.sha256 << '\n';
        }
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::vector<std::string> cmd_ours{self, "--launcher", base_url + "/manifest.json", base_url, ca_pem.string()};
    std::vector<std::string> cmd_ours_compiled = cmd_ours;
    cmd_ours_compiled.push_back("compiled");
    const std::size_t compiled_roots = [] {
        auto pem = quorvin_lib::http::compiled_roots().pem;
        std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
        std::size_t n = 0;
        for (auto at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
             at = text.find("-----BEGIN CERTIFICATE-----", at + 1)) {
            ++n;
        }
        return n;
    }();
    const std::vector<std::string> cmd_curl{"curl", "--parallel", "--parallel-max", "8", "--cacert", ca_pem.string(),
                                            "--create-dirs", "--fail", "--silent", "--show-error", "--no-progress-meter",
                                            "-K", (dir / "curl.cfg").string()};
    const std::vector<std::string> cmd_sum{"sha256sum", "--quiet", "-c", (dir / "sums.txt").string()};
    // Eight openssl processes of 26 files each; their "digest *path" lines,
    // sorted, must be the manifest's list exactly.
    {
        std::ofstream list(dir / "curl-files", std::ios::binary);
        std::vector<std::string> want;
        for (const auto& f : release.manifest.files) {
            list << (dest_curl / f.path).string() << '\0';
            want.push_back(f.sha256 + " *" + (dest_curl / f.path).string());
        }
        std::sort(want.begin(), want.end());
        std::ofstream out(dir / "want-sorted.txt", std::ios::binary);
        for (const auto& w : want) out << w << '\n';
    }
    const std::size_t per_process = (release.manifest.files.size() + 7) / 8;
    const std::string ssl_pipeline = fmt::format(
        "xargs -0 -P 8 -n {} openssl dgst -sha256 -r < '{}' | LC_ALL=C sort | cmp -s - '{}'", per_process,
        (dir / "curl-files").string(), (dir / "want-sorted.txt").string());
    const std::vector<std::string> cmd_ssl8{"sh", "-c", ssl_pipeline};
    const std::vector<std::string> cmd_aria{"aria2c", "-j8", "-i", (dir / "aria2.txt").string(),
                                            "--dir=" + dest_aria.string(), "--ca-certificate=" + ca_pem.string(),
                                            "--file-allocation=none", "--disk-cache=0", "--allow-overwrite=true",
                                            "--auto-file-renaming=false", "--console-log-level=warn",
                                            "--summary-interval=0", "--download-result=hide"};

    Runs ours{"launcher check+apply", {}, 0, ""};
    Runs ours_compiled{fmt::format("  same, +{} compiled roots", compiled_roots), {}, 0, ""};
    Runs curl_ssl{"curl -Z 8 + openssl x8", {}, 0, ""};
    Runs curl{"curl -Z 8 + sha256sum -c", {}, 0, ""};
    Runs curl_only{"curl -Z 8, download only", {}, 0, ""};
    Runs aria{"aria2c -j8 (sha-256 each)", {}, 0, ""};
    double apply_best = 1e99, check_best = 1e99, sum_best = 1e99, ssl_best = 1e99, apply_compiled_best = 1e99;
    long hwm_max = 0, hwm_compiled_max = 0;
    bool ok = true;

    auto launcher = [&](const std::vector<std::string>& cmd, Runs& runs, double& apply, long& hwm_peak) {
        const fs::path report = dir / "launcher.out";
        Ran r = run(cmd, {"QUORVIN_CLIENTE=" + dest_ours.string()}, report.string());
        double t_check = 0, t_apply = 0;
        long hwm = 0;
        std::istringstream(read_text(report)) >> t_check >> t_apply >> hwm;
        if (r.status != 0 || !verify(dest_ours, release.manifest)) ok = false;
        runs.seconds.push_back(r.seconds);
        runs.max_rss_kib = std::max(runs.max_rss_kib, r.max_rss_kib);
        hwm_peak = std::max(hwm_peak, hwm);
        apply = std::min(apply, t_apply);
        return t_check;
    };
    auto run_ours = [&] {
        check_best = std::min(check_best, launcher(cmd_ours, ours, apply_best, hwm_max));
        clear(dest_ours);
        launcher(cmd_ours_compiled, ours_compiled, apply_compiled_best, hwm_compiled_max);
        clear(dest_ours);
    };
    int curl_round = 0;
    auto run_curl = [&] {
        Ran r = run(cmd_curl);
        Ran s, o;
        if (curl_round++ % 2 == 0) {
            s = run(cmd_sum);
            o = run(cmd_ssl8);
        } else {
            o = run(cmd_ssl8);
            s = run(cmd_sum);
        }
        if (r.status != 0 || s.status != 0 || o.status != 0 || !verify(dest_curl, release.manifest)) ok = false;
        curl_only.seconds.push_back(r.seconds);
        curl.seconds.push_back(r.seconds + s.seconds);
        curl_ssl.seconds.push_back(r.seconds + o.seconds);
        for (Runs* c : {&curl_only, &curl, &curl_ssl}) c->max_rss_kib = std::max(c->max_rss_kib, r.max_rss_kib);
        sum_best = std::min(sum_best, s.seconds);
        ssl_best = std::min(ssl_best, o.seconds);
        clear(dest_curl);
    };
    auto run_aria = [&] {
        Ran r = run(cmd_aria);
        if (r.status != 0 || !verify(dest_aria, release.manifest)) ok = false;
        aria.seconds.push_back(r.seconds);
        aria.max_rss_kib = std::max(aria.max_rss_kib, r.max_rss_kib);
        clear(dest_aria);
    };
    const std::vector<std::function<void()>> order{run_ours, run_curl, run_aria};
    for (int round = 0; round < rounds; ++round) {
        // Each round starts with another contender, so none always runs first.
        for (std::size_t k = 0; k < order.size(); ++k) order[(round + k) % order.size()]();
        if (!ok) {
            fmt::print(stderr, "a contender failed or left a wrong file (round {})\n", round + 1);
            return 1;
        }
    }

    const Runs& peer = curl_ssl;
    fmt::print("\n{} rounds, order rotated each round; wall time of the processes (best, median, every run)\n", rounds);
    fmt::print("{:<30} {:>7} {:>7} {:>8} {:>10} {:>16}  {}\n", "", "best s", "median", "MB/s", "peak RSS",
               "x peer best/med", "runs (s)");
    for (const Runs* r : {&ours, &ours_compiled, &curl_ssl, &curl, &curl_only, &aria}) {
        fmt::print("{:<30} {:>7.3f} {:>7.3f} {:>8.1f} {:>6.1f} MiB {:>7.2f}x {:>6.2f}x  {}\n", r->name, best(*r),
                   median(*r), mb / best(*r), static_cast<double>(r->max_rss_kib) / 1024, best(peer) / best(*r),
                   median(peer) / median(*r), all(*r));
    }
    fmt::print("  the peer (x column) is curl -Z 8 followed by openssl on eight processes\n");
    fmt::print("  launcher: check {:.3f} s, apply {:.3f} s (best); VmHWM {:.1f} MiB, wait4 peak RSS {:.1f} MiB\n",
               check_best, apply_best, static_cast<double>(hwm_max) / 1024,
               static_cast<double>(ours.max_rss_kib) / 1024);
    fmt::print("  launcher trusting the test CA and the {} roots compiled in (the production-size root set): apply "
               "{:.3f} s (best), VmHWM {:.1f} MiB\n",
               compiled_roots, apply_compiled_best, static_cast<double>(hwm_compiled_max) / 1024);
    fmt::print("  verification after curl's download (best): openssl x8 {:.3f} s, sha256sum -c {:.3f} s; RSS column is "
               "curl's own\n",
               ssl_best, sum_best);
    fmt::print("  aria2c checks each file's sha-256 itself (per-file checksum=sha-256= in its input list)\n");
    fmt::print("  every contender's files were checked against the manifest after each run (not timed)\n");
    fmt::print("  commands:\n    launcher:    QUORVIN_CLIENTE={} {} [compiled]\n    download:    {}\n"
               "    openssl x8:  {}\n    sha256sum:   {}\n    aria2c:      {}\n",
               dest_ours.string(), joined(cmd_ours), joined(cmd_curl), ssl_pipeline, joined(cmd_sum), joined(cmd_aria));
    const double ratio = best(peer) / best(ours);
    const double ratio_median = median(peer) / median(ours);
    const double rss_mib = static_cast<double>(std::max(hwm_max, ours.max_rss_kib)) / 1024;
    const double rss_mb = rss_mib * 1.048576;
    fmt::print("\nsummary: launcher {:.2f}x (median {:.2f}x) the throughput of curl -Z 8 + openssl x8 — target >= 1.2x: "
               "{}; peak RSS {:.1f} MiB = {:.1f} MB — target <= 64 MB: {}\n",
               ratio, ratio_median, ratio >= 1.2 && ratio_median >= 1.2 ? "met" : "MISSED", rss_mib, rss_mb,
               rss_mb <= 64 ? "met" : "MISSED");
    fmt::print("         other rows: {:.2f}x curl + sha256sum -c (the former headline), {:.2f}x curl's download alone, "
               "{:.2f}x aria2c\n",
               best(curl) / best(ours), best(curl_only) / best(ours), best(aria) / best(ours));
    const double rss_compiled = static_cast<double>(std::max(hwm_compiled_max, ours_compiled.max_rss_kib)) / 1024;
    fmt::print("         with the compiled roots as well: {:.2f}x the peer, peak RSS {:.1f} MiB = {:.1f} MB\n",
               best(peer) / best(ours_compiled), rss_compiled, rss_compiled * 1.048576);
    return 0;
}
