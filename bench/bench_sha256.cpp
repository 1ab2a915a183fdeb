// sha256_file on a 1 GiB file against `openssl dgst -sha256` and `sha256sum`
// on the same file in the same run. The file is read once first so every
// contender hashes from the page cache; each is timed best of three.
//
//   bench/run sha256          (QUORVIN_BENCH_MIB=256 for a smaller file)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "hash.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double best_of_three(const std::function<std::string()>& run, std::string& digest) {
    double best = 1e99;
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        digest = run();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

std::string first_word_of(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "";
    char buf[512] = {};
    std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    // "SHA2-256(path)= <hex>" or "<hex>  path"
    if (auto eq = out.find("= "); eq != std::string::npos) return out.substr(eq + 2, 64);
    return out.substr(0, 64);
}

}  // namespace

int main() {
    const char* mib_env = std::getenv("QUORVIN_BENCH_MIB");
    std::size_t mib = mib_env ? std::strtoul(mib_env, nullptr, 10) : 1024;
    test_support::TempDir dir("quorvin-bench");
    auto path = dir / "big.bin";
    {
        std::ofstream out(path, std::ios::binary);
        std::mt19937_64 rng(42);
        std::string block(1 << 20, '\0');
        for (std::size_t m = 0; m < mib; ++m) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                auto v = rng();
                std::memcpy(block.data() + i, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    (void)quorvin_lib::hash::sha256_file(path);  // into the page cache

    std::string ours, openssl, coreutils;
    double t_ours = best_of_three([&] { return quorvin_lib::hash::sha256_file(path).value_or(""); }, ours);
    double t_openssl = best_of_three([&] { return first_word_of("openssl dgst -sha256 " + path.string()); }, openssl);
    double t_sum = best_of_three([&] { return first_word_of("sha256sum " + path.string()); }, coreutils);

    double mb = static_cast<double>(mib) * 1.048576;
    fmt::print("file: {} MiB, page cache warm, best of 3\n", mib);
    fmt::print("{:<22} {:>9.1f} MB/s  {:>6.3f} s  ratio to openssl {:.3f}\n", "sha256_file", mb / t_ours, t_ours,
               t_openssl / t_ours);
    fmt::print("{:<22} {:>9.1f} MB/s  {:>6.3f} s\n", "openssl dgst -sha256", mb / t_openssl, t_openssl);
    fmt::print("{:<22} {:>9.1f} MB/s  {:>6.3f} s  ratio to openssl {:.3f}\n", "sha256sum", mb / t_sum, t_sum,
               t_openssl / t_sum);
    bool same = ours == openssl && ours == coreutils;
    fmt::print("digests agree: {}\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
