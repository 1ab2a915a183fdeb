// The client folder: the override variable as it comes, else the local data
// folder with "Quorvin/cliente", else the resolver's failure.
#include <gtest/gtest.h>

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
    // is trimmed, joined, resolved or checked.
    const std::vector<std::string> values = {"/no/existe/todavía", "relativo/cliente", " con espacios ", "/a/../b/", ""};
    auto rec = test_support::recording_handle(fs::path("/datos"));
    for (const auto& v : values) {
        ClienteVariable set(v.c_str());
        auto dir = client_dir(rec.handle);
        ASSERT_TRUE(dir) << v;
        EXPECT_EQ(dir->string(), v);
    }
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
