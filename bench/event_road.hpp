#pragma once
// The road of the launcher's events to the main page, without a display:
// the launcher's own application (its generated context, permissions
// included) on a main thread of its own, its windows made and the main
// page's listener for "progreso" registered as the page registers it. An
// event emitted through its handle is parsed, posted to that main thread,
// matched with the listener and turned into the page script handed to the
// web view; only the web engine's own run of the script is left out.
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "lib/context.hpp"
#include "../tests/unit/framework_fixture.hpp"
#include "lib/embedded_assets.hpp"
#include "framework/app.hpp"
#include "framework/platform.hpp"

namespace bench_road {

// The unit tests' backend without a display (its windows keep the scripts
// the framework hands them, where the web engine would run them), with a
// main thread of its own that runs posted tasks in order as they come, as
// the GLib loop does in the launcher; 8 MiB of stack, like the launcher's
// context thread, since the generated context is built on it.
class MainLoop : public framework_test::FakePlatform {
public:
    MainLoop() {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 8u << 20);
        auto body = +[](void* self) -> void* {
            static_cast<MainLoop*>(self)->serve();
            return nullptr;
        };
        if (pthread_create(&thread_, &attr, body, this) != 0) std::abort();
        pthread_attr_destroy(&attr);
    }
    ~MainLoop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (!pthread_equal(pthread_self(), thread_)) pthread_join(thread_, nullptr);
        else pthread_detach(thread_);
    }
    bool post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
        return true;
    }
    // Runs `job` on the main thread and waits for it.
    template <class F>
    auto run(F job) {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto done = task.get_future();
        post([&task] { task(); });
        return done.get();
    }

    std::shared_ptr<framework_test::FakeWindow> main_window() {
        return run([this] { return created.empty() ? nullptr : created.front(); });
    }
    std::size_t scripts() {
        return run([this] { return created.empty() ? std::size_t{0} : created.front()->scripts.size(); });
    }
    // The events in the scripts handed to the main page so far: each is a
    // call of its own to the page's deliver.
    std::size_t events() {
        return run([this] {
            std::size_t n = 0;
            if (created.empty()) return n;
            constexpr std::string_view call = "__QUORVIN_INTERNALS__.deliver(";
            for (const auto& s : created.front()->scripts) {
                for (auto at = s.find(call); at != std::string::npos; at = s.find(call, at + call.size())) ++n;
            }
            return n;
        });
    }
    // Drops the scripts kept so far (their memory, on a long run).
    void forget_scripts() {
        run([this] {
            if (!created.empty()) created.front()->scripts.clear();
            return 0;
        });
    }

private:
    void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    pthread_t thread_{};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
};

// The launcher's own application (its generated context, permissions
// included) on that main thread, with its windows made and the main page's
// listener for "progreso" registered the way the page registers it: a call
// to the ipc scheme from the app origin.
struct EventRoad {
    MainLoop* loop = nullptr;
    std::shared_ptr<framework::RunningApp> runtime;
};

inline EventRoad event_road() {
    auto owned = std::make_unique<MainLoop>();
    MainLoop* loop = owned.get();
    auto answered = std::make_shared<std::promise<framework::IpcResponse>>();
    auto answer = answered->get_future();
    auto runtime = loop->run([&owned, answered]() -> std::shared_ptr<framework::RunningApp> {
        framework::Builder builder;
        builder.opener({.page_script = true}).process();
        auto app = std::move(builder).build(quorvin_lib::run_context::inner(quorvin_lib::embedded_assets()),
                                            std::move(owned));
        if (!app) {
            fmt::print(stderr, "cannot build the application: {}\n", app.error().message);
            return nullptr;
        }
        if (auto ready = app->runtime()->ready(); !ready) {
            fmt::print(stderr, "the application's windows: {}\n", ready.error().message);
            return nullptr;
        }
        // Answered later, on this thread, like every page call.
        app->runtime()->handle_ipc(
            framework::IpcRequest{"POST", "quorvin://localhost", "ipc://localhost/plugin:event|listen",
                                  R"({"event":"progreso"})", "main", "main"},
            [answered](framework::IpcResponse r) { answered->set_value(std::move(r)); });
        return app->runtime();
    });
    if (!runtime) std::exit(1);
    const framework::IpcResponse listen = answer.get();
    if (listen.status != 200 || !loop->main_window() || runtime->listened_events("main").count("progreso") == 0) {
        fmt::print(stderr, "the main page's listener was not registered: {} {}\n", listen.status, listen.body);
        std::exit(1);
    }
    return {loop, runtime};
}

}  // namespace bench_road
