// First install of a client of 20,000 small files (1 to 8 KiB each) from
// nginx on loopback over HTTPS, written to disk, in one run:
//   - the launcher: `check` then `apply` (eight verified downloads at a
//     time), in a child process of its own, trusting only the test CA;
//   - the peer: curl --parallel --parallel-max 8 (which keeps its
//     connections open and reuses them) fetching the same files, then
//     OpenSSL verifying them on eight processes at once, the digests compared
//     with the manifest's; curl's download alone is shown as well.
// Every contender's files are checked against the manifest afterwards (not
// timed), then removed. The figure is files per second.
//
//   bench/run small      (QUORVIN_BENCH_ROUNDS=N rounds, default 3;
//                         QUORVIN_BENCH_FILES=N files, default 20000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hash/hash.hpp"
#include "manifest/manifest.hpp"
#include "test_support/loopback_server.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/test_ca.hpp"

#include "download_bench.hpp"

namespace {

namespace fs = std::filesystem;
using quorvin_lib::manifest::ManifestFile;
using namespace bench_support;

// `count` files of 1 to 8 KiB (sizes drawn evenly, not rounded), 200 to a
// folder, as a release's scripts, icons and tables would be.
ClientManifest make_release(const fs::path& descargas, std::size_t count) {
    ClientManifest m;
    m.client_version = "bench";
    m.released_at = "2025-01-01T00:00:00Z";
    m.exe = "Quorvin";
    std::mt19937_64 rng(13);
    std::uniform_int_distribution<std::size_t> size_of(1024, 8192);
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        ManifestFile f;
        f.path = fmt::format("datos/{:03}/f_{:05}.dat", i / 200, i);
        f.url = f.path;
        bytes.resize(size_of(rng));
        for (auto& c : bytes) c = static_cast<char>(rng());
        fs::path p = descargas / f.path;
        if (i % 200 == 0) fs::create_directories(p.parent_path());
        write_text(p, bytes);
        f.size = bytes.size();
        f.sha256 = quorvin_lib::hash::sha256_hex(bytes);
        m.files.push_back(std::move(f));
    }
    write_text(descargas / "manifest.json", quorvin_lib::manifest::to_compact(m));
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--launcher") return launcher_child(argc, argv);

    const char* rounds_env = std::getenv("QUORVIN_BENCH_ROUNDS");
    const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
    const char* files_env = std::getenv("QUORVIN_BENCH_FILES");
    const std::size_t count = files_env ? std::max<std::size_t>(8, std::strtoul(files_env, nullptr, 10)) : 20000;

    test_support::TempDir dir("quorvin-bench-small");
    const fs::path srv = dir / "srv";
    const fs::path descargas = srv / "descargas";
    auto t_make = Clock::now();
    const ClientManifest release = make_release(descargas, count);
    std::uint64_t bytes = 0;
    for (const auto& f : release.files) bytes += f.size;
    fmt::print("release: {} files, {:.1f} MiB, made in {:.1f} s\n", count, static_cast<double>(bytes) / (1 << 20),
               seconds_since(t_make));

    test_support::TestCa ca;
    const fs::path ca_pem = dir / "ca.pem";
    write_text(ca_pem, ca.root_pem());
    Nginx nginx(dir / "nginx", srv, ca.issue_server(), test_support::closed_port());
    const std::string base_url = fmt::format("https://127.0.0.1:{}/descargas", nginx.port());

    const fs::path dest_ours = dir / "cliente", dest_curl = dir / "curl";
    {
        std::ofstream curl_cfg(dir / "curl.cfg"), list(dir / "curl-files", std::ios::binary);
        std::vector<std::string> want;
        for (const auto& f : release.files) {
            curl_cfg << "url = \"" << base_url << '/' << f.url << "\"\noutput = \"" << (dest_curl / f.path).string()
                     << "\"\n";
            list << (dest_curl / f.path).string() << '\0';
            want.push_back(f.sha256 + " *" + (dest_curl / f.path).string());
        }
        std::sort(want.begin(), want.end());
        std::ofstream out(dir / "want-sorted.txt", std::ios::binary);
        for (const auto& w : want) out << w << '\n';
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::vector<std::string> cmd_ours{self, "--launcher", base_url + "/manifest.json", base_url, ca_pem.string()};
    const std::vector<std::string> cmd_curl{"curl", "--parallel", "--parallel-max", "8", "--cacert", ca_pem.string(),
                                            "--create-dirs", "--fail", "--silent", "--show-error", "--no-progress-meter",
                                            "-K", (dir / "curl.cfg").string()};
    // Eight openssl processes sharing the files evenly; their "digest *path"
    // lines, sorted, must be the manifest's list exactly. Their output is
    // line-buffered so that the eight never interleave within a line.
    const std::string ssl_pipeline = fmt::format(
        "xargs -0 -P 8 -n {} stdbuf -oL openssl dgst -sha256 -r < '{}' | LC_ALL=C sort | cmp -s - '{}'",
        (count + 7) / 8,
        (dir / "curl-files").string(), (dir / "want-sorted.txt").string());
    const std::vector<std::string> cmd_ssl8{"sh", "-c", ssl_pipeline};

    Runs ours{"launcher check+apply", {}, 0, ""};
    Runs curl_ssl{"curl -Z 8 + openssl x8", {}, 0, ""};
    Runs curl_only{"curl -Z 8, download only", {}, 0, ""};
    double apply_best = 1e99, check_best = 1e99, ssl_best = 1e99;
    bool ok = true;

    auto run_ours = [&] {
        const fs::path report = dir / "launcher.out";
        Ran r = run(cmd_ours, {"QUORVIN_CLIENTE=" + dest_ours.string()}, report.string());
        double t_check = 0, t_apply = 0;
        std::istringstream(read_text(report)) >> t_check >> t_apply;
        if (r.status != 0) fmt::print(stderr, "launcher exited with {}\n", r.status);
        if (r.status != 0 || !verify(dest_ours, release)) ok = false;
        ours.seconds.push_back(r.seconds);
        ours.max_rss_kib = std::max(ours.max_rss_kib, r.max_rss_kib);
        apply_best = std::min(apply_best, t_apply);
        check_best = std::min(check_best, t_check);
        clear(dest_ours);
    };
    auto run_curl = [&] {
        Ran r = run(cmd_curl);
        Ran o = run(cmd_ssl8);
        if (r.status != 0 || o.status != 0) fmt::print(stderr, "curl exited with {}, openssl x8 with {}\n", r.status, o.status);
        if (r.status != 0 || o.status != 0 || !verify(dest_curl, release)) ok = false;
        curl_only.seconds.push_back(r.seconds);
        curl_ssl.seconds.push_back(r.seconds + o.seconds);
        for (Runs* c : {&curl_only, &curl_ssl}) c->max_rss_kib = std::max(c->max_rss_kib, r.max_rss_kib);
        ssl_best = std::min(ssl_best, o.seconds);
        clear(dest_curl);
    };
    const std::vector<std::function<void()>> order{run_ours, run_curl};
    for (int round = 0; round < rounds; ++round) {
        // Each round starts with the other contender, so neither always runs first.
        for (std::size_t k = 0; k < order.size(); ++k) order[(round + k) % order.size()]();
        if (!ok) {
            fmt::print(stderr, "a contender failed or left a wrong file (round {})\n", round + 1);
            return 1;
        }
    }

    const Runs& peer = curl_ssl;
    const double n = static_cast<double>(count);
    fmt::print("\n{} rounds, order alternated each round; wall time of the processes (best, median, every run)\n",
               rounds);
    fmt::print("{:<28} {:>7} {:>7} {:>9} {:>9} {:>10} {:>16}  {}\n", "", "best s", "median", "files/s", "med f/s",
               "peak RSS", "x peer best/med", "runs (s)");
    for (const Runs* r : {&ours, &curl_ssl, &curl_only}) {
        fmt::print("{:<28} {:>7.3f} {:>7.3f} {:>9.0f} {:>9.0f} {:>6.1f} MiB {:>7.2f}x {:>6.2f}x  {}\n", r->name,
                   best(*r), median(*r), n / best(*r), n / median(*r), static_cast<double>(r->max_rss_kib) / 1024,
                   best(peer) / best(*r), median(peer) / median(*r), all(*r));
    }
    fmt::print("  the peer (x column) is curl -Z 8 followed by openssl on eight processes (best {:.3f} s of it)\n",
               ssl_best);
    fmt::print("  launcher: check (manifest request and comparison) {:.3f} s, apply {:.3f} s = {:.0f} files/s (best)\n",
               check_best, apply_best, n / apply_best);
    fmt::print("  every contender's files were checked against the manifest after each run (not timed)\n");
    fmt::print("  commands:\n    launcher:    QUORVIN_CLIENTE={} {}\n    download:    {}\n    openssl x8:  {}\n",
               dest_ours.string(), joined(cmd_ours), joined(cmd_curl), ssl_pipeline);
    const double ratio = best(peer) / best(ours);
    const double ratio_median = median(peer) / median(ours);
    fmt::print("\nsummary: launcher {:.0f} files/s (median {:.0f}), {:.2f}x (median {:.2f}x) the files per second of "
               "curl -Z 8 + openssl x8 — target >= 1.5x: {}; {:.2f}x curl's download alone\n",
               n / best(ours), n / median(ours), ratio, ratio_median,
               ratio >= 1.5 && ratio_median >= 1.5 ? "MET" : "MISSED", best(curl_only) / best(ours));
    return 0;
}
