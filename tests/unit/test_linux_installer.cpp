// The Linux installer built by packaging/linux/make-installer from an
// installed tree: a fresh prefix, over an older install, the failures that
// must leave the previous launcher as it was, and what it must never take:
// another user's files, a running install's folders, the user's own hidden
// files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path source = QUORVIN_SOURCE_DIR;

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

int run(const std::string& command) {
    int raw = std::system(command.c_str());
    return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// A launcher that only notes that it was started, and which one it was.
std::string fake_launcher(const std::string& tag, const fs::path& record) {
    return "#!/bin/sh\necho " + tag + " >> " + quote(record) + "\n";
}

// A launcher that already ended: what --wait names after the old one quit.
std::string gone_pid() {
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    return std::to_string(gone);
}

// The launcher being replaced: it runs until end() (or the test's end).
struct OldLauncher {
    pid_t pid = ::fork();
    OldLauncher() {
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    OldLauncher(const OldLauncher&) = delete;
    OldLauncher& operator=(const OldLauncher&) = delete;
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~OldLauncher() { end(); }
};

// Stands in for cp: copies as cp does, except the payload file whose path
// ends in $STALL_ON: for that one it leaves $STALL_MARK and then fails
// (STALL_MODE=fail) or waits to be stopped.
const char* STALLING_CP = R"(#!/bin/sh
for a; do src=$prev; prev=$a; done
case $src in
  *"$STALL_ON")
    : > "$STALL_MARK"
    [ "$STALL_MODE" = fail ] && exit 1
    exec sleep 1000 ;;
esac
exec /usr/bin/cp "$@"
)";

struct Installer {
    test_support::TempDir dir{"quorvin-installer"};
    fs::path tree = dir / "tree";
    fs::path prefix;
    fs::path record = dir / "started";
    fs::path program = dir / "dl/installer.run";
    fs::path tmp = dir / "tmp";  // the installer's TMPDIR
    fs::path stall_mark = dir / "stalled";
    std::string log;

    explicit Installer(const std::string& prefix_name = "prefix") : prefix(dir / prefix_name) {
        fs::create_directories(tmp);
        dir.write("fakebin/cp", STALLING_CP);
        fs::permissions(dir / "fakebin/cp", fs::perms(0755));
        dir.write("tree/bin/QuorvinLauncher", fake_launcher("new", record));
        fs::permissions(tree / "bin/QuorvinLauncher", fs::perms(0755));
        dir.write("tree/share/applications/quorvin-launcher.desktop", "[Desktop Entry]\nName=nuevo\n");
        dir.write("tree/share/icons/hicolor/16x16/apps/quorvin-launcher.png", "png nuevo");
        fs::create_directories(prefix);
        fs::create_directories(program.parent_path());
        EXPECT_EQ(run(quote(source / "packaging/linux/make-installer") + " " + quote(tree) + " 0.3.2 " + quote(program)), 0);
    }

    void old_install() {
        std::string p = prefix.filename().string();
        dir.write(p + "/bin/QuorvinLauncher", fake_launcher("old", record));
        fs::permissions(prefix / "bin/QuorvinLauncher", fs::perms(0755));
        dir.write(p + "/share/applications/quorvin-launcher.desktop", "[Desktop Entry]\nName=viejo\n");
        dir.write(p + "/share/otro/mio.txt", "de otro programa");
    }

    // The previous install, whole, as old_install left it.
    void expect_old_install(const std::string& what) const {
        EXPECT_EQ(test_support::read_file(prefix / "bin/QuorvinLauncher"), fake_launcher("old", record)) << what;
        EXPECT_EQ(test_support::read_file(prefix / "share/applications/quorvin-launcher.desktop"),
                  "[Desktop Entry]\nName=viejo\n") << what;
        EXPECT_EQ(test_support::read_file(prefix / "share/otro/mio.txt"), "de otro programa") << what;
    }

    // `under`: what the installer's command line is run under (more
    // variables, a tracer).
    int install(const std::string& extra = "", const std::string& under = "") {
        auto err = dir / "stderr.txt";
        int status = run("TMPDIR=" + quote(tmp) + " " + under + " " + quote(program) + " --passive --prefix " +
                         quote(prefix) + " " + extra + " < /dev/null 2> " + quote(err));
        log = test_support::read_file(err);
        return status;
    }

    // A copy of the installer where the self-update service puts one.
    fs::path service_copy(const std::string& name) const {
        fs::path copy = tmp / ("quorvin-update-" + name) / "quorvin-installer";
        fs::create_directories(copy.parent_path());
        fs::copy_file(program, copy);
        return copy;
    }

    // Runs `installer` in a process group of its own, as the service starts
    // it (passive, waiting for a launcher that has ended, removing itself),
    // with cp held at the payload file ending in `stall_on`. Answers the
    // group's id once cp is held there.
    pid_t start_stalled(const fs::path& installer, const std::string& stall_on, const std::string& mode) {
        std::string gone = gone_pid();
        auto err = dir / "stderr.txt";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            std::string path = (dir / "fakebin").string() + ":" + std::getenv("PATH");
            ::setenv("PATH", path.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::setenv("STALL_ON", stall_on.c_str(), 1);
            ::setenv("STALL_MARK", stall_mark.c_str(), 1);
            ::setenv("STALL_MODE", mode.c_str(), 1);
            ::execl(installer.c_str(), installer.c_str(), "--passive", "--prefix", prefix.c_str(), "--wait",
                    gone.c_str(), "--remove-self", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        // Unpacking a small payload; the bound only stops a broken run.
        for (int i = 0; i < 1200 && !fs::exists(stall_mark); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(fs::exists(stall_mark)) << "cp was never reached";
        return pid;
    }

    int wait_for(pid_t pid) {
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        log = test_support::read_file(dir / "stderr.txt");
        return raw;
    }

    // Which launchers were started, once the detached start has had its time.
    std::string started(const std::string& expected) const {
        std::string seen;
        for (int i = 0; i < 100; ++i) {
            seen = fs::exists(record) ? test_support::read_file(record) : "";
            if (seen == expected) break;
            std::this_thread::sleep_for(30ms);
        }
        return seen;
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> hidden;
        for (auto& e : fs::recursive_directory_iterator(prefix)) {
            if (e.path().filename().string().starts_with(".")) hidden.push_back(e.path().string());
        }
        return hidden;
    }
};

}  // namespace

TEST(LinuxInstaller, InstallsIntoAFreshPrefixAndStartsTheLauncher) {
    Installer in;
    ASSERT_EQ(in.install(), 0) << in.log;
    EXPECT_EQ(test_support::read_file(in.prefix / "bin/QuorvinLauncher"), fake_launcher("new", in.record));
    EXPECT_EQ(fs::status(in.prefix / "bin/QuorvinLauncher").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(test_support::read_file(in.prefix / "share/icons/hicolor/16x16/apps/quorvin-launcher.png"), "png nuevo");
    EXPECT_TRUE(in.leftovers().empty());
    EXPECT_EQ(in.started("new\n"), "new\n");
    EXPECT_NE(in.log.find("(100%)"), std::string::npos) << in.log;
}

TEST(LinuxInstaller, ReplacesAnOlderInstallFileByFile) {
    Installer in;
    in.old_install();
    // A reader of the old launcher keeps reading it: the file is replaced
    // by a rename, never rewritten in place.
    std::ifstream held(in.prefix / "bin/QuorvinLauncher");
    ASSERT_EQ(in.install(), 0) << in.log;
    EXPECT_EQ(test_support::read_file(in.prefix / "bin/QuorvinLauncher"), fake_launcher("new", in.record));
    EXPECT_EQ(test_support::read_file(in.prefix / "share/applications/quorvin-launcher.desktop"),
              "[Desktop Entry]\nName=nuevo\n");
    EXPECT_EQ(test_support::read_file(in.prefix / "share/otro/mio.txt"), "de otro programa");
    std::string was((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    EXPECT_EQ(was, fake_launcher("old", in.record));
    EXPECT_TRUE(in.leftovers().empty());
    EXPECT_EQ(in.started("new\n"), "new\n");
}

TEST(LinuxInstaller, FailuresKeepThePreviousLauncher) {
    struct Case {
        const char* what;
        std::function<void(Installer&)> spoil;
        std::function<void(Installer&)> mend;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a read-only bin folder",
         [](Installer& in) { ::chmod((in.prefix / "bin").c_str(), 0555); },
         [](Installer& in) { ::chmod((in.prefix / "bin").c_str(), 0755); }, "is not this user's to write"},
        {"a read-only prefix",
         [](Installer& in) { ::chmod(in.prefix.c_str(), 0555); },
         [](Installer& in) { ::chmod(in.prefix.c_str(), 0755); }, "is not a folder this user owns"},
        {"a read-only folder deeper down",
         [](Installer& in) { ::chmod((in.prefix / "share/applications").c_str(), 0555); },
         [](Installer& in) { ::chmod((in.prefix / "share/applications").c_str(), 0755); }, "is not this user's to write"},
        {"a damaged payload",
         [](Installer& in) { fs::resize_file(in.program, fs::file_size(in.program) - 200); },
         [](Installer&) {}, "the payload is damaged"},
    };
    for (const auto& c : cases) {
        Installer in;
        in.old_install();
        c.spoil(in);
        // Started by a launcher that has already ended (a process id that is gone).
        int status = in.install("--wait " + gone_pid());
        c.mend(in);
        EXPECT_EQ(status, 1) << c.what << ": " << in.log;
        EXPECT_NE(in.log.find(c.reason), std::string::npos) << c.what << ": " << in.log;
        EXPECT_EQ(test_support::read_file(in.prefix / "bin/QuorvinLauncher"), fake_launcher("old", in.record)) << c.what;
        EXPECT_EQ(test_support::read_file(in.prefix / "share/applications/quorvin-launcher.desktop"),
                  "[Desktop Entry]\nName=viejo\n") << c.what;
        EXPECT_TRUE(in.leftovers().empty()) << c.what;
        // The player gets the launcher they had back.
        EXPECT_EQ(in.started("old\n"), "old\n") << c.what;
    }
}

TEST(LinuxInstaller, RemovesItselfAndItsFolderWhenAsked) {
    Installer in;
    ASSERT_EQ(in.install("--remove-self"), 0) << in.log;
    EXPECT_FALSE(fs::exists(in.program));
    EXPECT_FALSE(fs::exists(in.program.parent_path()));
}

TEST(LinuxInstaller, AsksWhenNotPassiveAndRefusesWithoutATerminal) {
    Installer in;
    auto err = in.dir / "stderr.txt";
    EXPECT_EQ(run(quote(in.program) + " --prefix " + quote(in.prefix) + " < /dev/null 2> " + quote(err)), 2);
    EXPECT_FALSE(fs::exists(in.prefix / "bin/QuorvinLauncher"));
}

TEST(LinuxInstaller, AnInterruptedInstallRemovesOnlyItsOwnFilesAndStartsThePreviousLauncher) {
    // The prefix is wherever the launcher runs from: its name may hold a
    // newline, here one that would make "<dir>/victim" of a name split on it.
    struct Case {
        const char* what;
        const char* prefix;
        const char* mode;  // how the install is interrupted
        int signal;
    };
    const std::vector<Case> cases = {
        {"a failure in a plain prefix", "prefix", "fail", 0},
        {"a failure in a prefix with a newline", "victim\nprefix", "fail", 0},
        {"SIGTERM in a prefix with a newline", "victim\nprefix", "stall", SIGTERM},
    };
    for (const auto& c : cases) {
        Installer in(c.prefix);
        in.old_install();
        in.dir.write("victim", "beside the prefix");
        auto copy = in.service_copy("a");
        // The desktop entry is written first, the icon next: cp stops there.
        pid_t group = in.start_stalled(copy, "quorvin-launcher.png", c.mode);
        if (c.signal) ::kill(-group, c.signal);
        int raw = in.wait_for(group);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << c.what << ": " << raw << "\n" << in.log;
        ASSERT_TRUE(fs::exists(in.dir / "victim")) << c.what << ": a file beside the prefix was removed";
        EXPECT_EQ(test_support::read_file(in.dir / "victim"), "beside the prefix") << c.what;
        in.expect_old_install(c.what);
        EXPECT_TRUE(in.leftovers().empty()) << c.what;
        EXPECT_TRUE(fs::is_empty(in.tmp)) << c.what << ": the unpacked tree or the installer copy was left";
        EXPECT_EQ(in.started("old\n"), "old\n") << c.what;
    }
}

TEST(LinuxInstaller, TheRunAfterAKilledOneRemovesWhatItLeft) {
    Installer in;
    in.old_install();
    pid_t group = in.start_stalled(in.service_copy("a"), "quorvin-launcher.png", "stall");
    ::kill(-group, SIGKILL);
    in.wait_for(group);
    // What the killed run left: a hidden file beside its target, the
    // unpacked tree and the installer copy.
    ASSERT_EQ(in.leftovers().size(), 1u);
    ASSERT_EQ(std::distance(fs::directory_iterator(in.tmp), fs::directory_iterator()), 2);

    auto again = in.service_copy("b");
    auto err = in.dir / "stderr.txt";
    ASSERT_EQ(run("TMPDIR=" + quote(in.tmp) + " " + quote(again) + " --passive --prefix " + quote(in.prefix) +
                  " --remove-self < /dev/null 2> " + quote(err)),
              0)
        << test_support::read_file(err);
    EXPECT_EQ(test_support::read_file(in.prefix / "bin/QuorvinLauncher"), fake_launcher("new", in.record));
    EXPECT_TRUE(in.leftovers().empty());
    EXPECT_TRUE(fs::is_empty(in.tmp));
}

TEST(LinuxInstaller, NeverStartsALauncherBehindALinkPlantedInThePrefix) {
    Installer in;
    in.old_install();
    // The prefix's bin folder swapped for a link to someone else's launcher
    // while the old launcher downloaded the installer.
    in.dir.write("elsewhere/bin/QuorvinLauncher", fake_launcher("planted", in.record));
    fs::permissions(in.dir / "elsewhere/bin/QuorvinLauncher", fs::perms(0755));
    fs::rename(in.prefix / "bin", in.dir / "old-bin");
    fs::create_directory_symlink(in.dir / "elsewhere/bin", in.prefix / "bin");
    EXPECT_EQ(in.install("--wait " + gone_pid()), 1) << in.log;
    EXPECT_NE(in.log.find("is not this user's to write"), std::string::npos) << in.log;
    EXPECT_NE(in.log.find("not starting"), std::string::npos) << in.log;
    // A launcher the installer did start shows up in well under this.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(in.record)) << test_support::read_file(in.record);
}

namespace {

// The user the tests run as does not own these (tests run as root here, to
// whom every mode bit says yes: only the owner tells).
constexpr uid_t OTHER_USER = 65534;

void chown_to_other(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), OTHER_USER, OTHER_USER), 0) << p; }

}  // namespace

TEST(LinuxInstaller, TakesNothingThatIsAnotherUsers) {
    struct Case {
        const char* what;
        const char* owned_by_other;  // below the prefix; "" is the prefix itself
        bool damaged;                // the install fails after its checks
        const char* reason;
        bool old_started;            // the previous launcher is started again
    };
    const std::vector<Case> cases = {
        {"a prefix of another user", "", false, "is not a folder this user owns", false},
        {"a bin folder of another user", "bin", false, "is not this user's to write", false},
        {"a folder deeper down of another user", "share/applications", false, "is not this user's to write", true},
        {"an executable of another user", "bin/QuorvinLauncher", true, "the payload is damaged", false},
    };
    for (const auto& c : cases) {
        Installer in;
        in.old_install();
        chown_to_other(in.prefix / c.owned_by_other);
        if (c.damaged) fs::resize_file(in.program, fs::file_size(in.program) - 200);
        EXPECT_EQ(in.install("--wait " + gone_pid()), 1) << c.what << ": " << in.log;
        EXPECT_NE(in.log.find(c.reason), std::string::npos) << c.what << ": " << in.log;
        in.expect_old_install(c.what);
        EXPECT_TRUE(in.leftovers().empty()) << c.what;
        if (c.old_started) {
            EXPECT_EQ(in.started("old\n"), "old\n") << c.what;
        } else {
            EXPECT_NE(in.log.find("not starting"), std::string::npos) << c.what << ": " << in.log;
            EXPECT_FALSE(fs::exists(in.record)) << c.what << ": " << test_support::read_file(in.record);
        }
    }
}

TEST(LinuxInstaller, LeavesAnotherUsersRunFoldersAlone) {
    Installer in;
    // What ended runs left in the temporary folder: the user's own go,
    // another user's stay, whatever is in them.
    for (const char* name : {"quorvin-install-mio", "quorvin-update-mio", "quorvin-install-ajeno", "quorvin-update-ajeno"})
        in.dir.write("tmp/" + std::string(name) + "/quorvin-installer", "restos");
    for (const char* name : {"quorvin-install-ajeno", "quorvin-update-ajeno"}) {
        chown_to_other(in.tmp / name);
        chown_to_other(in.tmp / name / "quorvin-installer");
    }
    ASSERT_EQ(in.install(), 0) << in.log;
    EXPECT_FALSE(fs::exists(in.tmp / "quorvin-install-mio"));
    EXPECT_FALSE(fs::exists(in.tmp / "quorvin-update-mio"));
    for (const char* name : {"quorvin-install-ajeno", "quorvin-update-ajeno"}) {
        ASSERT_TRUE(fs::exists(in.tmp / name / "quorvin-installer")) << name << ": another user's folder was removed";
        EXPECT_EQ(test_support::read_file(in.tmp / name / "quorvin-installer"), "restos") << name;
    }
}

TEST(LinuxInstaller, NeverRemovesTheFoldersOfARunThatIsStillGoing) {
    Installer in;
    in.old_install();
    // A run held while it writes the icon: its copy of the installer and
    // its unpacked tree are in the temporary folder, locked.
    pid_t group = in.start_stalled(in.service_copy("vivo"), "quorvin-launcher.png", "stall");
    std::vector<fs::path> live;
    for (auto& e : fs::directory_iterator(in.tmp)) live.push_back(e.path());
    ASSERT_EQ(live.size(), 2u);

    // A second run, into a prefix of its own, meanwhile.
    fs::create_directories(in.dir / "otro");
    auto err = in.dir / "stderr2.txt";
    EXPECT_EQ(run("TMPDIR=" + quote(in.tmp) + " " + quote(in.program) + " --passive --prefix " + quote(in.dir / "otro") +
                  " < /dev/null 2> " + quote(err)),
              0)
        << test_support::read_file(err);
    for (const auto& p : live) EXPECT_TRUE(fs::exists(p)) << p << ": removed while its run was going";
    EXPECT_TRUE(fs::exists(in.tmp / "quorvin-update-vivo/quorvin-installer"));

    ::kill(-group, SIGTERM);
    in.wait_for(group);
    in.expect_old_install("the stopped run");
    EXPECT_TRUE(fs::is_empty(in.tmp));
}

TEST(LinuxInstaller, TheStaleFileCleanupTakesOnlyTheInstallersOwnHiddenFiles) {
    Installer in;
    in.old_install();
    // What a killed run leaves beside its targets: these two go.
    const std::vector<std::string> stale = {"bin/.QuorvinLauncher.quorvin-new",
                                            "share/applications/.quorvin-launcher.desktop.quorvin-new"};
    // The user's own hidden files, some named much like them: these stay.
    const std::vector<std::string> own = {"bin/.keep", "bin/.quorvin-new", "bin/keep.quorvin-new",
                                          "bin/.keep.quorvin-new.bak", "bin/sub/.y.quorvin-new",
                                          "share/applications/.x", "share/.x"};
    for (const auto& f : stale) in.dir.write("prefix/" + f, "a medias");
    for (const auto& f : own) in.dir.write("prefix/" + f, "mio");
    fs::create_directories(in.prefix / "bin/.vacia.quorvin-new");
    ASSERT_EQ(in.install(), 0) << in.log;
    for (const auto& f : stale) EXPECT_FALSE(fs::exists(in.prefix / f)) << f;
    for (const auto& f : own) {
        ASSERT_TRUE(fs::exists(in.prefix / f)) << f << ": the user's file was removed";
        EXPECT_EQ(test_support::read_file(in.prefix / f), "mio") << f;
    }
    EXPECT_TRUE(fs::is_directory(in.prefix / "bin/.vacia.quorvin-new"));
    EXPECT_EQ(test_support::read_file(in.prefix / "bin/QuorvinLauncher"), fake_launcher("new", in.record));
}

TEST(LinuxInstaller, TheNewLauncherStartsInTheOldOnesFolderOnceItHasEnded) {
    struct Case {
        const char* what;
        bool folder_removed;  // the working folder is gone by the time the old launcher ends
    };
    for (const Case c : {Case{"in the old launcher's folder", false}, Case{"at home once that folder is gone", true}}) {
        Installer in;
        in.old_install();
        // The new launcher notes where it started and whether the old one was still there.
        in.dir.write("tree/bin/QuorvinLauncher", "#!/bin/sh\n{ pwd; if kill -0 \"$QUORVIN_OLD\" 2>/dev/null; then echo "
                                                 "running; else echo ended; fi; } >> " + quote(in.record) + "\n");
        ASSERT_EQ(run(quote(source / "packaging/linux/make-installer") + " " + quote(in.tree) + " 0.3.2 " +
                      quote(in.program)),
                  0);
        fs::path folder = in.dir / "juego", home = in.dir / "casa";
        fs::create_directories(folder);
        fs::create_directories(home);

        // The launcher being replaced, ended by the test (or when the test stops).
        OldLauncher old_launcher;
        const pid_t old = old_launcher.pid;
        auto err = in.dir.write("stderr.txt", "");
        pid_t installer = ::fork();
        if (installer == 0) {
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("TMPDIR", in.tmp.c_str(), 1);
            ::setenv("QUORVIN_OLD", std::to_string(old).c_str(), 1);
            std::string wait = std::to_string(old);
            ::execl(in.program.c_str(), in.program.c_str(), "--passive", "--prefix", in.prefix.c_str(), "--wait",
                    wait.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Installed, and waiting for the old launcher; the bound only stops a broken run.
        for (int i = 0; i < 1200 && test_support::read_file(err).find("installed into") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(test_support::read_file(err).find("installed into"), std::string::npos) << test_support::read_file(err);
        // A launcher started without waiting would show up in this time.
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(fs::exists(in.record)) << c.what << ": started while the old launcher ran: "
                                            << test_support::read_file(in.record);
        if (c.folder_removed) fs::remove(folder);
        old_launcher.end();
        int raw = 0;
        ::waitpid(installer, &raw, 0);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << c.what << ": " << test_support::read_file(err);
        std::string expected = (c.folder_removed ? home : folder).string() + "\nended\n";
        EXPECT_EQ(in.started(expected), expected) << c.what;
    }
}

// After a power cut the prefix holds the previous files or whole new ones,
// never an empty launcher: every new file is flushed before the first of
// them is renamed over its target. Seen in the system calls the installer
// and its tools make.
TEST(LinuxInstaller, EveryNewFileIsOnDiskBeforeTheFirstRename) {
    ASSERT_EQ(run("command -v strace > /dev/null"), 0) << "strace is missing (scripts/bootstrap installs it)";
    Installer in;
    in.old_install();
    const fs::path trace = in.dir / "trace.txt";
    ASSERT_EQ(in.install("", "strace -f -qq -y -o " + quote(trace) +
                                 " -e trace=fsync,fdatasync,sync,syncfs,rename,renameat,renameat2"),
              0)
        << in.log;

    // Lines as "<pid> fsync(3</path>) = 0" and "<pid> renameat2(AT_FDCWD</…>, "/from", AT_FDCWD</…>, "/to", 0) = 0".
    std::set<std::string> flushed;
    bool all_flushed = false;  // by a sync of everything before the first rename
    std::vector<std::string> renamed;  // the files that took a target's name, in order
    std::set<std::string> flushed_at_first_rename;
    std::ifstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (!line.ends_with(" = 0")) continue;
        const auto call = line.find_first_not_of(' ', line.find(' '));
        if (call == std::string::npos) continue;
        if (line.compare(call, 6, "fsync(") == 0 || line.compare(call, 10, "fdatasync(") == 0) {
            const auto from = line.find('<') + 1;
            flushed.insert(line.substr(from, line.find('>', from) - from));
        } else if (line.compare(call, 6, "sync()") == 0) {
            all_flushed = all_flushed || renamed.empty();
        } else if (line.compare(call, 6, "rename") == 0) {
            const auto from = line.find('"') + 1;
            if (renamed.empty()) flushed_at_first_rename = flushed;
            renamed.push_back(line.substr(from, line.find('"', from) - from));
        }
    }
    const std::vector<std::string> expected = {
        (in.prefix / "share/applications/.quorvin-launcher.desktop.quorvin-new").string(),
        (in.prefix / "share/icons/hicolor/16x16/apps/.quorvin-launcher.png.quorvin-new").string(),
        (in.prefix / "bin/.QuorvinLauncher.quorvin-new").string(),
    };
    ASSERT_EQ(renamed, expected) << test_support::read_file(trace);
    if (all_flushed) return;
    for (const auto& f : renamed) EXPECT_TRUE(flushed_at_first_rename.contains(f)) << f << " renamed before it was flushed";
}

// An old launcher that never ends holds the new one back for 30 s, no
// more. The installer's pauses are made by `sleep`, here a stand-in that
// only notes them (and stops an installer that would wait for good): they
// add up to 30 s, and then the new launcher starts.
TEST(LinuxInstaller, WaitsThirtySecondsAtMostForAnOldLauncherThatNeverEnds) {
    Installer in;
    in.old_install();
    const fs::path pauses = in.dir / "pauses";
    const fs::path counter = in.dir.write("pauses.count", "0\n");
    // Shell built-ins only: one process per pause.
    in.dir.write("pausebin/sleep", "#!/bin/sh\necho \"$1\" >> " + quote(pauses) + "\nread n < " + quote(counter) +
                                       "\nn=$((n + 1))\necho $n > " + quote(counter) + "\n" +
                                       "[ $n -lt 1000 ] || kill -KILL $PPID\n");
    fs::permissions(in.dir / "pausebin/sleep", fs::perms(0755));
    OldLauncher old_launcher;  // never ends by itself

    const int status =
        in.install("--wait " + std::to_string(old_launcher.pid), "PATH=" + quote(in.dir / "pausebin") + ":\"$PATH\"");
    EXPECT_EQ(status, 0) << "stopped while it waited: " << in.log;
    double waited = 0;
    std::size_t count = 0;
    std::ifstream noted(pauses);
    for (std::string pause; std::getline(noted, pause); ++count) waited += std::stod(pause);
    EXPECT_NEAR(waited, 30.0, 1e-6) << "seconds in " << count << " pauses";
    EXPECT_EQ(::kill(old_launcher.pid, 0), 0) << "the old launcher ended: the bound was not what let the new one start";
    EXPECT_EQ(in.started("new\n"), "new\n");
}
