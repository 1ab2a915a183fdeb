#pragma once
// What a backend (the GTK one, or a fake in tests) provides to the core, and
// the core's application object that backends call back into.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/app_handle.hpp"
#include "framework/call.hpp"
#include "framework/config.hpp"
#include "framework/error.hpp"
#include "framework/window.hpp"

namespace framework {

// One request of a page to the ipc scheme, as the backend received it.
struct IpcRequest {
    std::string method;
    std::optional<std::string> origin;  // the Origin header, when there is one
    std::string uri;                    // "ipc://localhost/<command, percent-encoded>"
    std::string body;
    std::string window_label;           // the window of the web view that sent it
    std::string webview_label;
};

struct IpcResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Sends a response; main thread, exactly once per request.
using IpcRespond = std::function<void(IpcResponse)>;

class Platform {
public:
    virtual ~Platform() = default;

    // Once, on the main thread, before anything else.
    virtual std::expected<void, Error> init(RunningApp& runtime) = 0;
    // Queues `task` for the main thread; any thread; false when the loop is gone.
    virtual bool post(std::function<void()> task) = 0;
    // Runs the event loop, calling `ready` first inside it; returns the
    // status given to quit().
    virtual int run_loop(std::function<void()> ready) = 0;
    // Main thread.
    virtual void quit(int status) = 0;
    // Main thread.
    virtual std::expected<std::shared_ptr<Window>, Error> create_window(const WindowConfig& config) = 0;
    // Opens an address with the system's handler.
    virtual std::expected<void, Error> open_external(const std::string& url) = 0;
    // Replaces the process with a fresh start; returns only on failure.
    virtual std::expected<void, Error> restart() = 0;
};

// The running application: owns the context, the backend and the windows,
// routes page calls, keeps the event listeners of every web view.
class RunningApp : public HandleBackend, public std::enable_shared_from_this<RunningApp> {
public:
    RunningApp(Context context, AppParts parts, std::unique_ptr<Platform> platform);
    ~RunningApp() override;

    // Main thread: sets up the backend and the plugins.
    std::expected<void, Error> init();

    AppHandle handle();
    const Context& context() const { return context_; }
    const AppParts& parts() const { return parts_; }
    Platform& platform() { return *platform_; }

    // The scripts put into every page of the app origin of web view `webview`.
    std::vector<std::string> page_scripts(std::string_view label, std::string_view webview) const;

    // Backend callbacks, main thread.
    void handle_ipc(IpcRequest request, IpcRespond respond);
    void handle_window_event(Window& window, const WindowEvent& event);
    // The single-instance guard's hand-over, main thread.
    void handle_second_instance(const std::vector<std::string>& args, const std::string& cwd);

    // Creates the configured windows and calls the setup hook.
    std::expected<void, Error> ready();
    // Keeps `object` alive as long as the application.
    void keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // The status asked for by the last exit(), or nullopt.
    std::optional<int> exit_status() const;
    std::vector<std::shared_ptr<Window>> windows() const;
    // The events the web view `webview` listens to (for tests and diagnostics).
    std::set<std::string> listened_events(std::string_view webview) const;

    // HandleBackend
    std::expected<void, Error> emit_all(std::string_view event, std::string_view payload_json) override;
    std::expected<void, Error> emit_to(std::string_view label, std::string_view event,
                                       std::string_view payload_json) override;
    std::expected<std::filesystem::path, Error> local_data_dir() override;
    std::shared_ptr<Window> window(std::string_view label) override;
    std::expected<std::shared_ptr<Window>, Error> create_window(const WindowConfig& config) override;
    std::expected<void, Error> post(std::function<void()> task) override;
    std::expected<std::filesystem::path, Error> app_config_dir() override;
    std::expected<std::filesystem::path, Error> config_dir() override;
    std::optional<WindowConfig> configured_window(std::string_view label) override;
    std::shared_ptr<void> state(std::type_index type) override;
    void exit(int status) override;
    std::expected<void, Error> restart() override;

private:
    void route(Call call, std::string_view command);
    bool framework_command(const Call& call, std::string_view group, std::string_view name);
    bool window_command(const Call& call, std::string_view name);
    bool event_command(const Call& call, std::string_view name);
    bool opener_command(const Call& call, std::string_view name);
    bool process_command(const Call& call, std::string_view name);
    struct PendingEvent {
        std::optional<std::string> label;  // the web view it is for; all when empty
        std::string event;
        std::string payload;  // as page script: script_value of the JSON, or plain JSON text as written
    };
    // Main thread: each event to the listening web views it is for.
    void deliver(std::vector<PendingEvent> events);
    // Events reach the main thread in batches: one emitted while the
    // delivery of earlier ones is the last task posted and still waits joins
    // them, so a busy main thread takes many events in one task and hands
    // each page one script for them all.
    std::expected<void, Error> emit_json(std::optional<std::string> label, std::string event, nlohmann::json payload);
    std::expected<void, Error> emit_script(std::optional<std::string> label, std::string event, std::string payload);
    std::vector<PendingEvent> close_batch(const std::shared_ptr<std::vector<PendingEvent>>& batch);
    // Every other task the core posts goes through here and closes the open
    // batch: an event emitted after a task still reaches the page after it.
    bool post_in_order(std::function<void()> task);
    static constexpr std::size_t MAX_EVENT_SCRIPT = 1u << 20;

    Context context_;
    AppParts parts_;
    std::unique_ptr<Platform> platform_;
    std::thread::id main_thread_;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
    // web view -> event -> listener ids
    std::map<std::string, std::map<std::string, std::set<std::uint64_t>>, std::less<>> listeners_;
    std::uint64_t next_listener_ = 0;
    std::atomic<int> exit_status_{-1};
    std::atomic<bool> exiting_{false};
    std::vector<std::shared_ptr<void>> kept_;
    std::mutex events_mutex_;
    std::shared_ptr<std::vector<PendingEvent>> open_batch_;  // guarded by events_mutex_
};

// A window label: letters, digits, '-', '_', '/', ':'; not empty.
bool valid_window_label(std::string_view label);

// "%41" -> "A"; nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

// The page address of a configured window URL: asset paths go under the app origin.
std::string window_page_url(std::string_view configured);

}  // namespace framework
