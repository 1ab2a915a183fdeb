#pragma once
// The application builder and the built application.
//
//   framework::Builder builder;
//   builder.single_instance(on_second)
//          .opener({.page_script = true})
//          .process();
//   builder.manage<State>();
//   builder.setup(hook).on_window_event(listener).invoke_handler(handler);
//   auto app = builder.build(std::move(context));   // a second start ends here, status 0
//   if (!app) { ...; }
//   app->run();                                      // never returns
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/call.hpp"
#include "framework/config.hpp"
#include "framework/error.hpp"
#include "framework/window.hpp"

namespace framework {

class Platform;
class RunningApp;

// Called on the main thread with the second start's arguments (all of its
// command line, program first) and its working folder.
using SecondInstanceCallback =
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

// Once, on the main thread, when the event loop runs and the configured
// windows exist. An error ends start-up.
using SetupHook = std::function<std::expected<void, Error>(const AppHandle&)>;

// Every event of every window, after the window's own handlers.
using WindowEventListener = std::function<void(const AppHandle&, std::string_view label, const WindowEvent&)>;

// A plugin takes the framework commands of its group ("plugin:<group>|…")
// that the permission authority lets through; false: it knows no such command.
using PluginHandler = std::function<bool(Call)>;
// Called once while the application is built, with the plugin's entry of
// the context's plugin configuration (null when it has none) and the
// package information.
using PluginSetup =
    std::function<std::expected<void, Error>(const AppHandle&, const nlohmann::json& config, const PackageInfo& package)>;

struct OpenerOptions {
    bool page_script = false;  // take over "_blank" and Ctrl/Shift link clicks
};

struct ProcessOptions {};

// The longest body of a page's call that the backend reads, unless the
// application sets its own: room for any usual arguments. An application
// whose pages send more (a whole document, a long list) says how much.
inline constexpr std::size_t DEFAULT_CALL_BODY_BYTES = std::size_t{16} << 20;

// What the builder collected; the running app reads it.
struct AppParts {
    std::optional<SecondInstanceCallback> single_instance;
    std::optional<OpenerOptions> opener;
    std::optional<ProcessOptions> process;
    struct Plugin {
        PluginHandler handler;
        PluginSetup setup;
    };
    std::map<std::string, Plugin, std::less<>> plugins;  // by group
    std::map<std::type_index, std::shared_ptr<void>> states;
    SetupHook setup = [](const AppHandle&) { return std::expected<void, Error>{}; };
    std::size_t call_body_bytes = DEFAULT_CALL_BODY_BYTES;
    std::vector<WindowEventListener> window_listeners;
    CommandHandler handler;
};

class App {
public:
    explicit App(std::shared_ptr<RunningApp> runtime);

    AppHandle handle() const;

    // Hands the main thread to the event loop: creates the configured
    // windows, calls the setup hook, and ends the process with the status
    // asked for through exit().
    [[noreturn]] void run();

    const std::shared_ptr<RunningApp>& runtime() const { return runtime_; }

private:
    std::shared_ptr<RunningApp> runtime_;
};

class Builder {
public:
    Builder& single_instance(SecondInstanceCallback on_second_instance);
    Builder& opener(OpenerOptions options);
    Builder& process(ProcessOptions options = {});
    // Where a plugin such as the self-update service registers.
    Builder& plugin(std::string group, PluginHandler handler, PluginSetup setup = {});

    // One managed state per type; false when that type has one already.
    template <class T, class... Args>
    bool manage(Args&&... args) {
        return manage_erased(std::type_index(typeid(T)), std::make_shared<T>(std::forward<Args>(args)...));
    }
    bool manage_erased(std::type_index type, std::shared_ptr<void> state);

    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventListener listener);
    Builder& invoke_handler(CommandHandler handler);
    // The longest body of a page's call: a longer one is answered 400
    // unread, and never reaches a handler.
    Builder& call_body_limit(std::size_t bytes);

    // Builds on the platform's own backend (the GTK one here). A second
    // start of the same application hands over to the first and ends the
    // process with status 0 inside this call.
    std::expected<App, Error> build(Context context) &&;
    // Builds on the given backend (tests use a fake one).
    std::expected<App, Error> build(Context context, std::unique_ptr<Platform> platform) &&;

    const AppParts& parts() const { return parts_; }

private:
    AppParts parts_;
};

}  // namespace framework
