// The comparison with its digests read ahead on several workers: what it
// plans, keeps in the index and emits is what one reader gives, file by file
// in manifest order; and how many readers a folder's disk gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "base/runtime.hpp"
#include "hash/hash.hpp"
#include "updater/beneath.hpp"
#include "updater/check.hpp"
#include "updater/digest_ahead.hpp"
#include "updater/index.hpp"
#include "updater/plan.hpp"
#include "updater/rotational.hpp"
#include "updater_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvin_lib;
using namespace quorvin_lib::updater;
using namespace updater_fixture;
using manifest::ClientManifest;
using manifest::ManifestFile;
using testing::ElementsAre;

// Root reads a file whatever its permissions say: a check that must meet an
// unreadable file runs as nobody, in a child process, when this is root.
constexpr uid_t player_uid = 65534;

void set_mtime(const fs::path& p, std::chrono::seconds shift) {
    fs::last_write_time(p, fs::last_write_time(p) + shift);
}

// The test's folder becomes the player's (the folders above it must let
// others pass, as the system's temporary folder does).
void hand_to_player(const fs::path& tree) {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::lchown(tree.c_str(), player_uid, player_uid), 0);
    for (auto& e : fs::recursive_directory_iterator(tree)) {
        ASSERT_EQ(::lchown(e.path().c_str(), player_uid, player_uid), 0) << e.path();
    }
}

// What `body` gives, run in a child process (as nobody when `as_nobody`),
// whose limits it may lower for itself.
std::string in_child(const std::function<std::string()>& body, bool as_nobody) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        ::alarm(60);
        if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(player_uid) != 0 || ::setuid(player_uid) != 0)) {
            ::_exit(90);
        }
        const std::string text = body();
        for (std::size_t at = 0; at < text.size();) {
            ssize_t n = ::write(out[1], text.data() + at, text.size() - at);
            if (n <= 0) ::_exit(91);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the child's check did not end well (status " + std::to_string(status) + ")";
    }
    return text;
}

// What `body` gives, run as the player: here, or in a child as nobody.
std::string as_player(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return body();
    return in_child(body, true);
}

// Everything a caller can see of one comparison: the plan, the saved index
// (keys in order) and the events. `before` runs just before it, once the
// pool and the handle exist.
std::string seen_here(const Folder& folder, const ClientManifest& m, bool reparar, unsigned readers,
                      const OpenFile& open = {}, const std::function<void()>& before = {}) {
    runtime::Pool pool(0, 16);  // a child has none of this process's threads
    auto rec = test_support::recording_handle(folder.data);
    if (before) before();
    auto plan = diff(rec.handle, folder.client, m, reparar, Readers{&pool, readers, open});
    std::map<std::string, IndexEntry> index;
    for (auto& [k, v] : load_index(folder.client).files) index.emplace(k, v);
    std::string out = "plan " + to_compact(plan) + "\nindex";
    for (auto& [k, v] : index) out += " " + k + "=" + std::to_string(v.size) + "," + std::to_string(v.mtime) + "," + v.sha256;
    out += "\nevents";
    for (auto& p : rec.backend->payloads("progreso")) out += "\n" + p;
    return out;
}

std::string seen_of(const Folder& folder, const ClientManifest& m, bool reparar, unsigned readers) {
    return as_player([&] { return seen_here(folder, m, reparar, readers); });
}

std::vector<std::string> planned_in(const std::string& seen) {
    auto plan = read_plan(seen.substr(5, seen.find('\n') - 5));
    std::vector<std::string> out;
    if (!plan) return {"the plan does not read: " + plan.error().message};
    for (auto& f : plan->to_download) out.push_back(f.path);
    return out;
}

struct Fault {
    const char* name;
    // Done to the folder (and the manifest) after a first check made the index.
    std::function<void(const Folder&, ClientManifest&)> make;
    std::vector<std::string> planned;  // besides nothing: the folder is whole otherwise
};

constexpr int FILES = 30;
std::string path_of(int i) { return "datos/" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".pak"; }

TEST(CheckReaders, ParallelDigestsChangeNothingThatCanBeSeen) {
    const std::string eleven = path_of(11);
    const Fault faults[] = {
        {"a file changed, its length kept",
         [&](const Folder& f, ClientManifest&) {
             std::string bytes = f.read(eleven);
             bytes[bytes.size() / 2] ^= 1;
             f.write(eleven, bytes);
             set_mtime(f.client / eleven, -120s);  // another second than the index's, whatever the clock
         },
         {eleven}},
        {"a file missing", [&](const Folder& f, ClientManifest&) { fs::remove(f.client / eleven); }, {eleven}},
        {"a file of another length", [&](const Folder& f, ClientManifest&) { f.write(eleven, f.read(eleven) + "!"); },
         {eleven}},
        {"a file nobody may read",
         [&](const Folder& f, ClientManifest&) {
             fs::permissions(f.client / eleven, fs::perms::none);
             set_mtime(f.client / eleven, -120s);  // so that a normal check tries it too
         },
         {eleven}},
        {"a FIFO at a file's place",
         [&](const Folder& f, ClientManifest&) {
             fs::remove(f.client / eleven);
             ASSERT_EQ(::mkfifo((f.client / eleven).c_str(), 0644), 0);
         },
         {eleven}},
        {"a path listed three times, once with another digest",
         [&](const Folder&, ClientManifest& m) {
             m.files.push_back(m.files[4]);
             m.files.push_back(m.files[4]);
             m.files.back().sha256 = hash::sha256_hex("otra cosa");
         },
         {path_of(4)}},
    };
    for (const auto& fault : faults) {
        for (bool reparar : {false, true}) {
            SCOPED_TRACE(std::string(fault.name) + (reparar ? ", repair" : ", normal check"));
            Folder folder;
            ClientManifest m{"1.0", "", "Quorvin.exe", {}, {}};
            for (int i = 0; i < FILES; ++i) {
                // A few span several pieces of the digest's reads.
                std::string bytes = "contenido " + std::to_string(i) + std::string(i % 7 == 0 ? 700'000 : 40 * i, 'x');
                folder.write(path_of(i), bytes);
                m.files.push_back(file_of(path_of(i), bytes));
            }
            runtime::Pool pool(0, 4);
            (void)diff(folder.rec.handle, folder.client, m, false, Readers{&pool, 1});
            // Files whose index entry no longer matches: a normal check reads
            // them as well, ahead.
            for (int i = 0; i < 10; ++i) set_mtime(folder.client / path_of(i), -60s);
            if (::geteuid() == 0 &&
                (fs::status(fs::temp_directory_path()).permissions() & fs::perms::others_exec) == fs::perms::none) {
                GTEST_SKIP() << "the temporary folder keeps others out: no check can run there as nobody";
            }
            fault.make(folder, m);
            const std::string index_before = folder.read(".quorvin/indice.json");
            hand_to_player(folder.tmp.path());

            const std::string one = seen_of(folder, m, reparar, 1);
            folder.write(".quorvin/indice.json", index_before);
            hand_to_player(folder.tmp.path());
            OpenWatch watch(folder.client);
            const std::string several = seen_of(folder, m, reparar, 8);
            const auto opened = OpenWatch::client_file_opens(watch.drain());

            EXPECT_EQ(several, one);
            EXPECT_EQ(planned_in(several), fault.planned) << several;
            // Each file read once at most, and only those a single reader reads:
            // every file of the right length in a repair, the touched ones and
            // the changed one otherwise.
            std::map<std::string, int> expected;
            for (int i = 0; i < FILES; ++i) {
                const std::string p = path_of(i);
                bool readable = fs::is_regular_file(fs::symlink_status(folder.client / p)) &&
                                fs::file_size(folder.client / p) == m.files[static_cast<std::size_t>(i)].size &&
                                fs::status(folder.client / p).permissions() != fs::perms::none;
                bool stale = i < 10 || (p == eleven && std::string(fault.name).starts_with("a file changed"));
                if (readable && (reparar || stale)) expected[p] = 1;
            }
            EXPECT_EQ(opened, expected);
        }
    }
}

// At most `readers` files are read at once: each reader holds one, and
// they are `readers` - 1 workers on the pool and the comparing thread. On a
// pool of `readers` threads, once every worker has its thread (each starts
// as a file is queued) one thread is left for another job; a worker too
// many would keep that job waiting until the readers are done.
TEST(CheckReaders, TheWorkersReadingAheadTakeOneThreadFewerThanTheReaders) {
    constexpr int files = 16;
    test_support::TempDir folder{"quorvin-ahead"};
    auto content = [](int i) { return "contenido " + std::to_string(i); };
    for (int i = 0; i < files; ++i) folder.write("f" + std::to_string(i), content(i));
    const file_io::Dir dir(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.fd(), 0);
    for (unsigned readers : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << readers << " readers");
        std::promise<void> ran;  // outlives the pool, which runs the job at the latest as it ends
        auto other_job = ran.get_future();
        runtime::Pool pool(0, readers);
        DigestAhead ahead(pool, dir.fd(), readers);
        for (int i = 0; i < files; ++i) ahead.add("f" + std::to_string(i), UINT64_MAX);
        pool.post([&ran] { ran.set_value(); });
        ASSERT_EQ(other_job.wait_for(60s), std::future_status::ready) << "every thread of the pool taken by a worker";
        for (int i = 0; i < files; ++i) {
            const auto digest = ahead.take();
            ASSERT_TRUE(digest) << i;
            EXPECT_EQ(digest->sha256, hash::sha256_hex(content(i))) << i;
        }
    }
}

// Lowers this process's descriptor limit so that exactly `free` more files
// can be opened than are open now.
bool leave_descriptors(unsigned free) {
    struct ::rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    unsigned found = 0;
    for (rlim_t fd = 0; fd < lim.rlim_cur; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) >= 0 || errno != EBADF) continue;
        if (++found == free) {
            lim.rlim_cur = fd + 1;
            return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
        }
    }
    return false;
}

// Opens as the check does, but every file opened stays held (not yet given
// to its reader) until some open has failed for want of a descriptor: with
// fewer descriptors than readers, that failure is certain, not a matter of
// how the readers happen to overlap.
class HoldUntilStarved {
public:
    int open(int dir, std::string_view rel) {
        const int fd = open_beneath(dir, rel);
        const int why = errno;
        std::unique_lock lock(mutex_);
        if (fd < 0 && why == EMFILE) {
            starved_ = true;
            changed_.notify_all();
        } else {
            changed_.wait(lock, [&] { return starved_; });
        }
        errno = why;
        return fd;
    }
    bool starved() {
        std::lock_guard lock(mutex_);
        return starved_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool starved_ = false;
};

// A launcher started with few descriptors (`ulimit -n 10` in the shell that
// started it): readers that cannot open a file leave it to the comparing
// thread, so the plan, the index and the events are those of one reader,
// not a list of files planned because a worker had no descriptor.
TEST(CheckReaders, FewDescriptorsChangeNothingThatCanBeSeen) {
    Folder folder;
    ClientManifest m{"1.0", "", "Quorvin.exe", {}, {}};
    for (int i = 0; i < 40; ++i) {
        std::string bytes = "contenido " + std::to_string(i) + std::string(256 * 1024, static_cast<char>('a' + i % 26));
        folder.write(path_of(i), bytes);
        if (i % 7 == 3) bytes[bytes.size() / 2] ^= 1;  // the file on disk is not this one
        m.files.push_back(file_of(path_of(i), bytes));
    }
    const std::string one = in_child([&] { return seen_here(folder, m, true, 1); }, false);
    ASSERT_THAT(planned_in(one),
                ElementsAre(path_of(3), path_of(10), path_of(17), path_of(24), path_of(31), path_of(38)))
        << one;

    const std::string starved = in_child(
        [&] {
            HoldUntilStarved hold;
            bool limited = false;
            // Room for the folders the comparison holds open while it
            // walks and for two files being read, fewer than the readers.
            std::string out = seen_here(
                folder, m, true, 8, [&](int dir, std::string_view rel) { return hold.open(dir, rel); },
                [&] { limited = leave_descriptors(6); });
            if (!limited) return std::string("the limit could not be lowered");
            return out + (hold.starved() ? "" : "\nno open ever failed");
        },
        false);
    EXPECT_EQ(starved, one);
}

// A block device tree as the system describes it: a spinning disk with a
// partition, a flash disk with one, and devices it says nothing useful of.
struct Sysfs {
    test_support::TempDir root{"quorvin-sysfs"};

    void device(const std::string& numbers, const std::string& folder, const char* rotational) {
        const fs::path dev = root / "devices/pci0000:00/host0/block" / folder;
        fs::create_directories(dev);
        if (rotational) root.write("devices/pci0000:00/host0/block/" + folder + "/queue/rotational", rotational);
        fs::create_directories(root / "dev/block");
        fs::create_symlink("../../devices/pci0000:00/host0/block/" + folder, root / "dev/block" / numbers);
    }
    void partition(const std::string& numbers, const std::string& disk, const std::string& name) {
        device(numbers, disk + "/" + name, nullptr);
        root.write("devices/pci0000:00/host0/block/" + disk + "/" + name + "/partition", "1\n");
    }
};

TEST(CheckReaders, TheDiskSaysWhetherItSpins) {
    Sysfs sys;
    sys.device("8:0", "sda", "1\n");
    sys.partition("8:1", "sda", "sda1");
    sys.device("259:0", "nvme0n1", "0\n");
    sys.partition("259:1", "nvme0n1", "nvme0n1p1");
    sys.device("253:0", "dm-0", "0\n");
    sys.device("7:0", "loop0", "");          // nothing in the file
    sys.device("7:1", "loop1", "sí\n");      // something else in it
    sys.device("9:0", "md0", nullptr);       // neither a queue nor a partition
    sys.partition("9:1", "md0", "md0p1");    // a partition of a disk without a queue

    const struct {
        unsigned major, minor;
        std::optional<bool> spins;
    } cases[] = {
        {8, 0, true},   {8, 1, true},   {259, 0, false},       {259, 1, false},       {253, 0, false},
        {7, 0, std::nullopt}, {7, 1, std::nullopt}, {9, 0, std::nullopt}, {9, 1, std::nullopt},
        {0, 42, std::nullopt},  // a file system in memory: no block device at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rotational(::makedev(c.major, c.minor), sys.root.path()), c.spins) << c.major << ":" << c.minor;
    }
}

TEST(CheckReaders, ASpinningDiskGetsOneReaderAndAnyOtherOnePerCore) {
    test_support::TempDir folder{"quorvin-readers"};
    const file_io::Dir dir(::open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.fd(), 0);
    struct ::stat st {};
    ASSERT_EQ(::fstat(dir.fd(), &st), 0);
    const std::string numbers = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    const unsigned per_core = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);

    for (const auto& [says, readers] : {std::pair{"1\n", 1u}, std::pair{"0\n", per_core}}) {
        Sysfs sys;
        sys.device(numbers, "disco", says);
        EXPECT_EQ(readers_for(dir.fd(), sys.root.path()), readers) << says;
    }
    Sysfs silent;  // the folder's device is not described: taken for a fast one
    EXPECT_EQ(readers_for(dir.fd(), silent.root.path()), per_core);
}

}  // namespace
