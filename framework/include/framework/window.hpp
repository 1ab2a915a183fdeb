#pragma once
// Windows as the application sees them: one web view each, addressed by
// label. Every method must be called on the main thread (a task posted with
// AppHandle::post is the way there from another thread).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/error.hpp"

namespace framework {

// Physical pixels are what the screen has; logical pixels are physical ones
// divided by the monitor's scale factor.
struct PhysicalPosition {
    std::int32_t x = 0, y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
struct LogicalSize {
    double width = 0, height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct PhysicalRect {
    PhysicalPosition position;
    PhysicalSize size;
    bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalRect bounds;
    PhysicalRect work_area;  // what the taskbar and docked bars leave free
    double scale_factor = 1.0;
};

struct WindowEvent {
    enum class Kind {
        close_requested,  // the user (or close()) asked; destruction follows
        destroyed,
        moved,            // position: the new outer top-left corner; size: the inner size it came with
        resized,          // size: the new inner size
        focused,
        unfocused,
        scale_changed,    // scale_factor: the new one
    };
    Kind kind = Kind::destroyed;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

class Window;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;
    // True until the native window is destroyed; every request fails after.
    virtual bool alive() const = 0;

    virtual std::expected<void, Error> minimize() = 0;
    virtual std::expected<void, Error> unminimize() = 0;
    virtual std::expected<void, Error> set_focus() = 0;
    virtual std::expected<void, Error> toggle_maximize() = 0;
    // As if the user closed it: close_requested, then destroyed.
    virtual std::expected<void, Error> close() = 0;
    // At once, without asking the page.
    virtual std::expected<void, Error> destroy() = 0;
    // Moves the window with the pointer, from the last button press in its web view.
    virtual std::expected<void, Error> start_dragging() = 0;

    virtual std::expected<double, Error> scale_factor() const = 0;
    virtual std::expected<PhysicalPosition, Error> outer_position() const = 0;
    virtual std::expected<PhysicalSize, Error> inner_size() const = 0;
    virtual std::expected<void, Error> set_position(PhysicalPosition position) = 0;
    virtual std::expected<void, Error> set_size(LogicalSize inner) = 0;

    // nullopt: the system knows no such monitor.
    virtual std::expected<std::optional<Monitor>, Error> current_monitor() const = 0;
    virtual std::expected<std::optional<Monitor>, Error> primary_monitor() const = 0;
    virtual std::expected<std::vector<Monitor>, Error> available_monitors() const = 0;

    // Runs `script` in the top frame of the window's web view.
    virtual void evaluate_script(std::string script) = 0;

    // Handlers of this window's own events, called before the application's
    // window-event listeners.
    void on_event(WindowEventHandler handler) { handlers_.push_back(std::move(handler)); }
    void dispatch_event(const WindowEvent& event) {
        // A handler may add another; iterate over what was there.
        auto handlers = handlers_;
        for (auto& h : handlers) h(*this, event);
    }

private:
    std::vector<WindowEventHandler> handlers_;
};

}  // namespace framework
