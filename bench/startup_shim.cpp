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
// path comes in QUORVIN_BENCH_MODULE. The shim removes its variables (and
// LD_PRELOAD) from the environment at load, so the engine's own processes
// start without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <webkit2/webkit2.h>

namespace {

int stamp_fd = -1;
std::string module_path;
bool hooked = false;

constexpr const char* handler_name = "quorvinBench";

// Called with the module script's path.
constexpr const char* watcher_js = R"JS((function (module) {
  var post = function (what, at) {
    try { window.webkit.messageHandlers.quorvinBench.postMessage(what + ' ' + at); } catch (e) {}
  };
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
    if (what != "script" && what != "render" && what != "request" && what != "fetched") return;
    if (what == "script" || what == "render") stamp((what + "-seen").c_str());
    emit(what + "-wall " + t.substr(space + 1));
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) stamp("committed");
    if (event == WEBKIT_LOAD_FINISHED) stamp("finished");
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
        std::string source = std::string(watcher_js) + "(" + quoted(module_path) + ");";
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    describe(view);
}

__attribute__((constructor)) void start() {
    if (const char* fd = std::getenv("QUORVIN_BENCH_FD")) {
        stamp_fd = std::atoi(fd);
        if (stamp_fd >= 0) ::fcntl(stamp_fd, F_SETFD, FD_CLOEXEC);
    }
    if (const char* m = std::getenv("QUORVIN_BENCH_MODULE")) module_path = m;
    ::unsetenv("QUORVIN_BENCH_FD");
    ::unsetenv("QUORVIN_BENCH_MODULE");
    ::unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    using real_t = void (*)(WebKitWebView*, const gchar*);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
    if (!hooked && view) {
        stamp("view");
        hook(view);
    }
    real(view, uri);
}
