// Preloaded (LD_PRELOAD) into the UI process of both programs the start-up
// benchmark compares: the launcher and the engine's own sample browser. Both
// are clients of the same WebKitGTK library and both open their page with
// webkit_web_view_load_uri, so the shim wraps that one call and, on the first
// view, watches it the same way in either program. A document-start user
// script in the page reports, with the page's own clock (wall-clock ms):
//
//   request, fetched   when the module script's fetch started and ended
//                      (its resource-timing entry; the engine makes none for
//                      loads through a custom scheme, so only over HTTP)
//   script             the page's module script has run: DOMContentLoaded,
//                      which waits for the module graph to be fetched and
//                      evaluated
//   render             the page's first element appears under #root
//
// as "<name>-wall <ms>" lines; the UI process's own moments go out as
// "<name> <CLOCK_MONOTONIC ns>": view (the first load_uri), committed and
// finished (the view's load events), script-seen and render-seen (the page's
// messages arriving). "info <key> <value>" lines describe the view's settings.
// Everything is written to the descriptor in QUORVIN_BENCH_FD; the module's
// path comes in QUORVIN_BENCH_MODULE.
//
// For the sample browser the shim also makes the page arrive the way the
// launcher's does: with QUORVIN_BENCH_ASSETS naming a folder of the
// launcher's decoded assets (and its assets.index of "path<TAB>type<TAB>
// policy" lines), it registers the launcher's scheme on the browser's web
// context as the launcher does (secure, CORS-enabled, right after the context
// is made: when the browser registers a scheme of its own), answers from those
// bytes with the launcher's headers, and loads quorvin://localhost/index.html;
// with QUORVIN_BENCH_WINDOW=WxH it gives the browser's window that size.
// Both programs report their window's and view's sizes once loaded.
//
// The shim removes its variables (and LD_PRELOAD) from the environment at
// load, so the engine's own processes start without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <webkit2/webkit2.h>

namespace {

int stamp_fd = -1;
int window_width = 0, window_height = 0;
// Made on first use: the constructor below may run before this file's
// static initialisers, which would empty a plain global after it was set.
std::string& module_path() {
    static std::string path;
    return path;
}
std::string& assets_dir() {  // the sample browser's side only
    static std::string dir;
    return dir;
}
bool hooked = false;

constexpr const char* app_page = "quorvin://localhost/index.html";

constexpr const char* handler_name = "quorvinBench";

// Called with the module script's path.
constexpr const char* watcher_js = R"JS((function (module) {
  var post = function (what, at) {
    try { window.webkit.messageHandlers.quorvinBench.postMessage(what + ' ' + at); } catch (e) {}
  };
  var report = function (text) {
    try { window.webkit.messageHandlers.quorvinBench.postMessage('error ' + String(text).replace(/\s+/g, ' ')); } catch (e) {}
  };
  window.addEventListener('error', function (e) { report(e.message || (e.target && e.target.src) || 'error'); }, true);
  window.addEventListener('unhandledrejection', function (e) { report(e.reason); });
  document.addEventListener('securitypolicyviolation', function (e) { report('policy: ' + e.violatedDirective + ' ' + e.blockedURI); });
  document.addEventListener('DOMContentLoaded', function () {
    var now = Date.now();
    var entries = performance.getEntriesByType('resource');
    for (var i = 0; i < entries.length; ++i) {
      var name = entries[i].name;
      if (module && name.slice(-module.length) === module) {
        post('request', performance.timeOrigin + entries[i].startTime);
        post('fetched', performance.timeOrigin + entries[i].responseEnd);
        break;
      }
    }
    post('script', now);
  }, { once: true });
  var watch = new MutationObserver(function () {
    var root = document.getElementById('root');
    if (root && root.firstElementChild) { watch.disconnect(); post('render', Date.now()); }
  });
  watch.observe(document, { childList: true, subtree: true });
}))JS";

// A JavaScript string literal of a URL path.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'' || static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "'";
}

void emit(const std::string& line) {
    if (stamp_fd < 0) return;
    std::string out = line + "\n";
    ssize_t ignored = ::write(stamp_fd, out.data(), out.size());  // a short pipe write cannot split
    (void)ignored;
}

void stamp(const char* name) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    emit(std::string(name) + " " + std::to_string(ns));
}

// "<what> <wall-clock ms>": the page's own moment goes out as "<what>-wall";
// the moment the UI process hears of the script and the render as "-seen".
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    std::string t = text ? text : "";
    g_free(text);
    auto space = t.find(' ');
    std::string what = t.substr(0, space);
    if (space == std::string::npos) return;
    if (what == "error") {
        emit("info page-error " + t.substr(space + 1));  // the page's own failure, shown with the figures
        return;
    }
    if (what != "script" && what != "render" && what != "request" && what != "fetched") return;
    if (what == "script" || what == "render") stamp((what + "-seen").c_str());
    emit(what + "-wall " + t.substr(space + 1));
}

void report_sizes(WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    int w = 0, h = 0;
    if (GTK_IS_WINDOW(top)) gtk_window_get_size(GTK_WINDOW(top), &w, &h);
    emit("info window-size " + std::to_string(w) + "x" + std::to_string(h));
    emit("info view-size " + std::to_string(gtk_widget_get_allocated_width(GTK_WIDGET(view))) + "x" +
         std::to_string(gtk_widget_get_allocated_height(GTK_WIDGET(view))));
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) stamp("committed");
    if (event == WEBKIT_LOAD_FINISHED) {
        stamp("finished");
        report_sizes(view);
    }
}

// ---- the launcher's scheme, served to the sample browser

struct Served {
    std::string body, type, policy;
};

const std::map<std::string, Served>& served() {
    static const std::map<std::string, Served> table = [] {
        std::map<std::string, Served> out;
        std::ifstream index(assets_dir() + "/assets.index");
        std::string line;
        while (std::getline(index, line)) {
            auto a = line.find('\t'), b = line.find('\t', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            std::string key = line.substr(0, a);
            std::ifstream file(assets_dir() + key, std::ios::binary);
            std::stringstream bytes;
            bytes << file.rdbuf();
            out[key] = {bytes.str(), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
        }
        return out;
    }();
    return table;
}

void finish(WebKitURISchemeRequest* request, guint status, const std::string& body, const std::string& type,
            const std::string& policy) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", type.c_str());
    if (!policy.empty()) soup_message_headers_append(h, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto it = path ? served().find(path) : served().end();
    if (it == served().end()) return finish(request, 404, "not found", "text/plain", "");
    finish(request, 200, it->second.body, it->second.type, it->second.policy);
}

using register_t = void (*)(WebKitWebContext*, const gchar*, WebKitURISchemeRequestCallback, gpointer,
                            GDestroyNotify);

register_t real_register() {
    static register_t real = reinterpret_cast<register_t>(dlsym(RTLD_NEXT, "webkit_web_context_register_uri_scheme"));
    return real;
}

// As the launcher does it: on the new web context, before any view loads.
void serve_the_launchers_scheme(WebKitWebContext* context) {
    static bool done = false;
    if (done) return;
    done = true;
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quorvin");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorvin");
    real_register()(context, "quorvin", on_asset_request, nullptr, nullptr);
}

void size_the_window(WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!GTK_IS_WINDOW(top)) return;
    gtk_window_set_default_size(GTK_WINDOW(top), window_width, window_height);
    gtk_window_resize(GTK_WINDOW(top), window_width, window_height);
}

const char* cache_model_name(WebKitCacheModel m) {
    switch (m) {
        case WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER: return "document-viewer";
        case WEBKIT_CACHE_MODEL_WEB_BROWSER: return "web-browser";
        case WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER: return "document-browser";
    }
    return "?";
}

const char* policy_name(WebKitHardwareAccelerationPolicy p) {
    switch (p) {
        case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS: return "always";
        case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER: return "never";
        default: return "other";
    }
}

void describe(WebKitWebView* view) {
    WebKitWebContext* context = webkit_web_view_get_context(view);
    WebKitSettings* s = webkit_web_view_get_settings(view);
    WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view);
    emit(std::string("info cache-model ") + cache_model_name(webkit_web_context_get_cache_model(context)));
    emit(std::string("info hardware-acceleration ") + policy_name(webkit_settings_get_hardware_acceleration_policy(s)));
    emit(std::string("info developer-extras ") + (webkit_settings_get_enable_developer_extras(s) ? "1" : "0"));
    emit(std::string("info ephemeral ") + (webkit_website_data_manager_is_ephemeral(data) ? "1" : "0"));
    emit(std::string("info sandbox ") + (webkit_web_context_get_sandbox_enabled(context) ? "1" : "0"));
    emit(std::string("info page-cache ") + (webkit_settings_get_enable_page_cache(s) ? "1" : "0"));
    emit(std::string("info webgl ") + (webkit_settings_get_enable_webgl(s) ? "1" : "0"));
    emit(std::string("info media ") + (webkit_settings_get_enable_media(s) ? "1" : "0"));
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    int w = 0, h = 0;
    if (GTK_IS_WINDOW(top)) gtk_window_get_default_size(GTK_WINDOW(top), &w, &h);
    emit("info window-default-size " + std::to_string(w) + "x" + std::to_string(h));
}

void hook(WebKitWebView* view) {
    hooked = true;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    if (content) {
        webkit_user_content_manager_register_script_message_handler(content, handler_name);
        g_signal_connect(content, "script-message-received::quorvinBench", G_CALLBACK(on_message), nullptr);
        std::string source = std::string(watcher_js) + "(" + quoted(module_path()) + ");";
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    if (window_width > 0 && window_height > 0) size_the_window(view);
    describe(view);
}

__attribute__((constructor)) void start() {
    if (const char* fd = std::getenv("QUORVIN_BENCH_FD")) {
        stamp_fd = std::atoi(fd);
        if (stamp_fd >= 0) ::fcntl(stamp_fd, F_SETFD, FD_CLOEXEC);
    }
    if (const char* m = std::getenv("QUORVIN_BENCH_MODULE")) module_path() = m;
    if (const char* a = std::getenv("QUORVIN_BENCH_ASSETS")) assets_dir() = a;
    if (const char* w = std::getenv("QUORVIN_BENCH_WINDOW")) std::sscanf(w, "%dx%d", &window_width, &window_height);
    ::unsetenv("QUORVIN_BENCH_FD");
    ::unsetenv("QUORVIN_BENCH_MODULE");
    ::unsetenv("QUORVIN_BENCH_ASSETS");
    ::unsetenv("QUORVIN_BENCH_WINDOW");
    ::unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    using real_t = void (*)(WebKitWebView*, const gchar*);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
    if (!hooked && view) {
        stamp("view");
        hook(view);
        // The sample browser opens the launcher's page through its scheme.
        if (!assets_dir().empty()) uri = app_page;
    }
    real(view, uri);
}

// The sample browser registers a scheme of its own right after it makes its
// web context; the launcher's scheme goes onto that context at that moment.
extern "C" __attribute__((visibility("default"))) void webkit_web_context_register_uri_scheme(
    WebKitWebContext* context, const gchar* scheme, WebKitURISchemeRequestCallback callback, gpointer user_data,
    GDestroyNotify destroy) {
    real_register()(context, scheme, callback, user_data, destroy);
    if (!assets_dir().empty() && context) serve_the_launchers_scheme(context);
}
