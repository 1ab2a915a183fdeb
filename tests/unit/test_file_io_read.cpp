// Whole-file reads of what another program writes: a bound on the bytes
// taken that the size a file claims cannot lift, and no wait on a FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <new>

#include "base/file_io.hpp"
#include "test_support/temp_dir.hpp"

using quorvin_lib::file_io::read_whole;

namespace {

// The address space this process has mapped now, in bytes.
std::size_t mapped_now() {
    std::size_t kib = 0;
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
        }
        std::fclose(f);
    }
    return kib * 1024;
}

// Runs `body` in a child process that may map at most `headroom` bytes more
// than it had when it started, and answers how it ended: 0 when `body` held,
// 1 when it did not, 2 when memory ran out on the way.
int in_bounded_child(std::size_t headroom, const std::function<bool()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = mapped_now() + headroom;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        try {
            ::_exit(body() ? 0 : 1);
        } catch (const std::bad_alloc&) {
            ::_exit(2);
        }
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(FileIoRead, TakesAFileUpToItsBoundAndRefusesOneByteMore) {
    test_support::TempDir dir;
    constexpr std::size_t max = 64 * 1024;
    const std::string at_bound(max, 'x');
    struct Case {
        const char* name;
        std::string text;
        bool read;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"short", "100 200", true},
        {"exactly the bound", at_bound, true},
        {"one byte past it", at_bound + "x", false},
    };
    for (const auto& c : cases) {
        auto file = dir.write("f", c.text);
        auto got = read_whole(file, max);
        ASSERT_EQ(got.has_value(), c.read) << c.name;
        if (got) EXPECT_EQ(*got, c.text) << c.name;
        else EXPECT_EQ(got.error(), std::errc::file_too_large) << c.name;
    }
    EXPECT_EQ(read_whole(dir.path(), max).error(), std::errc::is_a_directory);
    EXPECT_EQ(read_whole(dir / "missing", max).error(), std::errc::no_such_file_or_directory);
}

TEST(FileIoRead, ASparseOrLargeFileIsRefusedWithinAFewMegabytes) {
    test_support::TempDir dir;
    // Claims 100 GB and holds no block: its claimed size must not be taken.
    auto sparse = dir.write("sparse", "estado=suena\n");
    ASSERT_EQ(::truncate(sparse.c_str(), 100LL << 30), 0);
    // Really holds 100 MB.
    auto large = dir.write("large", std::string(100u << 20, '\n'));

    for (const auto& file : {sparse, large}) {
        int ended = in_bounded_child(32u << 20, [&] {
            auto got = read_whole(file, 64 * 1024);
            return !got && got.error() == std::errc::file_too_large;
        });
        EXPECT_EQ(ended, 0) << file.filename() << (ended == 2 ? ": memory ran out" : ": read or not refused");
    }
}

TEST(FileIoRead, AFifoInAFilesPlaceIsRefusedAtOnce) {
    test_support::TempDir dir;
    auto fifo = dir / "estado.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever comes: a read that waited for one would wait for good.
    auto reading = std::async(std::launch::async, [&] { return read_whole(fifo, 64 * 1024); });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the stuck open go, so that the test ends.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
        FAIL() << "the read waits for a writer to open the FIFO";
    }
    auto got = reading.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::errc::invalid_argument);
}

// The bound holds for a file that grows while it is read: it is counted on
// the bytes that come, not on the size the file claimed when opened. A file
// of the kernel's claims nothing and holds its text, which is that case
// without a race.
TEST(FileIoRead, AFileHoldingMoreThanItClaimedIsHeldToTheBoundAsItIsRead) {
    namespace file_io = quorvin_lib::file_io;
    const std::filesystem::path status = "/proc/self/status";
    struct stat st {};
    ASSERT_EQ(::stat(status.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 0) << "claims no byte";
    auto proc = file_io::open_dir("/proc/self", {}, false);
    ASSERT_TRUE(proc) << proc.error().message();
    const struct {
        const char* name;
        std::function<std::expected<std::string, std::error_code>(std::size_t)> read;
    } readers[] = {
        {"read_whole", [&](std::size_t max) { return read_whole(status, max); }},
        {"read_bounded", [&](std::size_t max) { return file_io::read_bounded(*proc, "status", max); }},
    };
    for (const auto& r : readers) {
        auto whole = r.read(std::size_t{1} << 20);
        ASSERT_TRUE(whole) << r.name << ": " << whole.error().message();
        ASSERT_GT(whole->size(), 64u) << r.name;
        EXPECT_TRUE(whole->starts_with("Name:")) << r.name;
        auto bounded = r.read(64);
        ASSERT_FALSE(bounded) << r.name << ": took " << bounded->size() << " bytes past a bound of 64";
        EXPECT_EQ(bounded.error(), std::errc::file_too_large) << r.name;
    }
}
