// sha256_file on a 1 GiB file, in one run, against:
//   - the headline peer: the same work written plainly in this process —
//     open, read(2) into one buffer of the same 256 KiB, OpenSSL's
//     EVP_DigestUpdate on each piece — which is what any careful program
//     could do, and so the limit for hashing a file here;
//   - OpenSSL's EVP over the same bytes already in memory, in the same
//     256 KiB pieces: hashing alone, no reads (the ceiling of the CPU);
//   - `openssl dgst -sha256` and `sha256sum` as processes (they pay a
//     process start, and openssl reads 8 KiB at a time).
// The file is read once first so every contender hashes from the page
// cache; each is run five times, interleaved, and timed best and median.
//
//   bench/run sha256          (QUORVIN_BENCH_MIB=256 for a smaller file)
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hash/hash.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RUNS = 5;

struct Contender {
    std::string name;
    std::string command;  // how it is run, exactly
    std::function<std::string()> run;
    std::vector<double> seconds;
    std::string digest;
};

std::string hex(const unsigned char* d, unsigned n) {
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
}

EVP_MD_CTX* start_sha256() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    return hex(d, n);
}

std::string evp_pieces(const unsigned char* data, std::size_t size) {
    EVP_MD_CTX* ctx = start_sha256();
    for (std::size_t at = 0; at < size; at += quorvin_lib::hash::PIECE) {
        EVP_DigestUpdate(ctx, data + at, std::min(quorvin_lib::hash::PIECE, size - at));
    }
    return finish(ctx);
}

// The plain loop: one buffer of the same size, read(2) until the end.
std::string evp_read_loop(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::vector<unsigned char> buffer(quorvin_lib::hash::PIECE);
    EVP_MD_CTX* ctx = start_sha256();
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return finish(ctx);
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

double best(const Contender& c) { return *std::min_element(c.seconds.begin(), c.seconds.end()); }
double median(Contender c) {
    std::sort(c.seconds.begin(), c.seconds.end());
    return c.seconds[c.seconds.size() / 2];
}

}  // namespace

int main() {
    const char* mib_env = std::getenv("QUORVIN_BENCH_MIB");
    std::size_t mib = mib_env ? std::strtoul(mib_env, nullptr, 10) : 1024;
    test_support::TempDir dir("quorvin-bench");
    auto path = dir / "big.bin";
    std::vector<unsigned char> bytes(mib << 20);
    {
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            auto v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    (void)quorvin_lib::hash::sha256_file(path);  // into the page cache
    const std::string file = path.string();

    std::vector<Contender> contenders{
        {"sha256_file", "quorvin_lib::hash::sha256_file(path)",
         [&] { return quorvin_lib::hash::sha256_file(path).value_or(""); }, {}, ""},
        {"EVP, read(2) 256 KiB", "in this process: read(2) into one 256 KiB buffer, EVP_DigestUpdate each piece",
         [&] { return evp_read_loop(file); }, {}, ""},
        {"EVP in memory 256 KiB", "in this process: EVP_DigestUpdate on 256 KiB pieces of the bytes in memory",
         [&] { return evp_pieces(bytes.data(), bytes.size()); }, {}, ""},
        {"openssl dgst -sha256", "openssl dgst -sha256 " + file,
         [&] { return first_word_of("openssl dgst -sha256 " + file); }, {}, ""},
        {"sha256sum", "sha256sum " + file, [&] { return first_word_of("sha256sum " + file); }, {}, ""},
    };
    for (int r = 0; r < RUNS; ++r) {
        for (auto& c : contenders) {
            auto t0 = Clock::now();
            c.digest = c.run();
            c.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
    }

    const double mb = static_cast<double>(mib) * 1.048576;
    const Contender& ours = contenders[0];
    const Contender& limit = contenders[1];
    const Contender& openssl = contenders[3];
    fmt::print("file: {} MiB, page cache warm, {} runs each, interleaved\n", mib, RUNS);
    fmt::print("{:<24} {:>10} {:>10} {:>9}  {:>16}  {:>14}\n", "", "best MB/s", "median", "best s",
               "x EVP read loop", "x openssl dgst");
    for (const auto& c : contenders) {
        fmt::print("{:<24} {:>10.1f} {:>10.1f} {:>9.3f}  {:>7.3f} (median {:.3f})  {:>13.3f}\n", c.name,
                   mb / best(c), mb / median(c), best(c), best(limit) / best(c), median(limit) / median(c),
                   best(openssl) / best(c));
    }
    fmt::print("  commands:\n");
    for (const auto& c : contenders) fmt::print("    {:<24} {}\n", c.name, c.command);
    bool same = std::all_of(contenders.begin(), contenders.end(), [&](const auto& c) { return c.digest == ours.digest; });
    fmt::print("digests agree: {}\n", same ? "yes" : "NO");
    const double ratio = best(limit) / best(ours);
    fmt::print("\nsummary: sha256_file {:.3f}x the in-process EVP read loop (best; median {:.3f}x) — target >= 0.9x: "
               "{}; {:.2f}x openssl dgst as a process\n",
               ratio, median(limit) / median(ours), ratio >= 0.9 ? "met" : "MISSED", best(openssl) / best(ours));
    return same ? 0 : 1;
}
