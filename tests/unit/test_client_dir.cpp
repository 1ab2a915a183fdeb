// The client folder: the override variable as it comes, else the local data
// folder with "Quorvin/cliente", else the resolver's failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client_dir/client_dir.hpp"
#include "test_support/recording_handle.hpp"
#include "updater_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using quorvin_lib::client_dir;
using quorvin_lib::LauncherError;
using updater_fixture::ClienteVariable;

TEST(ClientDir, OverrideIsTakenAsItComes) {
    // Even with a data folder at hand, the variable wins, and nothing of it
    // is trimmed, resolved, joined or checked.
    auto rec = test_support::recording_handle(fs::path("/datos"));
    for (const char* v : {"/no/existe/todavía", "/a/../b/", "relativo/cliente", " con espacios ", "../arriba", ""}) {
        ClienteVariable set(v);
        auto dir = client_dir(rec.handle);
        ASSERT_TRUE(dir) << v;
        EXPECT_EQ(dir->native(), v);
    }
}

TEST(ClientDir, OnlyTheAbsoluteFormOfARelativeFolderReadsTheWorkingFolder) {
    // A launcher started in a folder that was removed after (as an
    // installer's temporary folder is) still names its client folder; only
    // asking for the absolute form of a relative one fails.
    test_support::TempDir dir{"quorvin-gone"};
    fs::create_directories(dir / "aqui");
    int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::chdir((dir / "aqui").c_str()), 0);
    const fs::path here = fs::current_path();
    auto rec = test_support::recording_handle(fs::path("/datos"));
    std::expected<fs::path, LauncherError> here_rel = quorvin_lib::absolute_client_dir("cliente");
    std::expected<fs::path, LauncherError> here_empty = quorvin_lib::absolute_client_dir("");
    fs::remove(dir / "aqui");
    std::expected<fs::path, LauncherError> given, gone_rel, gone_abs;
    {
        ClienteVariable set("cliente");
        given = client_dir(rec.handle);
    }
    gone_rel = quorvin_lib::absolute_client_dir("cliente");
    gone_abs = quorvin_lib::absolute_client_dir("/juegos/cliente");
    EXPECT_EQ(::fchdir(saved), 0);
    ::close(saved);
    ASSERT_TRUE(here_rel && here_empty);
    EXPECT_EQ(*here_rel, here / "cliente");
    EXPECT_EQ(*here_empty, here);
    ASSERT_TRUE(given) << given.error().display();
    EXPECT_EQ(*given, fs::path("cliente"));
    ASSERT_TRUE(gone_abs) << gone_abs.error().display();
    EXPECT_EQ(*gone_abs, fs::path("/juegos/cliente"));
    EXPECT_FALSE(gone_rel) << "a relative value has no folder to stand on: " << gone_rel->string();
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
