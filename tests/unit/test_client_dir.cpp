// The client folder: the override variable as it comes, else the local data
// folder with "Quorvin/cliente", else the resolver's failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client_dir.hpp"
#include "test_support/recording_handle.hpp"
#include "updater_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using quorvin_lib::client_dir;
using quorvin_lib::LauncherError;
using updater_fixture::ClienteVariable;

TEST(ClientDir, OverrideIsTakenAsItComes) {
    // Even with a data folder at hand, the variable wins, and nothing of it
    // is trimmed, resolved or checked; a relative value (the empty one
    // included) only gains the working folder in front, so that it names the
    // same folder whatever folder a command changes into later.
    const fs::path here = fs::current_path();
    const std::vector<std::pair<std::string, fs::path>> values = {
        {"/no/existe/todavía", "/no/existe/todavía"},
        {"/a/../b/", "/a/../b/"},
        {"relativo/cliente", here / "relativo/cliente"},
        {" con espacios ", here / " con espacios "},
        {"../arriba", here / "../arriba"},
        {"", here},
    };
    auto rec = test_support::recording_handle(fs::path("/datos"));
    for (const auto& [v, expected] : values) {
        ClienteVariable set(v.c_str());
        auto dir = client_dir(rec.handle);
        ASSERT_TRUE(dir) << v;
        EXPECT_EQ(dir->string(), expected.string()) << v;
        EXPECT_TRUE(dir->is_absolute()) << v;
    }
}

TEST(ClientDir, OnlyARelativeOverrideReadsTheWorkingFolder) {
    // A launcher started in a folder that was removed after (as an
    // installer's temporary folder is) still finds an absolute client folder.
    test_support::TempDir dir{"quorvin-gone"};
    fs::create_directories(dir / "gone");
    int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::chdir((dir / "gone").c_str()), 0);
    fs::remove(dir / "gone");
    auto rec = test_support::recording_handle(fs::path("/datos"));
    std::expected<fs::path, LauncherError> absolute, relative;
    {
        ClienteVariable set("/juegos/cliente");
        absolute = client_dir(rec.handle);
    }
    {
        ClienteVariable set("cliente");
        relative = client_dir(rec.handle);
    }
    EXPECT_EQ(::fchdir(saved), 0);
    ::close(saved);
    ASSERT_TRUE(absolute) << absolute.error().display();
    EXPECT_EQ(*absolute, fs::path("/juegos/cliente"));
    EXPECT_FALSE(relative) << "a relative value has no folder to stand on: " << relative->string();
}

TEST(ClientDir, LocalDataFolderJoinedWithQuorvinCliente) {
    ClienteVariable unset;
    auto rec = test_support::recording_handle(fs::path("/home/j/.local/share"));
    auto dir = client_dir(rec.handle);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, fs::path("/home/j/.local/share/Quorvin/cliente"));
}

TEST(ClientDir, NoLocalDataFolderGivesTheResolversText) {
    ClienteVariable unset;
    auto rec = test_support::recording_handle();  // a resolver without a data folder
    auto dir = client_dir(rec.handle);
    ASSERT_FALSE(dir);
    ASSERT_TRUE(dir.error().is<LauncherError::TextMessage>());
    EXPECT_EQ(dir.error().display(), "sin carpeta de datos local: unknown path");
}

}  // namespace
