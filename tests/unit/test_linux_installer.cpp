// The Linux installer built by packaging/linux/make-installer from an
// installed tree: a fresh prefix, over an older install, and the failures
// that must leave the previous launcher as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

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

struct Installer {
    test_support::TempDir dir{"quorvin-installer"};
    fs::path tree = dir / "tree";
    fs::path prefix = dir / "prefix";
    fs::path record = dir / "started";
    fs::path program = dir / "dl/installer.run";
    std::string log;

    Installer() {
        dir.write("tree/bin/QuorvinLauncher", fake_launcher("new", record));
        fs::permissions(tree / "bin/QuorvinLauncher", fs::perms(0755));
        dir.write("tree/share/applications/quorvin-launcher.desktop", "[Desktop Entry]\nName=nuevo\n");
        dir.write("tree/share/icons/hicolor/16x16/apps/quorvin-launcher.png", "png nuevo");
        fs::create_directories(prefix);
        fs::create_directories(program.parent_path());
        EXPECT_EQ(run(quote(source / "packaging/linux/make-installer") + " " + quote(tree) + " 0.3.2 " + quote(program)), 0);
    }

    void old_install() {
        dir.write("prefix/bin/QuorvinLauncher", fake_launcher("old", record));
        fs::permissions(prefix / "bin/QuorvinLauncher", fs::perms(0755));
        dir.write("prefix/share/applications/quorvin-launcher.desktop", "[Desktop Entry]\nName=viejo\n");
        dir.write("prefix/share/otro/mio.txt", "de otro programa");
    }

    int install(const std::string& extra = "") {
        auto err = dir / "stderr.txt";
        int status = run(quote(program) + " --passive --prefix " + quote(prefix) + " " + extra + " < /dev/null 2> " +
                         quote(err));
        log = test_support::read_file(err);
        return status;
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
        pid_t gone = ::fork();
        if (gone == 0) ::_exit(0);
        ::waitpid(gone, nullptr, 0);
        int status = in.install("--wait " + std::to_string(gone));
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
