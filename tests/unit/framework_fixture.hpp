/*
 * Lets the framework's runtime run in unit tests without a display. FakePlatform hands out
 * FakeWindows that record each request, script and requested size, and it queues main-thread tasks
 * under a mutex until the test runs them with drain, which run_loop also calls after ready.
 * small_acl and small_context build a minimal configuration and permission table. fake_app builds
 * a runtime from a Builder on a fresh FakePlatform and keeps a raw pointer to that platform after
 * handing it to build, so the test can still inspect and drive it.
 */
#pragma once
// A backend without a display for the framework's core: windows that record
// what was asked of them, a main-thread queue the test drains by hand, and
// a small permission table.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/platform.hpp"

namespace framework_test {

// Every request goes through note: with fail set it returns that error and records nothing,
// otherwise calls gains the request's name in order.
class FakeWindow : public framework::Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    bool alive() const override { return alive_; }

    std::expected<void, framework::Error> minimize() override { return note("minimize"); }
    std::expected<void, framework::Error> unminimize() override { return note("unminimize"); }
    std::expected<void, framework::Error> set_focus() override { return note("set_focus"); }
    std::expected<void, framework::Error> toggle_maximize() override { return note("toggle_maximize"); }
    std::expected<void, framework::Error> close() override { return note("close"); }
    std::expected<void, framework::Error> destroy() override {
        auto r = note("destroy");
        // A failed request, or a window already dead, returns before the event, so a second
        // destroy, or one after kill, sends no further destroyed event.
        if (!r || !alive_) return r;
        alive_ = false;
        // As a real backend does: the runtime hears of it at once.
        if (runtime) runtime->handle_window_event(*this, {framework::WindowEvent::Kind::destroyed, {}, {}, 1});
        return r;
    }
    std::expected<void, framework::Error> start_dragging() override { return note("start_dragging"); }
    // Unlike position and size, the scale answer doesn't look at fail.
    std::expected<double, framework::Error> scale_factor() const override { return scale; }
    std::expected<framework::PhysicalPosition, framework::Error> outer_position() const override {
        if (fail) return std::unexpected(*fail);
        return position;
    }
    std::expected<framework::PhysicalSize, framework::Error> inner_size() const override {
        if (fail) return std::unexpected(*fail);
        return size;
    }
    std::expected<void, framework::Error> set_position(framework::PhysicalPosition p) override {
        // The position is stored before note runs, so it changes even when the request then
        // reports fail's error.
        position = p;
        return note("set_position");
    }
    std::expected<void, framework::Error> set_size(framework::LogicalSize s) override {
        sizes.push_back(s);
        return note("set_size");
    }
    std::expected<std::optional<framework::Monitor>, framework::Error> current_monitor() const override {
        return current;
    }
    std::expected<std::optional<framework::Monitor>, framework::Error> primary_monitor() const override {
        return primary;
    }
    std::expected<std::vector<framework::Monitor>, framework::Error> available_monitors() const override {
        return monitors;
    }
    void evaluate_script(std::string script) override { scripts.push_back(std::move(script)); }

    // Marks the window dead without recording a call or telling the runtime.
    void kill() { alive_ = false; }

    std::vector<std::string> calls;
    std::vector<std::string> scripts;
    framework::PhysicalPosition position;
    framework::PhysicalSize size{800, 600};
    framework::RunningApp* runtime = nullptr;  // told of destroy(), when set
    double scale = 1.0;
    std::vector<framework::LogicalSize> sizes;  // every set_size asked for
    // What the monitor queries answer: none by default.
    std::expected<std::optional<framework::Monitor>, framework::Error> current = std::optional<framework::Monitor>{};
    std::expected<std::optional<framework::Monitor>, framework::Error> primary = std::optional<framework::Monitor>{};
    std::expected<std::vector<framework::Monitor>, framework::Error> monitors = std::vector<framework::Monitor>{};
    std::optional<framework::Error> fail;  // every request fails with this when set

private:
    // Because this returns before recording, calls lists only requests that succeeded.
    std::expected<void, framework::Error> note(const char* what) {
        if (fail) return std::unexpected(*fail);
        calls.emplace_back(what);
        return {};
    }
    std::string label_;
    bool alive_ = true;
};

class FakePlatform : public framework::Platform {
public:
    std::expected<void, framework::Error> init(framework::RunningApp& rt) override {
        runtime = &rt;
        return {};
    }
    // Once closed is set, post refuses, and the false return tells the caller the task will never
    // run.
    bool post(std::function<void()> task) override {
        std::lock_guard lock(mutex);
        if (closed) return false;
        tasks.push_back(std::move(task));
        return true;
    }
    // Runs synchronously: ready, then every queued task including ones queued meanwhile, then the
    // status given to quit, or 0 when quit was never called.
    int run_loop(std::function<void()> ready) override {
        ready();
        drain();
        return quit_status.value_or(0);
    }
    // Only records the status; a drain in progress keeps running the queued tasks.
    void quit(int status) override { quit_status = status; }
    std::expected<std::shared_ptr<framework::Window>, framework::Error> create_window(
        const framework::WindowConfig& config) override {
        // With fail_create set, no window is made and neither created nor configs grows.
        if (fail_create) return std::unexpected(*fail_create);
        auto w = std::make_shared<FakeWindow>(config.label);
        // The window gets the runtime captured in init, so its destroy reports back; it stays null
        // if init never ran.
        w->runtime = runtime;
        // prepare runs before the window is stored or returned, so a test can set fail, scale or
        // monitors before the runtime sees it.
        if (prepare) prepare(*w);
        created.push_back(w);
        configs.push_back(config);
        return w;
    }
    std::expected<void, framework::Error> open_external(const std::string& url) override {
        opened.push_back(url);
        return {};
    }
    std::expected<void, framework::Error> restart() override {
        ++restarts;
        return {};
    }

    // Runs queued main-thread tasks (and those they queue) until none is left.
    void drain() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex);
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // The lock was released above, so a task may call post without deadlocking on this
            // mutex.
            task();
        }
    }

    framework::RunningApp* runtime = nullptr;
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    // Set by a test to make post refuse new tasks.
    bool closed = false;
    std::optional<int> quit_status;
    std::vector<std::shared_ptr<FakeWindow>> created;
    std::vector<framework::WindowConfig> configs;  // as each window was asked for
    std::optional<framework::Error> fail_create;   // create_window fails with this when set
    std::function<void(FakeWindow&)> prepare;      // runs on each new window before it is handed out
    std::vector<std::string> opened;
    // Counts restart calls; restart does nothing else.
    int restarts = 0;
};

// Grants like the launcher's, small: `main` holds the event, window,
// opener and process commands; `tocadiscos` only listen and start_dragging.
inline framework::acl::Data small_acl() {
    using framework::acl::GrantEntry;
    using framework::acl::OriginKind;
    framework::acl::Data data;
    // Each window gets its own local-origin entry with its label as the only pattern, so a command
    // granted to two windows holds two entries.
    auto grant = [&](const std::string& command, std::vector<std::string> windows) {
        for (auto& w : windows) data.allowed[command].push_back(GrantEntry{OriginKind::local, "", {w}, {}, {}});
    };
    for (const char* c : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"}) {
        grant(c, {"main", "tocadiscos"});
    }
    grant("plugin:window|start_dragging", {"main", "tocadiscos"});
    for (const char* c : {"plugin:window|minimize", "plugin:window|close", "plugin:window|internal_toggle_maximize",
                          "plugin:opener|open_url", "plugin:process|exit", "plugin:process|restart",
                          "plugin:app|version", "plugin:updater|check"}) {
        grant(c, {"main"});
    }
    framework::acl::Scope opener;
    // Each allow entry is an object whose "url" is a glob; these four let only mail, phone and web
    // addresses through, and nothing is denied.
    for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back({{"url", u}});
    data.global_scopes["opener"] = opener;
    return data;
}

inline framework::Context small_context() {
    framework::Config config;
    config.product_name = "Test";
    config.identifier = "test.quorvin.framework";
    config.windows.push_back(framework::WindowConfig{});  // "main"
    // The authority comes from small_acl; the other members are left empty or unset.
    return framework::Context{config, {}, std::nullopt, {}, framework::acl::Authority(small_acl()), {}};
}

// A runtime on the fake backend with `builder`'s parts.
struct FakeApp {
    FakePlatform* platform = nullptr;
    std::shared_ptr<framework::RunningApp> runtime;

    framework::AppHandle handle() const { return runtime->handle(); }
    std::shared_ptr<FakeWindow> window(const std::string& label) const {
        // The cast relies on every window of this runtime coming from FakePlatform::create_window.
        return std::static_pointer_cast<FakeWindow>(runtime->window(label));
    }
};

inline FakeApp fake_app(framework::Builder builder, framework::Context context = small_context()) {
    auto platform = std::make_unique<FakePlatform>();
    // Taken before the unique_ptr moves into build; after that, this raw pointer is the test's
    // only way to reach the platform.
    auto* raw = platform.get();
    auto app = std::move(builder).build(std::move(context), std::move(platform));
    // A failed build throws with the framework's message, so the test stops at setup instead of
    // going on without a runtime.
    if (!app) throw std::runtime_error(app.error().message);
    return FakeApp{raw, app->runtime()};
}

}  // namespace framework_test
