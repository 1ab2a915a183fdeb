// The permission authority: the launcher's compiled-in grants as the pages
// meet them, the lookup rules on a small hand-made table, and the glob.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/acl.hpp"
#include "lib/context.hpp"

namespace {

using framework::acl::Authority;
using framework::acl::Data;
using framework::acl::Decision;
using framework::acl::GrantEntry;
using framework::acl::Origin;
using framework::acl::OriginKind;
using framework::acl::glob_match;

// Built on first use from the launcher's real run context with an empty asset table, then shared
// read-only by every test that asks.
const Authority& launcher_authority() {
    static const framework::Context context = quorvin_lib::run_context::inner(framework::assets::Table{});
    return context.authority;
}

const Origin local{OriginKind::local, ""};
// A page from an outside address; the launcher's table grants it nothing, as the first test checks
// row by row.
const Origin remote{OriginKind::remote, "https://musica.quorvin.example/reproductor"};

// One row of the table below: command, calling window label, page origin, and whether the call
// should pass.
struct Call {
    const char* command;
    const char* window;
    Origin origin;
    bool allowed;
};

std::string describe(const Call& c) {
    // For example {"estado", "main", remote} prints as: estado from "main" (remote).
    return std::string(c.command) + " from \"" + c.window + "\"" + (c.origin.kind == OriginKind::remote ? " (remote)" : "");
}

TEST(AclDecision, LauncherGrantsAsThePagesUseThem) {
    const Call calls[] = {
        // main: what its page does, and a sample of every source of its grant
        {"plugin:event|listen", "main", local, true},
        {"plugin:window|minimize", "main", local, true},
        {"plugin:window|close", "main", local, true},
        {"plugin:window|start_dragging", "main", local, true},
        {"plugin:window|internal_toggle_maximize", "main", local, true},
        {"plugin:opener|open_url", "main", local, true},
        {"plugin:updater|check", "main", local, true},
        {"plugin:updater|download_and_install", "main", local, true},
        {"plugin:process|restart", "main", local, true},
        {"plugin:app|version", "main", local, true},
        {"plugin:tray|set_tooltip", "main", local, true},
        // main: outside its list
        {"plugin:window|set_size", "main", local, false},
        {"plugin:window|set_always_on_top", "main", local, false},
        {"plugin:window|toggle_maximize", "main", local, false},
        {"plugin:opener|open_path", "main", local, false},
        {"plugin:webview|create_webview_window", "main", local, false},
        {"plugin:window|no_such_command", "main", local, false},
        // tocadiscos: its events and dragging, nothing else
        {"plugin:event|listen", "tocadiscos", local, true},
        {"plugin:event|emit_to", "tocadiscos", local, true},
        {"plugin:window|start_dragging", "tocadiscos", local, true},
        {"plugin:window|internal_toggle_maximize", "tocadiscos", local, false},  // the double press
        {"plugin:window|minimize", "tocadiscos", local, false},
        {"plugin:window|close", "tocadiscos", local, false},
        {"plugin:opener|open_url", "tocadiscos", local, false},
        {"plugin:process|exit", "tocadiscos", local, false},
        // labels are compared whole and case-sensitively
        {"plugin:window|minimize", "Main", local, false},
        {"plugin:window|minimize", "MAIN", local, false},
        {"plugin:window|minimize", "main2", local, false},
        {"plugin:window|minimize", "mai", local, false},
        {"plugin:window|minimize", "", local, false},
        {"plugin:event|listen", "tocadiscos-2", local, false},
        {"plugin:event|listen", "Tocadiscos", local, false},
        {"plugin:event|listen", "otra", local, false},
        // application commands from local pages go through from any window
        {"estado", "main", local, true},
        {"jugar", "main", local, true},
        {"tocadiscos_cerrar", "tocadiscos", local, true},
        {"tocadiscos_orden", "tocadiscos", local, true},
        {"portada", "otra", local, true},
        // a page that isn't the launcher's own gets nothing, whatever it calls
        {"estado", "main", remote, false},
        {"tocadiscos_cerrar", "tocadiscos", remote, false},
        {"plugin:event|listen", "main", remote, false},
        {"plugin:window|start_dragging", "tocadiscos", remote, false},
        {framework::acl::channel_fetch_command.data(), "main", remote, false},
        // the framework's channel fetch from its own pages
        {framework::acl::channel_fetch_command.data(), "main", local, true},
        {framework::acl::channel_fetch_command.data(), "tocadiscos", local, true},
    };
    for (const auto& call : calls) {
        // The same label goes in as both window and web view, so an entry can match through
        // either.
        auto decision = launcher_authority().decide(call.command, call.window, call.window, call.origin);
        EXPECT_EQ(decision.has_value(), call.allowed) << describe(call);
        if (!decision) {
            // A refusal must carry exactly this text, e.g. "Command plugin:window|set_size not
            // allowed by ACL".
            EXPECT_EQ(decision.error(), "Command " + std::string(call.command) + " not allowed by ACL") << describe(call);
        }
    }
}

TEST(AclDecision, RoutesAndMatchingEntries) {
    const auto& authority = launcher_authority();

    // With app_permissions off, an application command from a local page passes without a table
    // lookup, so no grant entries come back.
    auto app = authority.decide("estado", "main", "main", local);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->route, Decision::Route::application);
    EXPECT_TRUE(app->grants.empty());

    // Both windows hold start_dragging; each call gets only its own entry.
    auto drag = authority.decide("plugin:window|start_dragging", "tocadiscos", "tocadiscos", local);
    ASSERT_TRUE(drag);
    EXPECT_EQ(drag->route, Decision::Route::framework);
    // Exactly one entry: the one granted to main must not be attached when tocadiscos calls.
    ASSERT_EQ(drag->grants.size(), 1u);
    EXPECT_EQ(drag->grants[0].window_patterns, std::vector<std::string>{"tocadiscos"});
}

// A table of one's own, for the rules the launcher's data doesn't exercise.
Data hand_made() {
    // by_window and by_webview keep the default origin, which the cases below show to be local;
    // from_site serves only remote pages under one address and only in window main.
    Data data;
    GrantEntry by_window;
    by_window.window_patterns = {"panel-*"};
    GrantEntry by_webview;
    by_webview.webview_patterns = {"vista"};
    GrantEntry from_site;
    from_site.origin = OriginKind::remote;
    from_site.remote_pattern = "https://sitio.example/*";
    from_site.window_patterns = {"main"};
    // Three entries for one command, so one call can match more than one of them.
    data.allowed["plugin:window|title"] = {by_window, by_webview, from_site};
    data.allowed["plugin:window|close"] = {by_window};
    // The same entry on both lists; the case below expects a refusal, so the deny list outweighs
    // the allow list.
    data.denied["plugin:window|close"] = {by_window};
    data.allowed["estado"] = {by_window};
    return data;
}

TEST(AclDecision, LookupRules) {
    const Authority authority(hand_made());
    struct Case {
        const char* what;
        const char* command;
        const char* window;
        const char* webview;
        Origin origin;
        std::size_t grants;  // 0: refused
    } cases[] = {
        {"window pattern", "plugin:window|title", "panel-1", "x", local, 1},
        {"window pattern is a glob over the whole label", "plugin:window|title", "xpanel-1", "x", local, 0},
        {"webview pattern alone", "plugin:window|title", "x", "vista", local, 1},
        {"webview pattern is whole too", "plugin:window|title", "x", "vistas", local, 0},
        {"the window's entry and the web view's entry", "plugin:window|title", "panel-1", "vista", local, 2},
        {"remote entry, address matches", "plugin:window|title", "main", "x",
         Origin{OriginKind::remote, "https://sitio.example/pagina"}, 1},
        {"remote entry, other address", "plugin:window|title", "main", "x",
         Origin{OriginKind::remote, "https://otro.example/pagina"}, 0},
        {"a remote entry never serves a local page", "plugin:window|title", "main", "x", local, 0},
        {"a local entry never serves a remote page", "plugin:window|title", "panel-1", "x",
         Origin{OriginKind::remote, "https://sitio.example/pagina"}, 0},
        {"denied wins over allowed", "plugin:window|close", "panel-1", "x", local, 0},
        {"no entry", "plugin:window|hide", "panel-1", "x", local, 0},
    };
    for (const auto& c : cases) {
        // Window and web view differ here, so entries matched through each can be told apart:
        // panel-1 with vista matches two.
        auto decision = authority.decide(c.command, c.window, c.webview, c.origin);
        if (c.grants == 0) {
            // Refused cases check only that there is no decision; the refusal text is checked in
            // the first test.
            EXPECT_FALSE(decision) << c.what;
        } else {
            ASSERT_TRUE(decision) << c.what;
            EXPECT_EQ(decision->grants.size(), c.grants) << c.what;
        }
    }
}

TEST(AclDecision, ApplicationPermissionsFlagMakesAppCommandsLookedUp) {
    Data data = hand_made();
    // With the flag set, application commands go through the table like framework ones, on the
    // application route.
    data.app_permissions = true;
    const Authority authority(std::move(data));
    auto granted = authority.decide("estado", "panel-1", "x", local);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->route, Decision::Route::application);
    EXPECT_EQ(granted->grants.size(), 1u);
    // main doesn't match panel-*, so estado is refused there; jugar, below, has no entry at all.
    EXPECT_FALSE(authority.decide("estado", "main", "main", local));
    EXPECT_FALSE(authority.decide("jugar", "panel-1", "x", local));
}

// Patterns match the whole text: * spans any run, including none and slashes, ? exactly one
// character, and case counts.
TEST(AclGlob, WholeTextCaseSensitive) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"", "", true},
        {"", "x", false},
        {"*", "", true},
        {"*", "any/thing at all", true},
        {"https://*", "https://a.example/b/c?d", true},
        {"https://*", "https://", true},
        {"https://*", "http://a.example", false},
        {"https://*", "HTTPS://a.example", false},
        {"a*b*c", "a-b-b-c", true},
        {"a*b*c", "a-c-b", false},
        {"a*c", "abcbc", true},
        {"*.example", "sitio.example", true},
        {"*.example", "sitio.example.net", false},
        {"pa?el", "panel", true},
        {"pa?el", "pael", false},
        {"**", "x", true},
        {"a*", "b", false},
    };
    for (const auto& c : cases) {
        // a*c on abcbc needs the star to reach past the first c to the last one; ** behaves like a
        // single star.
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << "\"" << c.pattern << "\" on \"" << c.text << "\"";
    }
}

TEST(AclScope, OpenerAllowsMailTelAndWebAddressesOnly) {
    const auto& authority = launcher_authority();
    // The launcher's opener scope holds four allow patterns in this order and no deny entries.
    auto scope = authority.global_scope("opener");
    ASSERT_EQ(scope.allow.size(), 4u);
    EXPECT_EQ(scope.allow[0], (nlohmann::json{{"url", "mailto:*"}}));
    EXPECT_EQ(scope.allow[1], (nlohmann::json{{"url", "tel:*"}}));
    EXPECT_EQ(scope.allow[2], (nlohmann::json{{"url", "http://*"}}));
    EXPECT_EQ(scope.allow[3], (nlohmann::json{{"url", "https://*"}}));
    EXPECT_TRUE(scope.deny.empty());

    // What the opener does with it: any allow pattern over the whole address.
    auto opens = [&](const std::string& url) {
        // One pattern matching the whole address is enough; deny is empty, so it isn't consulted.
        return std::any_of(scope.allow.begin(), scope.allow.end(),
                           [&](const nlohmann::json& entry) { return glob_match(entry.at("url").get<std::string>(), url); });
    };
    for (const char* url : {"https://quorvin.example/novedades", "http://quorvin.example", "mailto:soporte@quorvin.example",
                            "tel:+34900000000"}) {
        EXPECT_TRUE(opens(url)) << url;
    }
    // Relative paths, other schemes, upper-case schemes, a leading space and the empty address
    // each fall outside every pattern.
    for (const char* url : {"/novedades/123", "novedades", "file:///etc/passwd", "javascript:alert(1)", "HTTPS://quorvin.example",
                            "Mailto:x@y", "ftp://quorvin.example", " https://quorvin.example", ""}) {
        EXPECT_FALSE(opens(url)) << url;
    }

    // A scope with nothing configured comes back empty rather than failing.
    EXPECT_TRUE(authority.global_scope("window").allow.empty());
    EXPECT_TRUE(authority.global_scope("window").deny.empty());
}

}  // namespace
