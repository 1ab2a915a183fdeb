/*
 * Builds the JavaScript snippets the native side runs in a page. internals_script installs one
 * global object per page, which holds event listeners and channel callbacks. deliver_script and
 * channel_script call into that object, and they do nothing when it is absent. Every value is
 * embedded as a JSON literal by script_value.
 */
#include "framework/page_script.hpp"

namespace framework {

std::string script_value(const nlohmann::json& value) {
    // ensure_ascii: U+2028 and U+2029 stay escaped, and the text is the same
    // in any encoding the engine might assume.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string internals_script(std::string_view label, std::string_view webview) {
    std::string s;
    s += "(function () {\n";
    // Because of this check, running the script again on the same page keeps the existing
    // listeners and channels.
    s += "  if (window.__QUORVIN_INTERNALS__) return;\n";
    s += "  var listeners = new Map();\n";
    s += "  var channels = new Map();\n";
    s += "  window.__QUORVIN_INTERNALS__ = {\n";
    s += "    label: " + script_value(std::string(label)) + ",\n";
    s += "    webview: " + script_value(std::string(webview)) + ",\n";
    s += "    listeners: listeners,\n";
    s += "    channels: channels,\n";
    s += "    deliver: function (event, payload) {\n";
    s += "      var byId = listeners.get(event);\n";
    s += "      if (!byId) return;\n";
    // The entries are copied first, so listeners added or removed during a delivery do not change
    // the current round. An exception in one listener is logged, and the others still run.
    s += "      Array.from(byId.entries()).forEach(function (entry) {\n";
    s += "        try { entry[1]({ event: event, id: entry[0], payload: payload }); }\n";
    s += "        catch (e) { console.error(e); }\n";
    s += "      });\n";
    s += "    },\n";
    s += "    channel: function (id, message) {\n";
    s += "      var cb = channels.get(id);\n";
    s += "      if (cb) cb(message);\n";
    s += "    }\n";
    s += "  };\n";
    s += "})();\n";
    return s;
}

std::string opener_script() {
    // Handles only primary-button clicks without Meta or Alt held, on links that either target
    // _blank or are clicked with Ctrl or Shift. It also requires an http, https, mailto or tel
    // URL. Such a click is stopped, and the absolute URL is posted to the ipc scheme's open_url
    // command.
    return R"js((function () {
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, window.location.href); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    fetch('ipc://localhost/' + encodeURIComponent('plugin:opener|open_url'), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
      body: JSON.stringify({ url: url.href })
    }).catch(function (err) { console.error(err); });
  });
})();
)js";
}

std::string deliver_script(std::string_view event, const nlohmann::json& payload) {
    return deliver_script_text(event, script_value(payload));
}

std::string deliver_script_text(std::string_view event, std::string_view payload_script) {
    // The leading existence check makes the script a no-op in a page without the internals object.
    std::string s = "window.__QUORVIN_INTERNALS__ && window.__QUORVIN_INTERNALS__.deliver(";
    s += script_value(std::string(event));
    s += ", ";
    s += payload_script;
    s += ");";
    return s;
}

std::string channel_script(std::uint64_t id, const nlohmann::json& message) {
    // The id is written as a number literal, so the page's channels Map must key its callbacks by
    // number.
    return "window.__QUORVIN_INTERNALS__ && window.__QUORVIN_INTERNALS__.channel(" + std::to_string(id) + ", " +
           script_value(message) + ");";
}

}  // namespace framework
