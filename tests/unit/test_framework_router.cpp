// Page calls through the framework's router, on a backend without a display.
#include <gtest/gtest.h>

#include <thread>

#include "framework/page_script.hpp"
#include "framework/updater.hpp"
#include "framework_fixture.hpp"

using framework::Builder;
using framework::Call;
using framework::IpcRequest;
using framework::IpcResponse;
using framework_test::fake_app;
using framework_test::FakeApp;
using nlohmann::json;

namespace {

// Collects every answer the router hands to the callback in send. It lives behind a shared pointer
// so that answers delivered later, when the platform queue is drained or another thread resolves a
// call, still land in the same object.
struct Responses {
    std::vector<IpcResponse> all;
    // Records a test failure unless exactly one answer arrived, so each check through this helper
    // also asserts that the call was answered once.
    const IpcResponse& only() const {
        EXPECT_EQ(all.size(), 1u);
        return all.back();
    }
    // The body of every answer in these tests is JSON text: the result on success, or the message
    // string on an error.
    json value() const { return json::parse(only().body); }
    // Returns the value of the first header whose name matches exactly (a case-sensitive
    // comparison), or nullopt. The nullopt lets tests assert that a header is absent with
    // EXPECT_FALSE.
    std::optional<std::string> header(const std::string& name) const {
        for (auto& [n, v] : only().headers) {
            if (n == name) return v;
        }
        return std::nullopt;
    }
};

// Defaults describe a call the router accepts: a POST from the app origin to the ipc prefix, from
// window "main", with an empty object as arguments. Each refusal case overrides one field through
// designated initializers.
struct Request {
    std::string command;  // as it travels in the address: percent-encoded
    std::string body = "{}";
    std::string window = "main";
    std::string method = "POST";
    // nullopt stands for a request that carries no Origin header at all.
    std::optional<std::string> origin = "quorvin://localhost";
    std::string prefix = "ipc://localhost/";
};

// Joins prefix and command into the address and passes the window label for both window fields of
// the request. By default it then drains the platform's main-thread queue, so posted answers and
// effects have run before the test looks. Passing drain as false lets a test see what exists
// before the main thread runs.
std::shared_ptr<Responses> send(FakeApp& app, const Request& r, bool drain = true) {
    auto out = std::make_shared<Responses>();
    app.runtime->handle_ipc(IpcRequest{r.method, r.origin, r.prefix + r.command, r.body, r.window, r.window},
                            [out](IpcResponse resp) { out->all.push_back(std::move(resp)); });
    if (drain) app.platform->drain();
    return out;
}

// An application whose handler takes "eco" (answers its args) and records
// every call it sees.
struct Recorded {
    // Every name the application handler was offered, including names it declined. An empty list
    // proves the router stopped a call before application code saw it.
    std::vector<std::string> commands;
};
// Registers the opener and process plugins and an application handler. A handler that returns
// false without answering means the name is unknown, which the router reports as "Command X not
// found".
Builder echo_builder(std::shared_ptr<Recorded> seen) {
    Builder b;
    b.opener({}).process();
    b.invoke_handler([seen](Call call) {
        seen->commands.push_back(call.command);
        if (call.command != "eco") return false;
        call.resolve(json{{"args", call.args}, {"window", call.window_label}});
        return true;
    });
    return b;
}

// Every router test that uses this gets two windows, "main" and "tocadiscos". Grants differ
// between them, as the grant test shows, and create_window fails on a repeated label.
FakeApp app_with_windows(std::shared_ptr<Recorded> seen) {
    auto app = fake_app(echo_builder(std::move(seen)));
    for (const char* label : {"main", "tocadiscos"}) {
        framework::WindowConfig w;
        w.label = label;
        EXPECT_TRUE(app.runtime->create_window(w).has_value());
    }
    return app;
}

}  // namespace

TEST(FrameworkRouter, RefusesBeforeAnyEffectUnlessPostFromTheAppOrigin) {
    struct Case {
        const char* name;
        Request request;
    } cases[] = {
        {"GET", {.command = "eco", .method = "GET"}},
        {"no Origin (a no-cors request)", {.command = "eco", .origin = std::nullopt}},
        {"another origin (a frame)", {.command = "eco", .origin = "https://musica.quorvin.example"}},
        {"an origin that only begins like ours", {.command = "eco", .origin = "quorvin://localhost.evil"}},
        {"the null origin", {.command = "eco", .origin = "null"}},
        {"another host of the ipc scheme", {.command = "eco", .prefix = "ipc://elsewhere/"}},
    };
    // A fresh application per case keeps one case's recorded commands out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<Recorded>();
        auto app = app_with_windows(seen);
        auto r = send(app, c.request);
        EXPECT_EQ(r->only().status, 403);
        // Refusals carry no Access-Control-Allow-Origin header, while the 400 errors below do
        // carry it.
        EXPECT_FALSE(r->header("Access-Control-Allow-Origin"));
        EXPECT_TRUE(seen->commands.empty());
    }
}

// "%65" decodes to 'e', so the handler sees the name "eco". The window label in the answer comes
// from the request's window field, here "tocadiscos".
TEST(FrameworkRouter, ApplicationCommandGetsDecodedNameArgsAndCallingWindow) {
    auto seen = std::make_shared<Recorded>();
    auto app = app_with_windows(seen);
    auto r = send(app, {.command = "%65co", .body = R"({"reparar":true})", .window = "tocadiscos"});
    EXPECT_EQ(r->only().status, 200);
    // The allowed-origin header echoes the app origin exactly.
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "quorvin://localhost");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->value(), (json{{"args", {{"reparar", true}}}, {"window", "tocadiscos"}}));

    // An empty body is an empty argument object.
    r = send(app, {.command = "eco", .body = ""});
    EXPECT_EQ(r->value()["args"], json::object());
}

// Lookup happens after percent-decoding and is case-sensitive. "ECO" is unknown, and "eco%20"
// becomes "eco " with a trailing space, hence two spaces in the message. A malformed escape such
// as "%zz" or a truncated "%6" fails before lookup. The body must parse as one JSON object, so an
// array or a cut-off object is refused.
TEST(FrameworkRouter, UnknownNamesAndBadBodiesAreAnsweredWithErrors) {
    auto seen = std::make_shared<Recorded>();
    auto app = app_with_windows(seen);
    struct Case {
        Request request;
        std::string error;
    } cases[] = {
        {{.command = "ECO"}, "Command ECO not found"},
        {{.command = "eco%20"}, "Command eco  not found"},
        {{.command = "plugin%3Aapp%7Cversion"}, "Command plugin:app|version not found"},  // granted, not built
        {{.command = "plugin%3Aupdater%7Ccheck"}, "Command plugin:updater|check not found"},  // no such plugin here
        {{.command = "eco", .body = "[1]"},
         "invalid args for command `eco`: the arguments must be one JSON object"},
        {{.command = "eco", .body = "{"}, "invalid args for command `eco`: the arguments must be one JSON object"},
        {{.command = "ec%zz"}, "invalid command name"},
        {{.command = "ec%6"}, "invalid command name"},
    };
    // One application serves all cases because none of them has an effect. Each answer is a 400
    // whose JSON body is the error string.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.command + " " + c.request.body);
        auto r = send(app, c.request);
        EXPECT_EQ(r->only().status, 400);
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "quorvin://localhost");
        EXPECT_EQ(r->value(), json(c.error));
    }
}

// A framework command the calling window has no grant for gets 400 "not allowed by ACL" and leaves
// that window's recorded calls unchanged. "tocadiscos" may only start dragging among these, while
// "main" may minimize.
TEST(FrameworkRouter, FrameworkCommandsNeedAGrantForTheCallingWindow) {
    auto seen = std::make_shared<Recorded>();
    auto app = app_with_windows(seen);
    struct Case {
        const char* window;
        const char* command;
        int status;
    } cases[] = {
        {"tocadiscos", "plugin:window|minimize", 400},
        {"tocadiscos", "plugin:window|internal_toggle_maximize", 400},
        {"tocadiscos", "plugin:opener|open_url", 400},
        {"tocadiscos", "plugin:window|start_dragging", 200},
        {"main", "plugin:window|minimize", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.command);
        // Counting before each call lets a refused case prove it added nothing. Granted cases do
        // add to the count, so only refusals are checked against it.
        auto before = app.window(c.window)->calls.size();
        // All cases share one body; only open_url reads its url.
        auto r = send(app, {.command = c.command, .body = R"({"url":"https://quorvin.example/"})", .window = c.window});
        EXPECT_EQ(r->only().status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(r->value(), json(std::string("Command ") + c.command + " not allowed by ACL"));
            EXPECT_EQ(app.window(c.window)->calls.size(), before);
        }
    }
    // No open_url was granted in any case, and no plugin command fell through to the application
    // handler.
    EXPECT_TRUE(app.platform->opened.empty());
    EXPECT_TRUE(seen->commands.empty());
}

// The answer-once rule of Call. The first resolve returns true and later resolve or reject calls
// return false and send nothing. A call dropped unanswered still gets a 400. A call moved away can
// be answered later from another thread.
TEST(FrameworkRouter, EveryCallIsAnsweredExactlyOnce) {
    Builder b;
    std::vector<Call> kept;
    // Captures kept by reference so a Call can outlive the handler invocation.
    b.invoke_handler([&](Call call) {
        if (call.command == "dos_veces") {
            EXPECT_TRUE(call.resolve(1));
            EXPECT_FALSE(call.resolve(2));
            EXPECT_FALSE(call.reject("tarde"));
            return true;
        }
        // The Call is destroyed unanswered when the lambda returns; the router then sends the
        // "ended without an answer" error.
        if (call.command == "olvida") return true;  // takes it and drops it
        if (call.command == "tarde") {
            kept.push_back(std::move(call));
            return true;
        }
        // Because an answer was already sent, the false return does not add a "not found" error;
        // the test expects the first answer only.
        call.resolve("too early");  // answers and then says it did not know the name
        return false;
    });
    auto app = fake_app(std::move(b));

    auto twice = send(app, {.command = "dos_veces"});
    EXPECT_EQ(twice->value(), json(1));

    auto dropped = send(app, {.command = "olvida"});
    EXPECT_EQ(dropped->only().status, 400);
    EXPECT_EQ(dropped->value(), json("command olvida ended without an answer"));

    // "otro" matches no branch, so it reaches the answer-then-decline path.
    auto answered_then_refused = send(app, {.command = "otro"});
    EXPECT_EQ(answered_then_refused->value(), json("too early"));

    // Answered from another thread: delivered only when the main thread runs.
    auto late = send(app, {.command = "tarde"});
    // Draining ran the handler, which kept the call without answering, so there is still nothing.
    EXPECT_TRUE(late->all.empty());
    // The Call is moved into the worker. Resolving there posts the answer to the main-thread queue
    // instead of invoking the callback on the worker.
    std::thread worker([call = std::move(kept.front())] { call.resolve(json{{"ok", true}}); });
    kept.clear();
    worker.join();
    // Even after the worker finished, the answer waits until the queue is drained.
    EXPECT_TRUE(late->all.empty());
    app.platform->drain();
    EXPECT_EQ(late->value(), (json{{"ok", true}}));
}

// listen returns an id, and listened_events shows which events a window's page listens to. emit
// only queues a script for each listening window, run when the main thread drains. The script
// calls deliver only if the page has defined the internals object.
TEST(FrameworkRouter, EventsGoToTheWebViewsThatListen) {
    auto seen = std::make_shared<Recorded>();
    auto app = app_with_windows(seen);
    auto main = app.window("main");
    auto player = app.window("tocadiscos");

    // The id is kept to unlisten this exact listener later.
    auto id = send(app, {.command = "plugin:event|listen", .body = R"({"event":"progreso"})"})->value();
    ASSERT_TRUE(id.is_number_unsigned());
    EXPECT_EQ(app.runtime->listened_events("main"), std::set<std::string>{"progreso"});

    // emit takes the payload as JSON text and returns whether it accepted it.
    ASSERT_TRUE(app.handle().emit("progreso", R"({"fase":"descargando","hecho":3})"));
    EXPECT_TRUE(main->scripts.empty());  // only on the main thread
    app.platform->drain();
    ASSERT_EQ(main->scripts.size(), 1u);
    EXPECT_EQ(main->scripts[0],
              R"(window.__QUORVIN_INTERNALS__ && window.__QUORVIN_INTERNALS__.deliver("progreso", {"fase":"descargando","hecho":3});)");
    EXPECT_TRUE(player->scripts.empty());

    // emit_to reaches only the named label, and only if it listens.
    send(app, {.command = "plugin:event|listen", .body = R"({"event":"progreso"})", .window = "tocadiscos"});
    // "tocadiscos" now listens, so emit_to gives it one script and leaves main's count at 1.
    ASSERT_TRUE(app.handle().emit_to("tocadiscos", "progreso", "1"));
    app.platform->drain();
    EXPECT_EQ(main->scripts.size(), 1u);
    EXPECT_EQ(player->scripts.size(), 1u);

    // A page's own emit goes the same way.
    auto r = send(app, {.command = "plugin:event|emit", .body = R"({"event":"progreso","payload":"x"})",
                        .window = "tocadiscos"});
    EXPECT_EQ(r->value(), json(nullptr));
    EXPECT_EQ(main->scripts.size(), 2u);

    // Unlisten needs the event name and the id listen returned. After it, main stays at 2 while
    // the player's count goes to 3.
    auto u = send(app, {.command = "plugin:event|unlisten",
                        .body = json{{"event", "progreso"}, {"eventId", id}}.dump()});
    EXPECT_EQ(u->only().status, 200);
    ASSERT_TRUE(app.handle().emit("progreso", "null"));
    app.platform->drain();
    EXPECT_EQ(main->scripts.size(), 2u);
    EXPECT_EQ(player->scripts.size(), 3u);

    // JSON in ASCII reaches the page as written; any other is written anew
    // in ASCII, so that no character can end the script's expression.
    ASSERT_TRUE(app.handle().emit_to("tocadiscos", "progreso", " [1, {\"a\": \"b\\u2028\"}] "));
    ASSERT_TRUE(app.handle().emit_to("tocadiscos", "progreso", "{\"a\": \"\u00f1\u2028\"}"));
    app.platform->drain();
    ASSERT_EQ(player->scripts.size(), 4u);
    EXPECT_EQ(player->scripts[3], framework::deliver_script_text("progreso", R"( [1, {"a": "b\u2028"}] )") + "\n" +
                                      framework::deliver_script_text("progreso", R"({"a":"\u00f1\u2028"})"));

    // Nothing that is not JSON travels into a page, and names stay plain.
    EXPECT_FALSE(app.handle().emit("progreso", "1); alert(1"));
    EXPECT_FALSE(app.handle().emit("progreso", "[1] 2"));
    EXPECT_FALSE(app.handle().emit("progreso", "\"\u00f1"));
    EXPECT_FALSE(app.handle().emit("pro\"greso", "1"));
    auto bad = send(app, {.command = "plugin:event|listen", .body = R"({"event":"a\"b"})"});
    EXPECT_EQ(bad->only().status, 400);
}

// Events that pile up while the main thread is busy reach each page in one
// script, every one still its own call to deliver, in the order emitted; a
// task posted between two events keeps its place between them.
TEST(FrameworkRouter, EventsEmittedWhileTheMainThreadIsBusyKeepTheirOrderAndPlace) {
    // Main listens to "progreso" and the player to "otro". Forty events come from a thread while
    // the main thread runs nothing.
    auto seen = std::make_shared<Recorded>();
    auto app = app_with_windows(seen);
    auto main = app.window("main");
    auto player = app.window("tocadiscos");
    send(app, {.command = "plugin:event|listen", .body = R"({"event":"progreso"})"});
    send(app, {.command = "plugin:event|listen", .body = R"({"event":"otro"})", .window = "tocadiscos"});
    ASSERT_TRUE(main->scripts.empty());

    std::vector<std::string> expected_main, expected_player;
    std::size_t scripts_when_task_ran = 0;
    // The main thread runs nothing until the emitting thread is done.
    std::thread emitter([&] {
        for (int k = 0; k < 40; ++k) {
            const std::string payload = json{{"n", k}}.dump();
            if (k == 25) {
                // Posted before event 25 is emitted, so the task sits between events 24 and 25 in
                // the queue and splits main's batch in two.
                ASSERT_TRUE(app.handle().post([&] { scripts_when_task_ran = main->scripts.size(); }));
            }
            // True for k 3, 13, 23 and 33; these four go to "otro", the other 36 to "progreso".
            if (k % 10 == 3) {
                ASSERT_TRUE(app.handle().emit("otro", payload));
                expected_player.push_back(framework::deliver_script("otro", json{{"n", k}}));
            } else {
                ASSERT_TRUE(app.handle().emit("progreso", payload));
                expected_main.push_back(framework::deliver_script("progreso", json{{"n", k}}));
            }
            // The player does not listen to "progreso", so none of these forty reach it.
            ASSERT_TRUE(app.handle().emit_to("tocadiscos", "progreso", payload));
        }
    });
    emitter.join();
    app.platform->drain();

    // Joins events with newlines, the same way the runtime combines piled-up events into one
    // script.
    auto join = [](const std::vector<std::string>& scripts, std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) out += (out.empty() ? "" : "\n") + scripts[i];
        return out;
    };
    // Events 0 to 24 before the task, 25 to 39 after it: two scripts.
    const std::size_t before_task = 25 - 3;  // events 3, 13 and 23 went to the player's page
    ASSERT_EQ(main->scripts.size(), 2u);
    // When the task ran, main had received only the first batch.
    EXPECT_EQ(scripts_when_task_ran, 1u);
    EXPECT_EQ(main->scripts[0], join(expected_main, 0, before_task));
    EXPECT_EQ(main->scripts[1], join(expected_main, before_task, expected_main.size()));
    // The player's page listens to "otro" only: what emit_to sent it of
    // "progreso" is not for a listener it has.
    ASSERT_EQ(player->scripts.size(), 2u);
    // Events 3, 13 and 23 came before the task and 33 after it, so the player gets two scripts.
    // Joined, they equal all four in emitted order.
    EXPECT_EQ(player->scripts[0] + "\n" + player->scripts[1], join(expected_player, 0, expected_player.size()));
}

// A long busy spell (a large check emits tens of thousands of events) still
// hands the page scripts of about a mebibyte each: a script is cut once it
// reaches that, so none is longer than it by more than one event. Nothing
// is lost or reordered at the cuts.
TEST(FrameworkRouter, EventsPiledUpWhileTheMainThreadIsBusyComeInScriptsOfBoundedSize) {
    // Six thousand events, each with a 500 to 799 character string (k 299 gives 799), pile up
    // before one drain.
    auto seen = std::make_shared<Recorded>();
    auto app = app_with_windows(seen);
    auto main = app.window("main");
    send(app, {.command = "plugin:event|listen", .body = R"({"event":"progreso"})"});
    ASSERT_TRUE(main->scripts.empty());

    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    std::string all;
    std::size_t longest_event = 0;
    for (int k = 0; k < 6000; ++k) {
        const json payload = {{"n", k}, {"ruta", std::string(500 + k % 300, 'r')}};
        ASSERT_TRUE(app.handle().emit("progreso", payload.dump()));
        const std::string script = framework::deliver_script("progreso", payload);
        longest_event = std::max(longest_event, script.size());
        all += (all.empty() ? "" : "\n") + script;
    }
    // Over 4 MiB in total means the cut at 1 MiB must produce at least four scripts.
    ASSERT_GT(all.size(), 4 * mebibyte);
    app.platform->drain();  // the main thread takes them all at once

    ASSERT_GE(main->scripts.size(), 4u);
    std::string joined;
    for (const auto& s : main->scripts) {
        // A script is cut once it reaches a mebibyte, so it can exceed that by at most the event
        // that crossed the limit.
        EXPECT_LT(s.size(), mebibyte + longest_event + 1);
        joined += (joined.empty() ? "" : "\n") + s;
    }
    // Rejoining with newlines gives back the exact sequence, so cuts fall only between events and
    // nothing is dropped or reordered.
    EXPECT_EQ(joined, all);
}

// A window command names a label that must be the calling window's; any other label gets an error
// and no call on that window.
TEST(FrameworkRouter, WindowCommandsActOnTheCallingWindowOnly) {
    auto seen = std::make_shared<Recorded>();
    auto app = app_with_windows(seen);
    auto r = send(app, {.command = "plugin:window|minimize", .body = R"({"label":"main"})"});
    EXPECT_EQ(r->only().status, 200);
    EXPECT_EQ(app.window("main")->calls, std::vector<std::string>{"minimize"});

    r = send(app, {.command = "plugin:window|internal_toggle_maximize", .body = R"({"label":"tocadiscos"})"});
    EXPECT_EQ(r->value(), json("window tocadiscos is not the calling window"));
    EXPECT_TRUE(app.window("tocadiscos")->calls.empty());

    // The fake window returns this error from its next action, and the router sends its message as
    // the answer.
    app.window("main")->fail = framework::Error{"no pointer press to drag from"};
    r = send(app, {.command = "plugin:window|start_dragging", .body = R"({"label":"main"})"});
    EXPECT_EQ(r->value(), json("no pointer press to drag from"));
    app.window("main")->fail.reset();

    // Close is answered before the window goes (its page goes with it).
    r = send(app, {.command = "plugin:window|close", .body = R"({"label":"main"})"}, false);
    ASSERT_EQ(r->all.size(), 0u);
    app.platform->drain();
    EXPECT_EQ(r->only().status, 200);
    EXPECT_EQ(app.window("main")->calls.back(), "close");
}

TEST(FrameworkRouter, OpenerOpensOnlyAddressesItsScopeAllows) {
    auto seen = std::make_shared<Recorded>();
    auto app = app_with_windows(seen);
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://quorvin.example/noticias", true}, {"http://quorvin.example", true}, {"mailto:a@b.c", true},
        {"tel:+34123", true},  {"/noticias", false}, {"file:///etc/passwd", false},
        {"HTTPS://quorvin.example", false}, {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto before = app.platform->opened.size();
        auto r = send(app, {.command = "plugin:opener|open_url", .body = json{{"url", c.url}}.dump()});
        if (c.opens) {
            EXPECT_EQ(r->only().status, 200);
            ASSERT_EQ(app.platform->opened.size(), before + 1);
            EXPECT_EQ(app.platform->opened.back(), c.url);
        } else {
            EXPECT_EQ(r->value(), json(std::string("not allowed to open url ") + c.url));
            EXPECT_EQ(app.platform->opened.size(), before);
        }
    }
}

TEST(FrameworkRouter, ProcessExitAnswersThenEndsWithTheStatus) {
    auto seen = std::make_shared<Recorded>();
    auto app = app_with_windows(seen);
    // The exit code must be a JSON number; the string "3" is refused and nothing quits.
    auto bad = send(app, {.command = "plugin:process|exit", .body = R"({"code":"3"})"});
    EXPECT_EQ(bad->only().status, 400);
    EXPECT_FALSE(app.platform->quit_status);

    // exit answers null first and then records 3 as the quit status.
    auto r = send(app, {.command = "plugin:process|exit", .body = R"({"code":3})"});
    EXPECT_EQ(r->value(), json(nullptr));
    EXPECT_EQ(app.platform->quit_status, 3);

    // restart increments the fake platform's restart count.
    send(app, {.command = "plugin:process|restart"});
    EXPECT_EQ(app.platform->restarts, 1);
}

// A plugin handler gets the commands of its group, but only after the grant check. "tocadiscos"
// has no grant for the check, so it gets 400 and the handler sees only the call from main.
TEST(FrameworkRouter, PluginsTakeTheirGroupAfterTheGrantCheck) {
    Builder b;
    std::vector<std::string> seen;
    b.plugin("updater", [&](Call call) {
        seen.push_back(call.command + "@" + call.window_label);
        call.resolve("sin novedades");
        return true;
    });
    auto app = fake_app(std::move(b));
    for (const char* label : {"main", "tocadiscos"}) {
        framework::WindowConfig w;
        w.label = label;
        ASSERT_TRUE(app.runtime->create_window(w));
    }
    EXPECT_EQ(send(app, {.command = "plugin:updater|check"})->value(), json("sin novedades"));
    EXPECT_EQ(send(app, {.command = "plugin:updater|check", .window = "tocadiscos"})->only().status, 400);
    EXPECT_EQ(seen, std::vector<std::string>{"plugin:updater|check@main"});
}

TEST(FrameworkRouter, TheSelfUpdateServiceIsConfiguredFromTheContext) {
    // A transport whose server has nothing new (204), a runtime that runs at once.
    struct NothingNew : framework::updater::Transport {
        std::vector<std::string> asked;
        // Records each URL asked for, reports a 204 head, and returns success.
        std::expected<void, std::string> get(const std::string& url, const framework::updater::Receiver& r) override {
            asked.push_back(url);
            r.on_head({204, std::nullopt});
            return {};
        }
    };
    auto transport = std::make_shared<NothingNew>();
    auto make = [&] {
        Builder b;
        framework::updater::Settings base;
        base.transport = transport;
        // Runs the job at once on the calling thread, so the check finishes inside send and its
        // answer is there after the drain.
        base.run_async = [](std::function<void()> job) { job(); };
        framework::updater::register_plugin(b, base);
        return b;
    };
    auto context = framework_test::small_context();
    context.package.version = {0, 3, 1};
    context.config.plugins["updater"] = {
        {"endpoints", {"https://descargas.quorvin.example/descargas/launcher/latest.json"}},
        {"pubkey",
         "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzIyMTRERkI1QUY5RUU4RQpSV1NPN3ZsYSswMGh3dU1xTm9DTzBtN1l4"
         "d3RHRGtVaUxBb3J6dWtNbU9yRURIemdoVHRsVU8wdgo="},
        {"windows", {{"installMode", "passive"}}}};
    // The updater reads its endpoints, key and options from the context's plugin settings when the
    // application is built.
    auto app = fake_app(make(), context);
    for (const char* label : {"main", "tocadiscos"}) {
        framework::WindowConfig w;
        w.label = label;
        ASSERT_TRUE(app.runtime->create_window(w));
    }
    EXPECT_EQ(send(app, {.command = "plugin:updater|check"})->value(), json(nullptr));
    // The check asked the configured endpoint exactly once.
    EXPECT_EQ(transport->asked, std::vector<std::string>{"https://descargas.quorvin.example/descargas/launcher/latest.json"});
    EXPECT_EQ(send(app, {.command = "plugin:updater|check", .window = "tocadiscos"})->value(),
              json("Command plugin:updater|check not allowed by ACL"));
    // The refused call from "tocadiscos" made no request.
    EXPECT_EQ(transport->asked.size(), 1u);

    // Without its settings the application does not build.
    context.config.plugins.erase("updater");
    // Without an "updater" entry in the plugin settings, building throws std::runtime_error.
    EXPECT_THROW(fake_app(make(), context), std::runtime_error);
}

// An event first reaches the window's own handler, then the builder's listener. The listener here
// exits with 0 only when "main" is destroyed. A destroyed window is removed from the runtime.
TEST(FrameworkRuntime, WindowEventsReachTheWindowThenTheListeners) {
    Builder b;
    std::vector<std::string> log;
    b.on_window_event([&](const framework::AppHandle& app, std::string_view label, const framework::WindowEvent& e) {
        log.push_back("listener " + std::string(label) + " " + std::to_string(static_cast<int>(e.kind)));
        if (e.kind == framework::WindowEvent::Kind::destroyed && label == "main") app.exit(0);
    });
    auto app = fake_app(std::move(b));
    framework::WindowConfig w;
    w.label = "tocadiscos";
    auto player = app.runtime->create_window(w);
    ASSERT_TRUE(player);
    (*player)->on_event([&](framework::Window& win, const framework::WindowEvent& e) {
        log.push_back("own " + win.label() + " " + std::to_string(e.position.x));
    });
    // A second window with the same label fails.
    EXPECT_FALSE(app.runtime->create_window(w)) << "labels are unique";

    // A move to x 1308, which the window's own handler logs.
    framework::WindowEvent moved{framework::WindowEvent::Kind::moved, {1308, 398}, {}, 1.5};
    app.runtime->handle_window_event(**player, moved);
    // Order shown: own handler first, then the listener. The moved kind converts to the integer 2.
    EXPECT_EQ(log, (std::vector<std::string>{"own tocadiscos 1308", "listener tocadiscos 2"}));

    std::static_pointer_cast<framework_test::FakeWindow>(*player)->kill();
    app.runtime->handle_window_event(**player, {framework::WindowEvent::Kind::destroyed, {}, {}, 1});
    // After its destroyed event the label no longer resolves to a window.
    EXPECT_EQ(app.runtime->window("tocadiscos"), nullptr);
    EXPECT_FALSE(app.platform->quit_status);  // only `main` ends the application

    w.label = "main";
    auto main = app.runtime->create_window(w);
    app.runtime->handle_window_event(**main, {framework::WindowEvent::Kind::destroyed, {}, {}, 1});
    // Destroying "main" makes the listener call exit(0), recorded as quit status 0.
    EXPECT_EQ(app.platform->quit_status, 0);
}

// By the time the setup hook runs, the configured windows already exist, so it finds "main".
// manage registers one state per type: a second registration of the same type returns false. state
// returns the managed instance, or null for a type never managed.
TEST(FrameworkRuntime, RunCreatesTheConfiguredWindowsBeforeTheSetupHook) {
    Builder b;
    bool main_existed = false;
    b.setup([&](const framework::AppHandle& app) {
        main_existed = app.get_window("main") != nullptr;
        return std::expected<void, framework::Error>{};
    });
    struct Estado {
        int n = 7;
    };
    EXPECT_TRUE(b.manage<Estado>());
    EXPECT_FALSE(b.manage<Estado>());
    auto app = fake_app(std::move(b));
    ASSERT_TRUE(app.runtime->ready());
    EXPECT_TRUE(main_existed);
    ASSERT_NE(app.handle().state<Estado>(), nullptr);
    // The managed value is default-constructed, so n keeps its initializer 7.
    EXPECT_EQ(app.handle().state<Estado>()->n, 7);
    EXPECT_EQ(app.handle().state<int>(), nullptr);
}
