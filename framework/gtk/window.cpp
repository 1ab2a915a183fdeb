/*
 * Builds and drives one app window under GTK. `open` makes a WebKit view with page scripts and
 * settings, puts it in a top-level GtkWindow with size hints, position, background and focus
 * rules, and connects GTK and WebKit signals. Their static handlers turn these into WindowEvents
 * handed to the runtime through `report`. Requests check `require_alive` (on_destroy nulls
 * `window_`) and convert between GTK's logical pixels and callers' physical ones by the integer
 * scale factor. Held button presses feed `start_dragging`, and a shrink of a fixed-size window
 * holds back `set_position` until the window manager reports the new size or 500 ms pass.
 */
#include <cmath>
#include <cstdio>

#include "backend.hpp"
#include "framework/navigation.hpp"
#include "framework/page_script.hpp"

namespace framework::gtk {

namespace {

// Key under which the view carries a pointer back to its AppWindow, set in `open`.
constexpr const char* window_key = "quorvin-window";

bool wants_autoplay(const std::string& browser_args) {
    // The one browser argument WebKitGTK has a setting for; the others are
    // kept in the configuration for the engines that read them.
    return browser_args.find("--autoplay-policy=no-user-gesture-required") != std::string::npos;
}

// Maps 0–255 channels onto GDK's 0.0–1.0: 255 gives 1.0, 128 gives about 0.502.
GdkRGBA to_gdk(const Rgba& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Saturates to the int32 range and truncates toward zero: 3e9 gives 2147483647, -2.7 gives -2.
std::int32_t clamp32(double v) {
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(std::trunc(v));
}

}  // namespace

// Converts GDK's logical rectangles to physical ones with the monitor's integer scale. A 1920×1080
// geometry at (1920,0) and scale 2 gives 3840×2160 at (3840,0). The name is set only when GDK
// reports a model.
Monitor monitor_info(GdkMonitor* monitor) {
    Monitor m;
    if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
    int scale = gdk_monitor_get_scale_factor(monitor);
    // A scale below 1 is raised to 1, so sizes are never zeroed or negated.
    if (scale < 1) scale = 1;
    m.scale_factor = scale;
    auto physical = [scale](const GdkRectangle& r) {
        return PhysicalRect{{r.x * scale, r.y * scale},
                            {static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale)}};
    };
    GdkRectangle geometry, workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    m.bounds = physical(geometry);
    m.work_area = physical(workarea);
    return m;
}

// Nothing is built yet: until `open` runs, `window_` is null and every request fails in
// `require_alive`.
AppWindow::AppWindow(GtkPlatform& platform, const WindowConfig& config) : platform_(platform), label_(config.label) {}

AppWindow::~AppWindow() {
    // Runs only when on_destroy has not; that handler nulls `window_` after its own cleanup.
    // Handlers are disconnected first, so the destroy below never calls back into this object.
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        if (composited_screen_) g_signal_handlers_disconnect_by_data(composited_screen_, this);
        if (background_css_) g_object_unref(background_css_);
        gtk_widget_destroy(window_);
    }
}

std::expected<void, Error> AppWindow::open(const WindowConfig& config) {
    auto& runtime = platform_.runtime();

    // Page scripts: only in the top frame, only on pages of the app origin.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // One pattern covering every path under the app origin; the list is null-terminated.
    std::string origin_pattern = std::string(app_origin) + "/*";
    const char* allow[] = {origin_pattern.c_str(), nullptr};
    // Each source becomes a user script injected at document start. The manager keeps its own
    // reference, so ours is dropped right away.
    for (auto& source : runtime.page_scripts(label_, label_)) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    WebKitSettings* settings = webkit_settings_new();
    // Playback without a gesture is allowed only when that exact argument appears in the browser
    // arguments.
    webkit_settings_set_media_playback_requires_user_gesture(settings, !wants_autoplay(config.additional_browser_args));
    webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
    // Under a software rasteriser the engine's compositing costs more than
    // it saves: the idle main page took more than twice the CPU with it.
    if (platform_.software_gl()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (config.javascript_disabled) webkit_settings_set_enable_javascript(settings, FALSE);
    if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());

    gboolean automation = GtkPlatform::automation_build() ? TRUE : FALSE;
    // The view takes the context, content manager and settings at construction and keeps
    // references to them, so ours are released just after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", platform_.web_context(),
                                         "user-content-manager", content, "settings", settings,
                                         "is-controlled-by-automation", automation, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    if (platform_.take_automation_view()) platform_.set_automation_view(view_);
    // Lets code that holds only the view find its AppWindow.
    g_object_set_data(G_OBJECT(view_), window_key, this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_decorated(w, config.decorations);
    // A window the user may not resize is still resizable to GTK, held at
    // one size by equal min and max hints (below): GTK would keep a
    // non-resizable window at no less than its content's natural size, for
    // a web view the page's last size or 200 by 200, whatever it is asked.
    fixed_size_ = !config.resizable;
    gtk_window_set_deletable(w, config.closable);
    // A window the user may not resize is never maximisable, whatever the config says.
    maximizable_ = config.maximizable && config.resizable;
    gtk_window_set_default_size(w, static_cast<int>(std::lround(config.width)),
                                static_cast<int>(std::lround(config.height)));

    GdkGeometry hints{};
    int mask = 0;
    // Either minimum alone sets the hint; the missing one becomes 0.
    if (config.min_width || config.min_height) {
        hints.min_width = static_cast<int>(std::lround(config.min_width.value_or(0)));
        hints.min_height = static_cast<int>(std::lround(config.min_height.value_or(0)));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        // A missing maximum defaults to G_MAXSHORT, so only the given one limits: max_width 800
        // alone gives 800 by 32767.
        hints.max_width = static_cast<int>(std::lround(config.max_width.value_or(G_MAXSHORT)));
        hints.max_height = static_cast<int>(std::lround(config.max_height.value_or(G_MAXSHORT)));
        mask |= GDK_HINT_MAX_SIZE;
    }
    // A fixed size overrides both limits and replaces the mask. An 800×600 non-resizable window
    // gets min = max = 800×600 even when a min_width of 1000 was given.
    if (fixed_size_) {
        hints.min_width = hints.max_width = static_cast<int>(std::lround(config.width));
        hints.min_height = hints.max_height = static_cast<int>(std::lround(config.height));
        mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));

    // A position is used only when both x and y are set; one alone falls through to centring, if
    // asked.
    if (config.x && config.y) {
        gtk_window_move(w, static_cast<int>(std::lround(*config.x)), static_cast<int>(std::lround(*config.y)));
    } else if (config.center) {
        gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }

    if (config.transparent) {
        // Looks transparent only under a compositor; without one the RGBA
        // visual is simply not there and the window stays opaque.
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
    }
    background_ = config.background_color;
    // A transparent window with no colour gets a fully clear one, so the view's default background
    // does not cover it.
    if (config.transparent && !background_) background_ = Rgba{0, 0, 0, 0};
    // Only this case watches the compositor; `composited_screen_` being set is what
    // paint_background checks.
    if (config.transparent && config.background_without_compositor) {
        background_without_compositor_ = config.background_without_compositor;
        composited_screen_ = gtk_widget_get_screen(window_);
        g_signal_connect(composited_screen_, "composited-changed", G_CALLBACK(on_composited_changed), this);
    }
    paint_background();

    gtk_window_set_keep_above(w, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, config.skip_taskbar);
    // A non-focusable window takes no focus at all and is typed as a utility window. A focusable
    // one opened without focus can still take it later, just not on first map.
    if (!config.focusable) {
        gtk_window_set_accept_focus(w, FALSE);
        gtk_window_set_focus_on_map(w, FALSE);
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    } else if (!config.focus) {
        gtk_window_set_focus_on_map(w, FALSE);
    }

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // Every handler gets `this` as data, which is what the by-data disconnects in the destructor
    // and on_destroy rely on.
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
    // The page stays ours: no navigation away from the app origin, no new
    // windows, and no drops (a dropped link or file would replace the page).
    frame_origins_ = navigation::frame_origins(runtime.context().config.security.csp);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    gtk_drag_dest_unset(GTK_WIDGET(view_));

    if (config.maximized) gtk_window_maximize(w);
    if (config.fullscreen) gtk_window_fullscreen(w);

    // The page starts loading before the window is shown.
    webkit_web_view_load_uri(view_, window_page_url(config.url).c_str());

    // A hidden window is still realised, so it has a GdkWindow for position and monitor queries.
    // The view is shown now, so showing the window later maps it too.
    if (config.visible) {
        gtk_widget_show_all(window_);
    } else {
        gtk_widget_show(GTK_WIDGET(view_));
        gtk_widget_realize(window_);
    }
    return {};
}

// The colour for the screen as it is now: a compositor may start or stop
// while the window is open.
void AppWindow::paint_background() {
    // The compositor-less colour replaces the usual one only while one is watched and the screen
    // is not composited. With no colour at all, the previous background stays as it was.
    std::optional<Rgba> background = background_;
    if (composited_screen_ && !gdk_screen_is_composited(composited_screen_)) background = background_without_compositor_;
    if (!background) return;
    GdkRGBA rgba = to_gdk(*background);
    webkit_web_view_set_background_color(view_, &rgba);
    GtkStyleContext* style = gtk_widget_get_style_context(window_);
    // The previous provider is removed first, so only one background rule is ever on the window.
    if (background_css_) {
        gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(background_css_));
        g_object_unref(background_css_);
    }
    background_css_ = gtk_css_provider_new();
    char text[128];
    // Alpha goes out as a fraction: 128 gives 0.5020. Four channels at their widest fit well
    // within the buffer.
    std::snprintf(text, sizeof text, "window { background-color: rgba(%u,%u,%u,%.4f); }", background->r, background->g,
                  background->b, background->a / 255.0);
    gtk_css_provider_load_from_data(background_css_, text, -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(background_css_), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_widget_queue_draw(window_);
}

void AppWindow::on_composited_changed(GdkScreen*, gpointer data) {
    auto* self = static_cast<AppWindow*>(data);
    // A compositor change after the window is gone is ignored.
    if (self->alive()) self->paint_background();
}

std::expected<void, Error> AppWindow::require_alive() const {
    if (!window_) return std::unexpected(Error{"window destroyed: " + label_});
    return {};
}

void AppWindow::report(const WindowEvent& event) {
    // The running app may drop its reference while handling the event.
    auto self = shared_from_this();
    platform_.runtime().handle_window_event(*this, event);
}

// ---- signals ----

void AppWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<AppWindow*>(data);
    // Everything is disconnected and the pending held-move timer removed first, so nothing fires
    // on the window being torn down. `window_` and `view_` are nulled before reporting, so
    // requests made while handling `destroyed` fail in `require_alive`.
    auto keep = self->shared_from_this();
    g_signal_handlers_disconnect_by_data(self->window_, self);
    if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
    if (self->composited_screen_) g_signal_handlers_disconnect_by_data(self->composited_screen_, self);
    self->composited_screen_ = nullptr;
    if (self->background_css_) g_object_unref(self->background_css_);
    self->background_css_ = nullptr;
    if (self->held_move_ && self->held_move_->timeout) g_source_remove(self->held_move_->timeout);
    self->held_move_.reset();
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->report(WindowEvent{WindowEvent::Kind::destroyed, {}, {}, 1.0});
}

gboolean AppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<AppWindow*>(data)->report(WindowEvent{WindowEvent::Kind::close_requested, {}, {}, 1.0});
    return FALSE;  // go on and destroy it
}

gboolean AppWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<AppWindow*>(data);
    // GTK gives a logical position and size; both are multiplied by the scale, so (100,50) at
    // scale 2 is reported as (200,100).
    int scale = gtk_widget_get_scale_factor(self->window_);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(self->window_), &x, &y);
    PhysicalPosition position{x * scale, y * scale};
    PhysicalSize size{static_cast<std::uint32_t>(event->width * scale), static_cast<std::uint32_t>(event->height * scale)};
    // Held across both reports, since a handler may drop the last reference.
    auto keep = self->shared_from_this();
    // A configure that changes neither position nor size reports nothing. The alive checks stop
    // the second report if handling `moved` destroyed the window.
    if (self->last_position_ != position) {
        self->last_position_ = position;
        WindowEvent e{WindowEvent::Kind::moved, position, size, static_cast<double>(scale)};
        self->report(e);
    }
    if (self->alive() && self->last_size_ != size) {
        self->last_size_ = size;
        WindowEvent e{WindowEvent::Kind::resized, {}, size, static_cast<double>(scale)};
        self->report(e);
    }
    // A held move is released once a configure carries exactly the shrunk size that `set_size`
    // waits for.
    if (self->alive() && self->held_move_ && event->width == self->held_move_->width &&
        event->height == self->held_move_->height) {
        self->release_held_move();
    }
    return FALSE;
}

gboolean AppWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    static_cast<AppWindow*>(data)->report(WindowEvent{WindowEvent::Kind::focused, {}, {}, 1.0});
    return FALSE;
}

gboolean AppWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    static_cast<AppWindow*>(data)->report(WindowEvent{WindowEvent::Kind::unfocused, {}, {}, 1.0});
    return FALSE;
}

gboolean AppWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    // GTK follows the second press of a double press with a 2BUTTON_PRESS
    // of its own; that is no new press.
    if (event->type == GDK_BUTTON_PRESS) {
        // Root coordinates and time are kept, since a later move must start from this very press.
        static_cast<AppWindow*>(data)->held_press_ = Press{event->button, event->time, event->x_root, event->y_root};
    }
    return FALSE;  // the page gets the press as usual
}

gboolean AppWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<AppWindow*>(data);
    // Only the release of the held button clears it; releases of other buttons leave it.
    if (self->held_press_ && self->held_press_->button == event->button) self->held_press_.reset();
    return FALSE;
}

gboolean AppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
    auto* self = static_cast<AppWindow*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Frames and the top frame look alike here; an origin the page
            // may frame is held to a frame when its answer arrives.
            if (uri && navigation::decide(uri, self->frame_origins_) != navigation::Verdict::refuse) return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // Links meant to open elsewhere go through the opener.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Frame documents and sub-resources pass; only the top-level document must be an app
            // page.
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            if (uri && navigation::is_app_page(uri)) return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

void AppWindow::on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<AppWindow*>(data);
    int scale = gtk_widget_get_scale_factor(self->window_);
    // Reported only when the integer scale actually differs from the last one seen.
    if (scale == self->last_scale_) return;
    self->last_scale_ = scale;
    self->report(WindowEvent{WindowEvent::Kind::scale_changed, {}, {}, static_cast<double>(scale)});
}

// ---- requests ----

std::expected<void, Error> AppWindow::minimize() {
    if (auto r = require_alive(); !r) return r;
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
}

std::expected<void, Error> AppWindow::unminimize() {
    if (auto r = require_alive(); !r) return r;
    // A hidden window stays hidden: bringing a window back is not showing it.
    if (!gtk_widget_get_visible(window_)) return std::unexpected(Error{"window " + label_ + " is hidden"});
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
}

std::expected<void, Error> AppWindow::set_focus() {
    if (auto r = require_alive(); !r) return r;
    // gtk_window_present would show a hidden window too.
    if (!gtk_widget_get_visible(window_)) return std::unexpected(Error{"window " + label_ + " is hidden"});
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

std::expected<void, Error> AppWindow::toggle_maximize() {
    if (auto r = require_alive(); !r) return r;
    // Also refused for a window that is not resizable, since `open` folded that into
    // `maximizable_`.
    if (!maximizable_) return std::unexpected(Error{"window " + label_ + " cannot be maximised"});
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
    else gtk_window_maximize(GTK_WINDOW(window_));
    return {};
}

std::expected<void, Error> AppWindow::close() {
    if (auto r = require_alive(); !r) return r;
    // Goes through delete-event, so on_delete reports close_requested before destruction;
    // `destroy` skips that step.
    gtk_window_close(GTK_WINDOW(window_));
    return {};
}

std::expected<void, Error> AppWindow::destroy() {
    if (auto r = require_alive(); !r) return r;
    gtk_widget_destroy(window_);
    return {};
}

std::expected<void, Error> AppWindow::start_dragging() {
    if (auto r = require_alive(); !r) return r;
    // The page asks after its press; by then a tap has been released. A
    // move started without the button down would follow the pointer until
    // the next click, so it starts only from a press still held, with that
    // press's own button, place and time, and only once.
    if (!held_press_) return std::unexpected(Error{"no button is held down to drag with"});
    Press press = *held_press_;
    // Cleared before the checks, so one press starts at most one drag even when the check below
    // fails.
    held_press_.reset();
    // The release may still be on its way to us: ask the X server.
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Buttons 1 to 5 map onto consecutive mask bits: button 3 shifts GDK_BUTTON1_MASK by 2 to get
    // the button-3 bit. Without a GdkWindow or pointer the check is skipped and the move starts
    // anyway.
    if (gdk && pointer && press.button >= 1 && press.button <= 5) {
        GdkModifierType mask{};
        gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
        if (!(mask & (GDK_BUTTON1_MASK << (press.button - 1)))) {
            return std::unexpected(Error{"no button is held down to drag with"});
        }
    }
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
    return {};
}

std::expected<double, Error> AppWindow::scale_factor() const {
    if (auto r = require_alive(); !r) return std::unexpected(r.error());
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

std::expected<PhysicalPosition, Error> AppWindow::outer_position() const {
    if (auto r = require_alive(); !r) return std::unexpected(r.error());
    int scale = gtk_widget_get_scale_factor(window_);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * scale, y * scale};
}

std::expected<PhysicalSize, Error> AppWindow::inner_size() const {
    if (auto r = require_alive(); !r) return std::unexpected(r.error());
    int scale = gtk_widget_get_scale_factor(window_);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return PhysicalSize{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
}

std::expected<void, Error> AppWindow::set_position(PhysicalPosition position) {
    if (auto r = require_alive(); !r) return r;
    // While a shrink is pending, the latest position replaces any earlier one and is applied when
    // the hold ends.
    if (held_move_) {
        held_move_->move = position;
        return {};
    }
    // Physical to logical: 300 at scale 2 gives 150, and 301 gives 150.5, truncated to 150.
    double scale = gtk_widget_get_scale_factor(window_);
    gtk_window_move(GTK_WINDOW(window_), clamp32(position.x / scale), clamp32(position.y / scale));
    return {};
}

void AppWindow::release_held_move() {
    if (!held_move_) return;
    HeldMove held = *held_move_;
    held_move_.reset();
    if (held.timeout) g_source_remove(held.timeout);
    // `held_move_` is already reset, so this call moves the window at once instead of holding
    // again.
    if (held.move && alive()) (void)set_position(*held.move);
}

std::expected<void, Error> AppWindow::set_size(LogicalSize inner) {
    if (auto r = require_alive(); !r) return r;
    // Also rejects NaN, since every comparison with it is false.
    if (!(inner.width >= 1 && inner.height >= 1)) return std::unexpected(Error{"window size must be positive"});
    GtkWindow* w = GTK_WINDOW(window_);
    // Rounded, then clamped: 799.5 becomes 800.
    const int width = clamp32(std::lround(inner.width)), height = clamp32(std::lround(inner.height));
    // A window the user may not resize is held at its size by its hints.
    const bool fixed = fixed_size_;
    // The hints change before the resize, since the old min = max would otherwise hold the window
    // at its previous size.
    if (fixed) {
        GdkGeometry hints{};
        hints.min_width = hints.max_width = width;
        hints.min_height = hints.max_height = height;
        gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gtk_window_resize(w, width, height);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // Only a shrink waits; a growth goes with its move, since
    // the window manager would first push the larger window back inside
    // the screen, and that stray position would pass for the user's move.
    if (fixed && gtk_widget_get_mapped(window_) && gdk &&
        (width < gdk_window_get_width(gdk) || height < gdk_window_get_height(gdk))) {
        // A second shrink before the first arrives only updates the awaited size; any held move
        // and the single timer stay.
        if (!held_move_) held_move_.emplace();
        held_move_->width = width;
        held_move_->height = height;
        if (!held_move_->timeout) {
            // A window manager that keeps the old size must not keep the move too.
            auto* weak = new std::weak_ptr<AppWindow>(weak_from_this());
            held_move_->timeout = g_timeout_add_full(
                G_PRIORITY_DEFAULT, 500,
                [](gpointer data) -> gboolean {
                    if (auto self = static_cast<std::weak_ptr<AppWindow>*>(data)->lock(); self && self->held_move_) {
                        // Zeroed first, so release_held_move does not remove the very source that
                        // is running; it ends by returning G_SOURCE_REMOVE.
                        self->held_move_->timeout = 0;
                        self->release_held_move();
                    }
                    return G_SOURCE_REMOVE;
                },
                weak, [](gpointer data) { delete static_cast<std::weak_ptr<AppWindow>*>(data); });
        }
    }
    return {};
}

std::expected<std::optional<Monitor>, Error> AppWindow::current_monitor() const {
    if (auto r = require_alive(); !r) return std::unexpected(r.error());
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // A window not yet realised has no GdkWindow to look up.
    if (!gdk) return std::unexpected(Error{"window " + label_ + " is not realised yet"});
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk);
    // No monitor gives an empty optional rather than an error.
    if (!monitor) return std::optional<Monitor>{};
    return std::optional<Monitor>{monitor_info(monitor)};
}

std::expected<std::optional<Monitor>, Error> AppWindow::primary_monitor() const {
    // Needs no live window: it asks the default display.
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(Error{"no display"});
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::optional<Monitor>{};
    return std::optional<Monitor>{monitor_info(monitor)};
}

std::expected<std::vector<Monitor>, Error> AppWindow::available_monitors() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(Error{"no display"});
    std::vector<Monitor> out;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(m));
    }
    return out;
}

void AppWindow::evaluate_script(std::string script) {
    if (!view_) return;
    // Events and channel messages are for the app's own pages only.
    const char* uri = webkit_web_view_get_uri(view_);
    // Runs only while the top document is an app page, so content from elsewhere never gets the
    // app's events.
    if (!uri || !navigation::is_app_page(uri)) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace framework::gtk
