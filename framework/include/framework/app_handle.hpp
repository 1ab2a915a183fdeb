#pragma once
// The application handle: the one way the launcher's modules reach windows,
// events, paths, the managed state and the main thread. It is cheap to copy
// (a shared pointer to the backend) and may be used from any thread; the
// backend decides what must hop to the main thread. Window objects it hands
// out are main-thread only.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "framework/error.hpp"
#include "framework/window.hpp"

#include "framework/config.hpp"

namespace framework {

// What a concrete application (the running one, or a test recorder)
// supplies. The first two are all a recorder needs; the others answer as a
// handle without a running application would.
class HandleBackend {
public:
    virtual ~HandleBackend() = default;

    // Delivers `payload_json` (already serialised JSON) as event `event` to
    // every web view of the application that listens to it.
    virtual std::expected<void, Error> emit_all(std::string_view event, std::string_view payload_json) = 0;

    // The user's local application-data folder.
    virtual std::expected<std::filesystem::path, Error> local_data_dir() = 0;

    // The same, to the web views of the windows labelled `label` only.
    virtual std::expected<void, Error> emit_to(std::string_view label, std::string_view event,
                                               std::string_view payload_json);
    // The window labelled `label`, or null. Main thread.
    virtual std::shared_ptr<Window> window(std::string_view label);
    // Builds a window with its web view. Main thread.
    virtual std::expected<std::shared_ptr<Window>, Error> create_window(const WindowConfig& config);
    // Runs `task` on the main thread, later (never inside this call). Any thread.
    virtual std::expected<void, Error> post(std::function<void()> task);
    // The application's own configuration folder: the user's configuration
    // folder joined with the application identifier.
    virtual std::expected<std::filesystem::path, Error> app_config_dir();
    // The user's configuration folder itself (the roaming one on Windows).
    virtual std::expected<std::filesystem::path, Error> config_dir();
    // The configuration of the configured window `label`, so a window made at
    // run time can take settings from it; nullopt when there is none.
    virtual std::optional<WindowConfig> configured_window(std::string_view label);
    // The managed state of that type, or null.
    virtual std::shared_ptr<void> state(std::type_index type);
    // Ends the process with `status` once the event loop has stopped.
    virtual void exit(int status);
    // Replaces the process with a fresh start of the same program.
    virtual std::expected<void, Error> restart();
};

// Event names are kept to a plain alphabet so they can travel into page
// script without quoting surprises.
bool valid_event_name(std::string_view name);

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<HandleBackend> backend);

    std::expected<void, Error> emit(std::string_view event, std::string_view payload_json) const;
    std::expected<void, Error> emit_to(std::string_view label, std::string_view event,
                                       std::string_view payload_json) const;

    std::shared_ptr<Window> get_window(std::string_view label) const { return backend_->window(label); }
    std::expected<std::shared_ptr<Window>, Error> create_window(const WindowConfig& config) const;

    std::expected<void, Error> post(std::function<void()> task) const { return backend_->post(std::move(task)); }

    std::expected<std::filesystem::path, Error> local_data_dir() const;
    std::expected<std::filesystem::path, Error> app_config_dir() const { return backend_->app_config_dir(); }
    std::expected<std::filesystem::path, Error> config_dir() const { return backend_->config_dir(); }
    std::optional<WindowConfig> configured_window(std::string_view label) const;

    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(backend_->state(std::type_index(typeid(T))));
    }

    void exit(int status) const { backend_->exit(status); }
    std::expected<void, Error> restart() const { return backend_->restart(); }

    const std::shared_ptr<HandleBackend>& backend() const { return backend_; }

private:
    std::shared_ptr<HandleBackend> backend_;
};

}  // namespace framework
