#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/logging.hpp"

using namespace quorvin_lib;

// The levels are read once per process, so each case runs in a process of
// its own: the threadsafe style starts the test program afresh for the case,
// where the default style forks this process, loggers and levels included
// (any earlier test that logged would have fixed them already).
struct FreshProcess {
    std::string before = GTEST_FLAG_GET(death_test_style);
    FreshProcess() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    ~FreshProcess() { GTEST_FLAG_SET(death_test_style, before); }
};

TEST(Logging, ErrorsOnlyWithoutTheFilterVariable) {
    FreshProcess fresh;
    EXPECT_EXIT(
        {
            ::unsetenv("SPDLOG_LEVEL");
            auto u = logging::logger(logging::UPDATER);
            u->warn("intento 1/4 de a: b");
            u->error("visible");
            u->flush();
            bool ok = u->level() == spdlog::level::err && logging::logger(logging::TOCADISCOS)->level() == spdlog::level::err;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        testing::AllOf(testing::HasSubstr("visible"), testing::Not(testing::HasSubstr("intento"))));
}

TEST(Logging, LevelsPerTargetFromTheEnvironment) {
    FreshProcess fresh;
    EXPECT_EXIT(
        {
            ::setenv("SPDLOG_LEVEL", "quorvin_lib::updater=warn", 1);
            auto u = logging::logger(logging::UPDATER);
            u->warn("intento 1/4 de data/a.pak: roto");
            u->flush();
            bool ok = u->level() == spdlog::level::warn && logging::logger(logging::TOCADISCOS)->level() == spdlog::level::err;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "intento 1/4 de data/a.pak: roto");
}
