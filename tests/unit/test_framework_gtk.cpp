// The GTK backend with a real web view: needs a display (skipped without
// DISPLAY). One page of our own is served from an asset table made here; it
// calls commands over the ipc scheme and hears an event, and reports back.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>
#include <glib.h>
#include <gtk/gtk.h>

#include "framework/gtk_platform.hpp"
#include "framework_fixture.hpp"
#include "manifest/road_bounds.hpp"
#include "test_support/temp_dir.hpp"

using nlohmann::json;

namespace {

std::vector<unsigned char> brotli(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    bool ok = BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    EXPECT_TRUE(ok);
    out.resize(size);
    return out;
}

constexpr std::string_view page = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/app.js"></script></head><body>prueba</body></html>)";

// Reports what it saw through the "fin" command.
constexpr std::string_view script = R"js(
const I = window.__QUORVIN_INTERNALS__;
async function call(command, args) {
  const r = await fetch('ipc://localhost/' + encodeURIComponent(command), {
    method: 'POST', headers: { 'Content-Type': 'text/plain;charset=UTF-8' }, body: JSON.stringify(args) });
  return { status: r.status, body: await r.json() };
}
async function refused(init) {
  try { await fetch('ipc://localhost/eco', init); return false; } catch (e) { return true; }
}
let stage = 'start';
(async () => {
  const report = { internals: I ? { label: I.label, webview: I.webview } : null };
  stage = 'report.eco'; report.eco = await call('eco', { reparar: true });
  stage = 'report.unknown'; report.unknown = await call('jugar ', {});
  stage = 'report.acl'; report.acl = await call('plugin:window|set_size', {});
  stage = 'report.get_refused'; report.get_refused = await refused({ method: 'GET' });
  stage = 'report.missing_asset'; report.missing_asset = (await fetch('/no-existe.js')).status;
  report.csp = (await fetch('/index.html')).headers.get('content-security-policy');
  stage = 'const id'; const id = (await call('plugin:event|listen', { event: 'progreso' })).body;
  const heard = new Promise((resolve) => {
    I.listeners.set('progreso', new Map([[id, (e) => resolve(e)]]));
  });
  stage = 'await call(emite'; await call('emite', {});
  report.event = await heard;
  await call('fin', report);
})().catch((e) => call('fin', { error: stage + ': ' + String(e) }));
)js";

// scripts/test runs the unit tests under an X server of its own and says so
// (QUORVIN_DISPLAY_REQUIRED=1): there a missing display is a broken stage,
// not a skip.
bool display_required() {
    const char* required = std::getenv("QUORVIN_DISPLAY_REQUIRED");
    return required && std::string_view(required) == "1";
}

// The page of our own with `module` as its script, compressed once and kept
// for the life of the test program (the asset table points into it).
struct PageAssets {
    explicit PageAssets(std::string_view module) : page_br(brotli(page)), script_br(brotli(module)) {
        table[0] = {"/app.js", {script_br.data(), script_br.size()}};
        table[1] = {"/index.html", {page_br.data(), page_br.size()}};
    }
    std::vector<unsigned char> page_br, script_br;
    framework::assets::Asset table[2];
};

// A context whose one window shows that page, the web engine's data in `dir`.
framework::Context page_context(const test_support::TempDir& dir, const char* identifier, const PageAssets& assets) {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    auto context = framework_test::small_context();
    context.config.identifier = identifier;
    context.config.security.csp = "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost";
    context.assets.assets = assets.table;
    return context;
}

// What a page reported through "fin", with the application it ran in.
struct PageRun {
    int status = -1;  // 0 once the page reported
    json report;
    std::shared_ptr<framework::RunningApp> runtime;
};

// Runs the application of `context` until its page calls "fin" (`seconds`
// at most: a page that never reports must not hang the test); `handle` answers
// the page's other commands, on the main thread.
PageRun run_until_reported(framework::Context context, std::function<bool(framework::Call&)> handle,
                           unsigned seconds = 60) {
    PageRun run;
    framework::Builder builder;
    // The launcher's bound on a page's call, as the launcher sets it.
    builder.call_body_limit(quorvin_lib::road::call_body_bytes);
    builder.invoke_handler([&run, handle = std::move(handle)](framework::Call call) {
        if (call.command != "fin") return handle(call);
        run.report = call.args;
        call.resolve(nullptr);
        call.app.exit(0);
        return true;
    });
    auto app = std::move(builder).build(std::move(context), framework::make_gtk_platform());
    if (!app) {
        ADD_FAILURE() << app.error().message;
        return run;
    }
    run.runtime = app->runtime();
    g_timeout_add_seconds(
        seconds, +[](gpointer rt) {
            static_cast<framework::RunningApp*>(rt)->exit(1);
            return G_SOURCE_REMOVE;
        },
        run.runtime.get());
    run.status = run.runtime->platform().run_loop([&] { ASSERT_TRUE(run.runtime->ready()); });
    return run;
}

}  // namespace

TEST(FrameworkGtk, PageCallsCommandsAndHearsEventsInARealWebView) {
    if (!std::getenv("DISPLAY")) {
        ASSERT_FALSE(display_required()) << "no display, and the run requires one";
        GTEST_SKIP() << "no display";
    }
    test_support::TempDir dir;
    static const PageAssets assets(script);
    auto context = page_context(dir, "test.quorvin.gtk", assets);
    context.config.windows[0].width = 640;
    context.config.windows[0].height = 480;
    context.config.windows[0].decorations = false;
    context.config.windows[0].background_color = framework::Rgba{14, 18, 22, 255};

    auto run = run_until_reported(std::move(context), [](framework::Call& call) {
        if (call.command == "eco") return call.resolve(call.args), true;
        if (call.command == "emite") {
            EXPECT_TRUE(call.app.emit("progreso", R"({"fase":"descargando"})"));
            return call.resolve(nullptr), true;
        }
        return false;
    });
    ASSERT_EQ(run.status, 0) << "the page did not report in time";
    const json& report = run.report;
    auto runtime = run.runtime;

    EXPECT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["internals"], (json{{"label", "main"}, {"webview", "main"}}));
    EXPECT_EQ(report["eco"], (json{{"status", 200}, {"body", {{"reparar", true}}}}));
    EXPECT_EQ(report["unknown"], (json{{"status", 400}, {"body", "Command jugar  not found"}}));
    EXPECT_EQ(report["acl"], (json{{"status", 400}, {"body", "Command plugin:window|set_size not allowed by ACL"}}));
    EXPECT_EQ(report["get_refused"], true);
    EXPECT_EQ(report["missing_asset"], 404);
    ASSERT_TRUE(report["csp"].is_string());
    EXPECT_EQ(report["csp"].get<std::string>().rfind("default-src 'self'; connect-src 'self' ipc:", 0), 0u);
    EXPECT_NE(report["csp"].get<std::string>().find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(report["event"]["event"], "progreso");
    EXPECT_EQ(report["event"]["payload"], (json{{"fase", "descargando"}}));

    auto main = runtime->window("main");
    ASSERT_NE(main, nullptr);
    auto size = main->inner_size();
    ASSERT_TRUE(size);
    auto scale = main->scale_factor().value_or(1);
    EXPECT_EQ(size->width, static_cast<std::uint32_t>(640 * scale));
    EXPECT_EQ(size->height, static_cast<std::uint32_t>(480 * scale));
    auto monitors = main->available_monitors();
    ASSERT_TRUE(monitors);
    ASSERT_FALSE(monitors->empty());
    EXPECT_GT(monitors->front().work_area.size.width, 0u);
    ASSERT_TRUE(main->destroy());
    EXPECT_EQ(runtime->window("main"), nullptr);
}

// What the hand-over asks of `main` (leave the minimised state, take the
// focus) never shows a window that is hidden.
TEST(FrameworkGtk, BringingAHiddenWindowBackLeavesItHidden) {
    if (!std::getenv("DISPLAY")) {
        ASSERT_FALSE(display_required()) << "no display, and the run requires one";
        GTEST_SKIP() << "no display";
    }
    test_support::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    auto context = framework_test::small_context();
    context.config.identifier = "test.quorvin.gtk.hidden";
    context.config.windows[0].title = "escondida";
    context.config.windows[0].visible = false;

    framework::Builder builder;
    auto app = std::move(builder).build(std::move(context), framework::make_gtk_platform());
    ASSERT_TRUE(app) << app.error().message;
    auto runtime = app->runtime();

    std::string unminimized, focused;
    int status = runtime->platform().run_loop([&] {
        ASSERT_TRUE(runtime->ready());
        auto main = runtime->window("main");
        ASSERT_NE(main, nullptr);
        auto u = main->unminimize();
        auto f = main->set_focus();
        unminimized = u ? "ok" : u.error().message;
        focused = f ? "ok" : f.error().message;
        // Long enough for a map to reach the X server and come back.
        g_timeout_add(
            500, +[](gpointer rt) {
                static_cast<framework::RunningApp*>(rt)->exit(0);
                return G_SOURCE_REMOVE;
            },
            runtime.get());
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(unminimized, "window main is hidden");
    EXPECT_EQ(focused, "window main is hidden");

    int found = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (g_strcmp0(gtk_window_get_title(w), "escondida") != 0) continue;
        ++found;
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w)));
        EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(w)));
    }
    g_list_free(toplevels);
    EXPECT_EQ(found, 1);
    auto main = runtime->window("main");
    if (main && main->alive()) (void)main->destroy();
}

namespace {

constexpr int BURST = 300;  // as the page's script counts them

// Two listeners of "progreso": the first throws at event 5. Reports what
// each heard once the second has heard every event of the burst.
constexpr std::string_view burst_script = R"js(
const I = window.__QUORVIN_INTERNALS__;
async function call(command, args) {
  const r = await fetch('ipc://localhost/' + encodeURIComponent(command), {
    method: 'POST', headers: { 'Content-Type': 'text/plain;charset=UTF-8' }, body: JSON.stringify(args) });
  return r.json();
}
(async () => {
  const first = await call('plugin:event|listen', { event: 'progreso' });
  const second = await call('plugin:event|listen', { event: 'progreso' });
  const heard = [], heardToo = [], shapes = new Set();
  let done;
  const all = new Promise((resolve) => { done = resolve; });
  I.listeners.set('progreso', new Map([
    [first, (e) => { if (e.payload.n === 5) throw new Error('a listener that fails'); heard.push(e.payload.n); }],
    [second, (e) => {
      shapes.add(e.event + ' ' + e.id + ' ' + Object.keys(e.payload).join());
      heardToo.push(e.payload.n);
      if (heardToo.length === 300) done();
    }],
  ]));
  await call('rafaga', {});
  await all;
  await call('fin', { heard, heardToo, shapes: [...shapes], second });
})().catch((e) => call('fin', { error: String(e) }));
)js";

}  // namespace

// Events emitted while the main thread is busy reach a real page all the
// same: every one, once, in order, each a call of its own to every listener,
// and a listener that throws on one loses none of the others.
TEST(FrameworkGtk, EventsEmittedWhileTheMainThreadIsBusyEachReachTheirListeners) {
    if (!std::getenv("DISPLAY")) {
        ASSERT_FALSE(display_required()) << "no display, and the run requires one";
        GTEST_SKIP() << "no display";
    }
    test_support::TempDir dir;
    static const PageAssets assets(burst_script);
    auto context = page_context(dir, "test.quorvin.gtk.burst", assets);

    auto run = run_until_reported(std::move(context), [](framework::Call& call) {
        if (call.command != "rafaga") return false;
        // On the main thread: it runs nothing else until the burst is out.
        std::thread burst([app = call.app] {
            for (int n = 0; n < BURST; ++n) EXPECT_TRUE(app.emit("progreso", json{{"n", n}}.dump()));
        });
        burst.join();
        return call.resolve(nullptr), true;
    });
    ASSERT_EQ(run.status, 0) << "the page did not hear the whole burst in time";
    const json& report = run.report;
    auto runtime = run.runtime;

    ASSERT_FALSE(report.contains("error")) << report.dump();
    std::vector<int> all(BURST), but_five;
    for (int n = 0; n < BURST; ++n) {
        all[static_cast<std::size_t>(n)] = n;
        if (n != 5) but_five.push_back(n);
    }
    EXPECT_EQ(report["heardToo"], json(all));
    EXPECT_EQ(report["heard"], json(but_five));
    EXPECT_EQ(report["shapes"], json::array({"progreso " + report["second"].dump() + " n"}));
    auto main = runtime->window("main");
    if (main && main->alive()) (void)main->destroy();
}

// The page's call that carries a plan back is far longer than a page's usual
// arguments: one of 80 MiB goes through the real web view and arrives whole.
TEST(FrameworkGtk, ACallBodyOfEightyMebibytesArrivesWhole) {
    if (!std::getenv("DISPLAY")) {
        ASSERT_FALSE(display_required()) << "no display, and the run requires one";
        GTEST_SKIP() << "no display";
    }
    constexpr std::size_t length = std::size_t{80} << 20;
    static_assert(length + 32 <= quorvin_lib::road::call_body_bytes);
    // A text that shows a piece lost, doubled or moved: every 4 KiB block
    // differs from its neighbours, and the end is marked.
    constexpr std::string_view big_script = R"js(
const block = (k) => { let s = ''; for (let i = 0; i < 4096; i++) s += String.fromCharCode(97 + ((i * 7 + k) % 26)); return s; };
const blocks = Array.from({ length: 26 }, (_, k) => block(k));
const parts = [];
for (let k = 0; k < LENGTH / 4096 - 1; k++) parts.push(blocks[k % 26]);
parts.push(blocks[(LENGTH / 4096 - 1) % 26].slice(0, 4093) + 'fin');
const texto = parts.join('');
const call = (command, args) => fetch('ipc://localhost/' + command, {
  method: 'POST', headers: { 'Content-Type': 'text/plain;charset=UTF-8' }, body: JSON.stringify(args) });
(async () => {
  const r = await call('grande', { texto });
  await call('fin', { status: r.status, body: await r.json() });
})().catch((e) => call('fin', { error: String(e) }));
)js";
    std::string expected;
    expected.reserve(length);
    for (std::size_t k = 0; k < length / 4096; ++k) {
        for (std::size_t i = 0; i < 4096; ++i) expected += static_cast<char>('a' + (i * 7 + k % 26) % 26);
    }
    expected.replace(length - 3, 3, "fin");

    test_support::TempDir dir;
    std::string with_length(big_script);
    for (std::size_t at; (at = with_length.find("LENGTH")) != std::string::npos;) {
        with_length.replace(at, 6, std::to_string(length));
    }
    static const PageAssets assets(with_length);

    bool whole = false;
    auto run = run_until_reported(
        page_context(dir, "test.quorvin.gtk.grande", assets),
        [&](framework::Call& call) {
            if (call.command != "grande") return false;
            auto texto = call.arg<std::string>("texto");
            whole = texto && *texto == expected;
            call.resolve(texto ? json(texto->size()) : json(texto.error().message));
            return true;
        },
        // Building, sending and reading 80 MiB is bound by the CPU: about 14 s
        // on a quiet machine, over 120 s at six times the cores' load. This
        // wait, and the case's own ctest limit above it (tests/unit/CMakeLists.txt),
        // leave room for far more.
        600);
    ASSERT_EQ(run.status, 0) << "the page did not report in time";
    EXPECT_EQ(run.report, (json{{"status", 200}, {"body", length}})) << run.report.dump().substr(0, 300);
    EXPECT_TRUE(whole) << "the text arrived changed";
    auto main = run.runtime->window("main");
    if (main && main->alive()) (void)main->destroy();
}
