// Where a launcher web view may go: the rule the GTK backend applies to every
// navigation, and the frame origins it reads from the page policy.
#include <gtest/gtest.h>

#include "framework/navigation.hpp"

namespace nav = framework::navigation;

TEST(FrameworkNavigation, TheFrameOriginsAreThoseThePolicyNames) {
    struct Case {
        const char* policy;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"default-src 'self'; connect-src ipc:; frame-src https://musica.quorvin.example", {"https://musica.quorvin.example"}},
        // Case, default ports and paths do not make another origin.
        {"frame-src HTTPS://Musica.Example:443/tocadiscos/ http://b.example:80 https://c.example:8443",
         {"https://musica.example", "http://b.example", "https://c.example:8443"}},
        // frame-src falls back to child-src, then default-src.
        {"child-src https://a.example; default-src https://b.example", {"https://a.example"}},
        {"default-src 'self' https://b.example", {"https://b.example"}},
        // A present frame-src wins even when it names no origin.
        {"frame-src 'none'; default-src https://b.example", {}},
        // Keywords, schemes and wildcards name no origin.
        {"frame-src 'self' https: * https://*.example data: blob: https://u@h.example", {}},
        {"", {}},
        // The first of a repeated directive counts.
        {"frame-src https://a.example; frame-src https://b.example", {"https://a.example"}},
    };
    for (const auto& c : cases) EXPECT_EQ(nav::frame_origins(c.policy), c.want) << c.policy;
}

TEST(FrameworkNavigation, OnlyAppPagesAreAllowedAndFramableOriginsOnlyInFrames) {
    const std::vector<std::string> frames{"https://musica.quorvin.example"};
    struct Case {
        const char* url;
        nav::Verdict want;
    };
    const Case cases[] = {
        {"quorvin://localhost/index.html", nav::Verdict::allow},
        {"quorvin://localhost/tocadiscos.html?x#y", nav::Verdict::allow},
        {"https://musica.quorvin.example/tocadiscos/reproductor.html?modo=launcher", nav::Verdict::only_in_a_frame},
        {"https://MUSICA.quorvin.example:443/", nav::Verdict::only_in_a_frame},
        {"http://musica.quorvin.example/", nav::Verdict::refuse},
        {"https://musica.quorvin.example:444/", nav::Verdict::refuse},
        {"https://musica.quorvin.example.evil.example/", nav::Verdict::refuse},
        {"https://musica.quorvin.example@evil.example/", nav::Verdict::refuse},
        {"quorvin://localhost", nav::Verdict::refuse},
        {"quorvin://localhost.evil/index.html", nav::Verdict::refuse},
        {"quorvin://localhost@evil/index.html", nav::Verdict::refuse},
        {"file:///etc/hostname", nav::Verdict::refuse},
        {"http://127.0.0.1:8080/", nav::Verdict::refuse},
        {"https://quorvin.example/novedades", nav::Verdict::refuse},
        {"about:blank", nav::Verdict::refuse},
        {"data:text/html,hola", nav::Verdict::refuse},
        {"ipc://localhost/estado", nav::Verdict::refuse},
        {"", nav::Verdict::refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(nav::decide(c.url, frames), c.want) << c.url;
    EXPECT_EQ(nav::decide("https://musica.quorvin.example/", {}), nav::Verdict::refuse);
}
