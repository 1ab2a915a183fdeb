/*
 * Gives an application handle that checks event names and forwards each call to a shared backend.
 * The base backend's methods act as if no application runs: each fails with an error, returns null
 * or nullopt, or does nothing. A handle is built once over a non-null backend and holds no other
 * state.
 */
#include "framework/app_handle.hpp"

#include <cassert>
#include <utility>

#include "framework/config.hpp"

namespace framework {

namespace {
// Builds the error the base backend returns, prefixed with the failing call, e.g. "post: no
// running application behind this handle".
Error no_application(std::string_view what) {
    return Error{std::string(what) + ": no running application behind this handle"};
}
}  // namespace

std::expected<void, Error> HandleBackend::emit_to(std::string_view, std::string_view, std::string_view) {
    return std::unexpected(no_application("emit_to"));
}
std::shared_ptr<Window> HandleBackend::window(std::string_view) { return nullptr; }
std::expected<std::shared_ptr<Window>, Error> HandleBackend::create_window(const WindowConfig&) {
    return std::unexpected(no_application("create_window"));
}
std::expected<void, Error> HandleBackend::post(std::function<void()>) {
    return std::unexpected(no_application("post"));
}
// Unlike the other failures, both directory lookups fail with a bare "unknown path" that does not
// name the call.
std::expected<std::filesystem::path, Error> HandleBackend::app_config_dir() {
    return std::unexpected(Error{"unknown path"});
}
std::expected<std::filesystem::path, Error> HandleBackend::config_dir() {
    return std::unexpected(Error{"unknown path"});
}
std::optional<WindowConfig> HandleBackend::configured_window(std::string_view) { return std::nullopt; }
std::shared_ptr<void> HandleBackend::state(std::type_index) { return nullptr; }
// With no application there is nothing to stop, so the exit code is dropped.
void HandleBackend::exit(int) {}
std::expected<void, Error> HandleBackend::restart() { return std::unexpected(no_application("restart")); }

// Accepts a nonempty name of ASCII letters, digits, '-', '_', '/' and ':' only. For example,
// "app:ready" passes, while "app ready" fails on its space.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '/' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Every method dereferences backend_ without a check, so a handle must be built over a non-null
// backend.
AppHandle::AppHandle(std::shared_ptr<HandleBackend> backend) : backend_(std::move(backend)) {
    assert(backend_ && "an application handle needs a backend");
}

// The name is checked before the backend is reached, so a bad name sends nothing. The payload is
// passed on unchecked.
std::expected<void, Error> AppHandle::emit(std::string_view event, std::string_view payload_json) const {
    if (!valid_event_name(event)) {
        return std::unexpected(Error{"invalid event name: " + std::string(event)});
    }
    return backend_->emit_all(event, payload_json);
}

std::expected<void, Error> AppHandle::emit_to(std::string_view label, std::string_view event,
                                              std::string_view payload_json) const {
    if (!valid_event_name(event)) {
        return std::unexpected(Error{"invalid event name: " + std::string(event)});
    }
    return backend_->emit_to(label, event, payload_json);
}

std::expected<std::shared_ptr<Window>, Error> AppHandle::create_window(const WindowConfig& config) const {
    return backend_->create_window(config);
}

std::optional<WindowConfig> AppHandle::configured_window(std::string_view label) const {
    return backend_->configured_window(label);
}

std::expected<std::filesystem::path, Error> AppHandle::local_data_dir() const {
    return backend_->local_data_dir();
}

}  // namespace framework
