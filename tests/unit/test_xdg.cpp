/*
 * Checks how the data and config homes are chosen: an absolute specific folder is used for both, a
 * null, empty or relative one falls back to the home's .local/share and .config, and a null, empty
 * or relative home gives the error "unknown path".
 */
#include <gtest/gtest.h>

#include "framework/xdg.hpp"

TEST(Xdg, DataAndConfigHomes) {
    struct Case {
        const char* specific;
        const char* home;
        const char* data;    // nullptr: "unknown path"
        const char* config;
    } cases[] = {
        {"/x/data", "/home/ana", "/x/data", "/x/data"},
        {nullptr, "/home/ana", "/home/ana/.local/share", "/home/ana/.config"},
        {"", "/home/ana", "/home/ana/.local/share", "/home/ana/.config"},
        {"relativo", "/home/ana", "/home/ana/.local/share", "/home/ana/.config"},
        {nullptr, nullptr, nullptr, nullptr},
        {nullptr, "", nullptr, nullptr},
        {nullptr, "sin/barra", nullptr, nullptr},
    };
    // Both functions get the same pair, so one specific folder answers for data and config alike.
    for (const auto& c : cases) {
        auto d = framework::xdg::data_home(c.specific, c.home);
        auto k = framework::xdg::config_home(c.specific, c.home);
        if (c.data) {
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->string(), c.data);
            ASSERT_TRUE(k.has_value());
            EXPECT_EQ(k->string(), c.config);
        } else {
            ASSERT_FALSE(d.has_value());
            EXPECT_EQ(d.error().message, "unknown path");
            EXPECT_FALSE(k.has_value());
        }
    }
}
