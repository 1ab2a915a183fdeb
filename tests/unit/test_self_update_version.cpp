// Semantic-version order, as the self-update service compares releases.
#include <gtest/gtest.h>

#include "framework/updater.hpp"

namespace up = framework::updater;

TEST(SelfUpdateVersion, OrderOfSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a <=> b
    };
    const std::vector<Case> cases = {
        {"0.3.1", "0.3.1", 0},
        {"0.3.2", "0.3.1", 1},
        {"0.3.0", "0.3.1", -1},
        {"0.4.0", "0.3.9", 1},
        {"1.0.0", "0.99.99", 1},
        {"0.3.10", "0.3.9", 1},           // numbers, not text
        {"0.3.1-rc.1", "0.3.1", -1},      // a pre-release is below its release
        {"0.3.2-rc.1", "0.3.1", 1},       // and above the release before
        {"0.3.1-alpha", "0.3.1-alpha.1", -1},
        {"0.3.1-alpha.1", "0.3.1-alpha.beta", -1},  // numeric identifiers below alphanumeric
        {"0.3.1-alpha.beta", "0.3.1-beta", -1},
        {"0.3.1-beta.2", "0.3.1-beta.11", -1},
        {"0.3.1-rc.1", "0.3.1-rc.1", 0},
        {"0.3.1+build.7", "0.3.1", 0},    // build metadata does not count
        {"0.3.1+a", "0.3.1+b", 0},
        {"0.3.1-rc.1+x", "0.3.1-rc.1", 0},
        {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
    };
    for (const auto& c : cases) {
        auto a = up::parse_version(c.a), b = up::parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " / " << c.b;
        auto cmp = *a <=> *b;
        int sign = cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
        EXPECT_EQ(sign, c.order) << c.a << " <=> " << c.b;
    }
}

TEST(SelfUpdateVersion, MalformedVersionsRefused) {
    for (const char* text : {"", "0.3", "0.3.1.0", "v0.3.2", "0.3.x", "00.3.1", "0.03.1", "0.3.1-", "0.3.1+",
                             "0.3.1-rc..1", "0.3.1-01", "0.3.1-rc_1", " 0.3.1", "0.3.1 ", "-1.0.0", "0.3.1+a+b",
                             "18446744073709551616.0.0", "1..1"}) {
        EXPECT_FALSE(up::parse_version(text)) << '"' << text << '"';
    }
    EXPECT_TRUE(up::parse_version("0.3.1-0.3.7"));
    EXPECT_TRUE(up::parse_version("0.3.1-x-y-z.--"));
    EXPECT_TRUE(up::parse_version("0.3.1+001"));  // leading zeros are fine in build metadata
}
