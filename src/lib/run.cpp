// Start-up, the hand-over from a second start, and shutdown.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "base/logging.hpp"
#include "framework/app.hpp"
#include "framework/updater.hpp"
#include "lib/context.hpp"
#include "lib/embedded_assets.hpp"
#include "lib/lib.hpp"
#include "lib/self_update.hpp"
#include "manifest/road_bounds.hpp"
#include "tocadiscos/estado.hpp"
#include "tocadiscos/vigia.hpp"

namespace quorvin_lib {

namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;

[[noreturn]] void fail(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

struct ContextJob {
    framework::assets::Table assets;
    std::optional<framework::Context> context;
    std::string failure;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context.emplace(run_context::inner(job->assets));
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

// The context is large; it is made on a thread of its own with a stack big
// enough for it, while the main thread waits.
framework::Context context_on_big_stack() {
    ContextJob job{embedded_assets(), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_setname_np(thread, "contexto");
    pthread_join(thread, nullptr);
    if (!job.context) {
        fail("thread 'contexto' failed: " + job.failure +
             "\nno se pudo crear el contexto generado de la aplicación");
    }
    return std::move(*job.context);
}

}  // namespace

void on_second_instance(const framework::AppHandle& app, const std::vector<std::string>&, const std::string&) {
    auto main = app.get_window("main");
    if (!main) return;
    // Each request is worth trying even if the other fails.
    (void)main->unminimize();
    (void)main->set_focus();
}

void window_event_hook(const framework::AppHandle& app, std::string_view label, const framework::WindowEvent& event) {
    if (label == "main" && event.kind == framework::WindowEvent::Kind::destroyed) app.exit(0);
}

void run() {
    logging::init();

    framework::Builder builder;
    builder.single_instance(on_second_instance).opener({.page_script = true}).process();
    // Its endpoint, key and mode come from the context when the app is built.
    framework::updater::register_plugin(builder, self_update::from_build());
    // The one managed state: nothing else registers one, so this cannot fail.
    (void)builder.manage<tocadiscos::Estado>();
    builder.setup(tocadiscos::setup_hook);
    builder.on_window_event(window_event_hook);
    builder.invoke_handler(dispatch_command);
    // The plan that a page carries back to `aplicar` is the longest call.
    builder.call_body_limit(road::call_body_bytes);

    auto app = std::move(builder).build(context_on_big_stack());
    if (!app) fail("no se pudo arrancar QuorvinLauncher: " + app.error().message);
    app->run();
}

}  // namespace quorvin_lib
