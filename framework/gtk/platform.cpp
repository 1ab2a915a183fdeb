/*
 * Implements the platform on GTK 3 and WebKitGTK. It covers the main loop, the posting of tasks
 * from other threads, the web context with its asset and ipc URI schemes, and the application
 * build with optional single-instance handling. init must run first, because create_window and
 * both scheme handlers depend on the web context and runtime it stores. An asset request
 * decompresses its asset, and for an HTML page it also attaches a policy with script hashes and a
 * style nonce made for that response. An ipc request is checked and handed to the runtime, which
 * answers later through a callback that finishes the request. post queues tasks until run_loop
 * returns.
 */
#include <cstdio>
#include <iostream>
#include <unistd.h>

#include <libsoup/soup.h>

#include "backend.hpp"
#include "framework/gtk_platform.hpp"
#include "framework/linux/opener.hpp"
#include "framework/linux/process.hpp"
#include "framework/linux/single_instance.hpp"
#include "framework/page_script.hpp"
#include "framework/xdg.hpp"

namespace framework::gtk {

namespace {

// The key under which each web view carries its AppWindow pointer, which window_of reads.
constexpr const char* window_key = "quorvin-window";
// Larger than any argument object a page has reason to send.
constexpr gsize max_ipc_body = 64u << 20;

// Runs as an idle callback and returns G_SOURCE_REMOVE, so each task runs once. free_task, the
// destroy notify, then deletes the heap-held std::function.
gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    // g_bytes_new copies the body, so the std::string may go once this function returns.
    auto* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            // The content type is set through its own setter and also kept in the header list.
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
        soup_message_headers_append(h, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Statuses other than these four are sent with an empty reason phrase.
const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        default: return "";
    }
}

// Reads the body in 16 KiB pieces until end of stream. A read error is treated the same as the
// end. The result is empty when the request has no body stream.
std::string read_body(WebKitURISchemeRequest* request, bool& too_large) {
    std::string body;
    too_large = false;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    char buf[16384];
    for (;;) {
        gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        // The limit is 64 << 20 = 67,108,864 bytes. The piece that would cross it is not appended,
        // and the caller sees too_large instead of a partial body.
        if (body.size() + static_cast<gsize>(n) > max_ipc_body) {
            too_large = true;
            break;
        }
        body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

}  // namespace

GtkPlatform::GtkPlatform() = default;

GtkPlatform::~GtkPlatform() {
    if (loop_) g_main_loop_unref(loop_);
    if (web_context_) g_object_unref(web_context_);
}

// Must run before run_loop and create_window, because it makes web_context_, which the windows and
// scheme handlers need.
std::expected<void, Error> GtkPlatform::init(Runtime& runtime) {
    runtime_ = &runtime;
    // No argv is passed. When the display cannot be opened, an error is returned instead of the
    // process aborting.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error{"cannot open the display"});

#if !defined(QUORVIN_AUTOMATION)
    // The engine opens a remote-inspector port on loopback for anyone who
    // sets these in our environment, automation allowed or not; only the
    // automation build has a use for one. Read when the first web context
    // is made, so this must come before it.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif

    const auto& config = runtime.context().config;
    // The web engine's storage persists between runs, under the user's data
    // folder; a window asking for incognito gets none of it.
    std::string data_dir, cache_dir;
    // Storage persists only when a data home exists and an identifier is configured. Otherwise the
    // data directory stays empty, and the code below makes ephemeral storage.
    if (auto base = xdg::data_home(); base && !config.identifier.empty()) {
        data_dir = (*base / config.identifier / "webview").string();
        cache_dir = (*base / config.identifier / "webview-cache").string();
    }
    // Only the first configured window's incognito flag is read. It decides the storage of the one
    // web context made here.
    bool ephemeral = !config.windows.empty() && config.windows.front().incognito;
    WebKitWebsiteDataManager* data = nullptr;
    if (ephemeral || data_dir.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                               cache_dir.c_str(), nullptr);
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Secure: the pages are a secure context. CORS-enabled: fetch may reach
    // the ipc scheme from the app origin. Never local (module scripts stop
    // loading from a local scheme).
    webkit_security_manager_register_uri_scheme_as_secure(security, "quorvin");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorvin");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    // The platform itself is the user data, with no destroy notify, so the handlers rely on this
    // object staying alive while the context can call them.
    webkit_web_context_register_uri_scheme(web_context_, "quorvin", on_asset_request, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, "ipc", on_ipc_request, this, nullptr);

    const Icon& icon = runtime.context().default_window_icon;
    // The icon is used only when it has at least width × height × 4 bytes of RGBA. A 32 × 32 icon
    // needs 4096.
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() >= std::size_t{icon.width} * icon.height * 4) {
        // g_bytes_new_static does not copy, so the context's icon pixels must outlive the default
        // icon that refers to them.
        GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

#if defined(QUORVIN_AUTOMATION)
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         auto* self = static_cast<GtkPlatform*>(data);
                         const auto& cfg = self->runtime().context().config;
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, cfg.product_name.c_str());
                         const auto& v = self->runtime().context().package.version;
                         webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                                             static_cast<guint64>(v.minor),
                                                             static_cast<guint64>(v.patch));
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // Each automation session that asks for a web view gets the one stored by
                         // set_automation_view.
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                              return static_cast<GtkPlatform*>(d)->automation_view();
                                          }),
                                          self);
                     }),
                     this);
#endif
    return {};
}

// Returns true only on the first call, and only in an automation build. In any other build it
// always returns false.
bool GtkPlatform::take_automation_view() {
#if defined(QUORVIN_AUTOMATION)
    if (automation_view_taken_) return false;
    automation_view_taken_ = true;
    return true;
#else
    return false;
#endif
}

bool GtkPlatform::post(std::function<void()> task) {
    if (closed_.load()) return false;
    // Always queued, even from the main thread: a task never runs inside
    // the code that posted it.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
    return true;
}

int GtkPlatform::run_loop(std::function<void()> ready) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    // If quit came before the loop existed, ready is never posted, the loop never runs, and the
    // stored status is returned.
    if (!quit_asked_.load()) {
        post(std::move(ready));
        g_main_loop_run(loop_);
    }
    // After this, post refuses new tasks and returns false.
    closed_ = true;
    return status_;
}

void GtkPlatform::quit(int status) {
    // The status is stored before the loop is stopped, so run_loop returns the value given here.
    status_ = status;
    quit_asked_ = true;
    if (loop_) g_main_loop_quit(loop_);
}

std::expected<std::shared_ptr<Window>, Error> GtkPlatform::create_window(const WindowConfig& config) {
    auto window = std::make_shared<AppWindow>(*this, config);
    // When open fails, the only reference is dropped, and the window goes with it.
    if (auto r = window->open(config); !r) return std::unexpected(r.error());
    return std::shared_ptr<Window>(window);
}

std::expected<void, Error> GtkPlatform::open_external(const std::string& url) { return sys::open_with_system(url); }

std::expected<void, Error> GtkPlatform::restart() { return sys::restart_self(); }

AppWindow* GtkPlatform::window_of(WebKitWebView* view) const {
    if (!view) return nullptr;
    return static_cast<AppWindow*>(g_object_get_data(G_OBJECT(view), window_key));
}

void GtkPlatform::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    const auto& context = self->runtime().context();
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string prefix = std::string(app_origin) + "/";
    std::optional<std::string> key;
    // A key exists only for URIs under the app origin followed by '/'. It is the percent-decoded
    // path, and any other URI gets a 404.
    if (uri.compare(0, prefix.size(), prefix) == 0 && raw_path) key = percent_decode(raw_path);

    std::optional<std::string> body;
    if (key) body = context.assets.get(*key);  // decoded anew for every request
    if (!body) {
        finish(request, 404, reason_of(404), "not found", {{"Content-Type", "text/plain"}});
        return;
    }
    std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", std::string(assets::content_type(*key))}};
    const auto& security = context.config.security;
    // A policy is attached only to keys ending in ".html", in that exact case, and only when a
    // policy is configured.
    if (key->size() >= 5 && key->compare(key->size() - 5, 5, ".html") == 0 && !security.csp.empty()) {
        std::string policy = security.csp;
        // With dangerous_disable_asset_csp_modification set, the configured policy is sent
        // unchanged and the page's nonce placeholders are left as they are.
        if (!security.dangerous_disable_asset_csp_modification) {
            policy = assets::page_policy(security.csp, context.assets.csp_hashes(*key));
            // A fresh nonce for every response: a style injected into the
            // page cannot know it beforehand.
            std::string nonce = assets::fresh_nonce();
            if (assets::fill_style_nonce(*body, nonce)) policy = assets::with_style_nonce(policy, nonce);
        }
        headers.emplace_back("Content-Security-Policy", std::move(policy));
    }
    finish(request, 200, reason_of(200), std::move(*body), headers);
}

void GtkPlatform::on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    AppWindow* window = self->window_of(webkit_uri_scheme_request_get_web_view(request));

    IpcRequest ipc;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) ipc.method = method;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* origin = soup_message_headers_get_one(h, "Origin")) ipc.origin = origin;
    }
    ipc.uri = webkit_uri_scheme_request_get_uri(request);
    // A web view with no AppWindow attached gets 403 before anything is read.
    if (!window) {
        // Not one of our web views: nobody to route it for.
        finish(request, 403, reason_of(403), "refused", {{"Content-Type", "text/plain"}});
        return;
    }
    // Each window has exactly one web view, so both labels are the window's label.
    ipc.window_label = window->label();
    ipc.webview_label = window->label();
    bool too_large = false;
    // The body is read only for a call that passes the method and origin
    // checks; the runtime repeats them before anything else.
    if (ipc.method == "POST" && ipc.origin && *ipc.origin == app_origin) ipc.body = read_body(request, too_large);
    // The 400 carries a JSON string body and allows the app origin, so the page's fetch can read
    // the reason.
    if (too_large) {
        finish(request, 400, reason_of(400), "\"the arguments are too large\"",
               {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", std::string(app_origin)}});
        return;
    }

    // This reference is released only inside the callback, which finishes the request. The runtime
    // must therefore call the callback once.
    g_object_ref(request);  // answered later, perhaps much later
    self->runtime().handle_ipc(std::move(ipc), [request](IpcResponse response) {
        finish(request, response.status, reason_of(response.status), std::move(response.body), response.headers);
        g_object_unref(request);
    });
}

}  // namespace framework::gtk

namespace framework {

std::unique_ptr<Platform> make_gtk_platform() { return std::make_unique<gtk::GtkPlatform>(); }

std::expected<App, Error> Builder::build(Context context) && {
    std::unique_ptr<sys::InstanceGuard> guard;
    if (parts_.single_instance) {
        using namespace std::chrono_literals;
        // Waits up to 5 seconds to get the instance lock or to hand this start's arguments to the
        // running instance.
        auto acquired = sys::acquire_instance(context.config.identifier, sys::current_handover(), 5s);
        if (!acquired) return std::unexpected(Error{"single instance: " + acquired.error().message});
        if (std::holds_alternative<sys::HandedOver>(*acquired)) {
            // The running start has it now; this one ends before any window.
            std::fflush(nullptr);
            ::_exit(0);
        }
        guard = std::move(std::get<std::unique_ptr<sys::InstanceGuard>>(*acquired));
    }
    auto app = std::move(*this).build(std::move(context), make_gtk_platform());
    if (!app) return app;
    if (guard) {
        // A weak pointer, so the listener does not keep the runtime alive. A handover that arrives
        // after the runtime is gone is ignored.
        std::weak_ptr<Runtime> weak = app->runtime();
        auto listening = guard->listen(
            [weak](sys::Handover h) {
                if (auto runtime = weak.lock()) runtime->handle_second_instance(h.args, h.cwd);
            },
            ::getuid());
        if (!listening) return std::unexpected(Error{"single instance: " + listening.error().message});
        // The runtime now owns the guard, so the instance lock and listener last as long as the
        // runtime.
        app->runtime()->keep(std::shared_ptr<sys::InstanceGuard>(std::move(guard)));
    }
    return app;
}

}  // namespace framework
