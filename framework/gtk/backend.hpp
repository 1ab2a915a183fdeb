#pragma once
// The GTK 3 + WebKitGTK backend's own types; nothing outside framework/gtk
// includes this.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/platform.hpp"
#include "renderer.hpp"

namespace framework::gtk {

class GtkPlatform;

// One toplevel with its one web view. The object outlives the native
// window; after destruction every request fails with "window destroyed".
class AppWindow : public Window, public std::enable_shared_from_this<AppWindow> {
public:
    AppWindow(GtkPlatform& platform, const WindowConfig& config);
    ~AppWindow() override;

    // Builds the native window; called once, right after construction.
    std::expected<void, Error> open(const WindowConfig& config);

    const std::string& label() const override { return label_; }
    bool alive() const override { return window_ != nullptr; }

    std::expected<void, Error> minimize() override;
    std::expected<void, Error> unminimize() override;
    std::expected<void, Error> set_focus() override;
    std::expected<void, Error> toggle_maximize() override;
    std::expected<void, Error> close() override;
    std::expected<void, Error> destroy() override;
    std::expected<void, Error> start_dragging() override;

    std::expected<double, Error> scale_factor() const override;
    std::expected<PhysicalPosition, Error> outer_position() const override;
    std::expected<PhysicalSize, Error> inner_size() const override;
    std::expected<void, Error> set_position(PhysicalPosition position) override;
    std::expected<void, Error> set_size(LogicalSize inner) override;

    std::expected<std::optional<Monitor>, Error> current_monitor() const override;
    std::expected<std::optional<Monitor>, Error> primary_monitor() const override;
    std::expected<std::vector<Monitor>, Error> available_monitors() const override;

    void evaluate_script(std::string script) override;

    WebKitWebView* view() const { return view_; }

    // Signal handlers.
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
    static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static void on_composited_changed(GdkScreen*, gpointer self);

private:
    std::expected<void, Error> require_alive() const;
    void report(const WindowEvent& event);
    void release_held_move();
    void paint_background();

    GtkPlatform& platform_;
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // The last button press in the web view, while its button is down and
    // no drag has been started from it: a drag the page asks for after the
    // release would leave the window stuck to the pointer.
    struct Press {
        guint button = 0;
        guint32 time = 0;
        double x_root = 0, y_root = 0;
    };
    std::optional<Press> held_press_;
    // The origins the page may frame (from its policy); never the top frame.
    std::vector<std::string> frame_origins_;
    bool maximizable_ = true;
    // The user may not resize it; its size is held by equal min and max hints.
    bool fixed_size_ = false;
    std::optional<PhysicalPosition> last_position_;
    std::optional<PhysicalSize> last_size_;
    int last_scale_ = 0;
    // A window the user may not resize: a shrink in flight (logical
    // pixels) and the move asked for meanwhile. A shrink sent together with
    // a move leaves the window at its old fixed size under some window
    // managers, so the move waits until the new size has arrived (or a
    // short while has passed).
    struct HeldMove {
        int width = 0, height = 0;
        std::optional<PhysicalPosition> move;
        guint timeout = 0;
    };
    std::optional<HeldMove> held_move_;
    // The colours behind the page, with and without a compositor, and the
    // one style provider that holds the window's (replaced when they switch).
    std::optional<Rgba> background_;
    std::optional<Rgba> background_without_compositor_;
    GtkCssProvider* background_css_ = nullptr;
    GdkScreen* composited_screen_ = nullptr;
};

class GtkPlatform : public Platform {
public:
    GtkPlatform();
    ~GtkPlatform() override;

    std::expected<void, Error> init(RunningApp& runtime) override;
    bool post(std::function<void()> task) override;
    int run_loop(std::function<void()> ready) override;
    void quit(int status) override;
    std::expected<std::shared_ptr<Window>, Error> create_window(const WindowConfig& config) override;
    std::expected<void, Error> open_external(const std::string& url) override;
    std::expected<void, Error> restart() override;

    RunningApp& runtime() { return *runtime_; }
    WebKitWebContext* web_context() const { return web_context_; }
    // The display draws OpenGL in software (asked at start-up, beside GTK's
    // own start; the first web view waits for the answer).
    bool software_gl();
    // The window a web view belongs to, or null.
    AppWindow* window_of(WebKitWebView* view) const;
    // In an automation build every web view may be driven by a WebDriver
    // session (a window made at run time too, as a window of its own).
    static constexpr bool automation_build() {
#if defined(QUORVIN_AUTOMATION)
        return true;
#else
        return false;
#endif
    }
    // True once: the first web view made in an automation build is the one
    // a WebDriver session gets when it starts.
    bool take_automation_view();
    WebKitWebView* automation_view() const { return automation_view_; }
    void set_automation_view(WebKitWebView* view) { automation_view_ = view; }

private:
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);

    RunningApp* runtime_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    RendererProbe renderer_;
    GMainLoop* loop_ = nullptr;
    std::atomic<bool> closed_{false};
    std::atomic<bool> quit_asked_{false};
    int status_ = 0;
    bool automation_view_taken_ = false;
    WebKitWebView* automation_view_ = nullptr;
};

// Monitor data in physical pixels.
Monitor monitor_info(GdkMonitor* monitor);

}  // namespace framework::gtk
