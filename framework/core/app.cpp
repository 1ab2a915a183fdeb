/*
 * Runs the application behind its web views. `Builder` gathers the parts (handlers, plugins,
 * states, listeners); `build` wraps them in a `RunningApp` owned by a shared pointer and runs
 * `init`, and `App::run` starts the platform loop, which calls `ready` to make the configured
 * windows and run the setup hook. A page call reaches `handle_ipc`, which checks it, decodes the
 * command name, reads the arguments and builds a `Call` whose `Responder` answers as an HTTP
 * response; `route` asks the `Authority` and hands the call to the application handler, a plugin
 * or the framework's event, window, opener and process commands. Emitted events gather in one open
 * batch posted to the main loop, where `deliver` turns them into scripts for each listening web
 * view; `post_in_order` closes that batch so later events follow the posted task.
 */
#include "framework/platform.hpp"

#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "framework/args_text.hpp"
#include "framework/page_script.hpp"
#include "framework/xdg.hpp"

namespace framework {

using nlohmann::json;

namespace {

// Given to every request that fails the first check in `handle_ipc`, before anything of it is
// parsed.
IpcResponse refused() {
    // No CORS header: the page's fetch fails outright and learns nothing.
    return IpcResponse{403, {{"Content-Type", "text/plain"}}, "refused"};
}

// A successful answer is sent with status 200 and a failed one with 400. Ready text is used as it
// stands; otherwise `body()` writes the value out. The CORS header only admits `app_origin`.
IpcResponse answer_response(Answer answer) {
    // The answer's text moves into the response: a plan can be a few hundred MB.
    std::string body = answer.text ? std::move(*answer.text) : answer.body();
    return IpcResponse{answer.ok ? 200 : 400,
                       {{"Content-Type", "application/json"},
                        {"Access-Control-Allow-Origin", std::string(app_origin)}},
                       std::move(body)};
}

// The rejection `route` sends when no handler took the call and none answered it.
std::string not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

// "plugin:<group>|<name>" -> (group, name)
std::optional<std::pair<std::string_view, std::string_view>> split_plugin(std::string_view command) {
    // Example: "plugin:window|close" gives ("window", "close"). "plugin:window", with no bar, and
    // any name without the prefix give nullopt. Both views point into `command`'s characters, so
    // the caller's string must outlive them.
    constexpr std::string_view prefix = "plugin:";
    if (command.substr(0, prefix.size()) != prefix) return std::nullopt;
    command.remove_prefix(prefix.size());
    auto bar = command.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return std::pair{command.substr(0, bar), command.substr(bar + 1)};
}

// `_exit` skips atexit handlers and static destructors, so anything still buffered must be flushed
// here or it is lost.
[[noreturn]] void end_process(int status) {
    // Worker threads of the application may still run; static destructors
    // racing them could crash the exit and change the status. Flush what was
    // written and leave at once.
    std::fflush(nullptr);
    std::cerr.flush();
    std::cout.flush();
    ::_exit(status);
}

}  // namespace

// Only ASCII letters, digits, '-', '_', '/' and ':' are allowed, and the label must not be empty.
// For example "main" passes, while "my window" fails on its space.
bool valid_window_label(std::string_view label) {
    if (label.empty()) return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '/' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Decodes each "%XY" with either letter case, so "plugin%3Aevent%7Clisten" gives
// "plugin:event|listen". '+' stays as it is. A '%' with fewer than two characters after it, or
// with a non-hex digit, makes the whole text fail.
std::optional<std::string> percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Anything holding "://" is taken as a full URL. Otherwise the leading slashes are dropped, so
// "index.html" and "//index.html" both become `app_origin` + "/index.html".
std::string window_page_url(std::string_view configured) {
    if (configured.find("://") != std::string_view::npos) return std::string(configured);
    while (!configured.empty() && configured.front() == '/') configured.remove_prefix(1);
    return std::string(app_origin) + "/" + std::string(configured);
}

RunningApp::RunningApp(Context context, AppParts parts, std::unique_ptr<Platform> platform)
    : context_(std::move(context)), parts_(std::move(parts)), platform_(std::move(platform)),
      main_thread_(std::this_thread::get_id()) {}

RunningApp::~RunningApp() = default;

std::expected<void, Error> RunningApp::init() {
    // Taken again here, so the main thread is the one that runs `init`, not necessarily the one
    // that built the object.
    main_thread_ = std::this_thread::get_id();
    if (auto r = platform_->init(*this); !r) return r;
    // Plugins are set up in the map's key order. Each gets the entry under its group in
    // `config.plugins`, or null when there is none or `plugins` is not an object. The first
    // failure stops `init`, and the error names that group.
    for (auto& [group, plugin] : parts_.plugins) {
        if (!plugin.setup) continue;
        auto entry = context_.config.plugins.is_object() ? context_.config.plugins.find(group)
                                                          : context_.config.plugins.end();
        const nlohmann::json config = entry != context_.config.plugins.end() ? *entry : nlohmann::json();
        if (auto r = plugin.setup(handle(), config, context_.package); !r) {
            return std::unexpected(Error{"plugin " + group + ": " + r.error().message});
        }
    }
    return {};
}

// Needs `shared_from_this`, so it only works once the object is owned by a shared pointer, as
// `build` ensures. It cannot be called from the constructor.
AppHandle RunningApp::handle() { return AppHandle(shared_from_this()); }

std::vector<std::string> RunningApp::page_scripts(std::string_view label, std::string_view webview) const {
    // The internals script always comes first. The opener's script is added only when opener
    // options were given and they ask for it.
    std::vector<std::string> scripts{internals_script(label, webview)};
    if (parts_.opener && parts_.opener->page_script) scripts.push_back(opener_script());
    return scripts;
}

std::optional<int> RunningApp::exit_status() const {
    int s = exit_status_.load();
    // Empty until `exit` has begun or a status has been stored.
    if (s < 0 && !exiting_.load()) return std::nullopt;
    return s;
}

std::vector<std::shared_ptr<Window>> RunningApp::windows() const {
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [_, w] : windows_) out.push_back(w);
    return out;
}

std::set<std::string> RunningApp::listened_events(std::string_view webview) const {
    std::set<std::string> out;
    if (auto it = listeners_.find(webview); it != listeners_.end()) {
        for (auto& [event, ids] : it->second) {
            // Events whose id set has emptied are left out.
            if (!ids.empty()) out.insert(event);
        }
    }
    return out;
}

// ---- page calls ----

void RunningApp::handle_ipc(IpcRequest request, IpcRespond respond) {
    // Checked before anything is read: only a POST from a page of the app
    // origin gets anywhere. A frame of another origin sends its own origin,
    // and a no-cors request none at all.
    if (request.method != "POST" || !request.origin || *request.origin != app_origin ||
        request.uri.substr(0, ipc_prefix.size()) != ipc_prefix) {
        respond(refused());
        return;
    }
    // Everything after the prefix, cut at the first '?' or '#', is the still-encoded command name.
    std::string_view raw = std::string_view(request.uri).substr(ipc_prefix.size());
    raw = raw.substr(0, raw.find_first_of("?#"));
    auto command = percent_decode(raw);
    if (!command) {
        respond(answer_response(Answer{false, json("invalid command name")}));
        return;
    }

    json args = json::object();
    std::shared_ptr<const ArgsText> args_text;
    // An empty body is allowed: the call gets an empty object as its arguments and no args text.
    if (!request.body.empty()) {
        // The body is moved in, so the request no longer holds it.
        auto read = read_args(std::move(request.body));
        if (!read) {
            respond(answer_response(Answer{false, json("invalid args for command `" + *command +
                                                       "`: the arguments must be one JSON object")}));
            return;
        }
        args = std::move(read->small);
        args_text = std::make_shared<const ArgsText>(std::move(read->text));
    }

    auto weak = weak_from_this();
    Responder responder(
        *command, [respond = std::move(respond)](Answer a) { respond(answer_response(std::move(a))); },
        [weak](std::function<void()> task) {
            auto self = weak.lock();
            return self && self->post_in_order(std::move(task));
        });

    // Every page call counts as coming from the local origin. The grants stay empty until `route`
    // fills them in from the decision.
    Call call{*command,
              std::move(args),
              std::move(request.window_label),
              std::move(request.webview_label),
              acl::Origin{acl::OriginKind::local, {}},
              {},
              handle(),
              responder,
              std::move(args_text)};
    route(std::move(call), *command);
}

void RunningApp::route(Call call, std::string_view command_view) {
    std::string command(command_view);
    Responder responder = call.responder;  // ours, so a call dropped unanswered is still answered below

    // A refusal is answered with the authority's message, and no handler ever sees the call.
    auto decision = context_.authority.decide(command, call.window_label, call.webview_label, call.origin);
    if (!decision) {
        responder.reject(json(decision.error()));
        return;
    }
    call.grants = std::move(decision->grants);

    bool taken = false;
    if (decision->route == acl::Decision::Route::application) {
        // Every handler reports whether it took the call. The call is moved in, but `responder`
        // above is a copy.
        if (parts_.handler) taken = parts_.handler(std::move(call));
    } else if (auto parts = split_plugin(command)) {
        auto [group, name] = *parts;
        if (auto it = parts_.plugins.find(group); it != parts_.plugins.end()) {
            taken = it->second.handler && it->second.handler(std::move(call));
        } else {
            // Reached only when no plugin has registered the group, so a plugin group named like a
            // framework group takes its place.
            taken = framework_command(call, group, name);
        }
    }
    // A handler that answered but returned false is not answered a second time.
    if (!taken && !responder.answered()) responder.reject(json(not_found(command)));
}

bool RunningApp::framework_command(const Call& call, std::string_view group, std::string_view name) {
    // The opener and process groups exist only when their options were given to the `Builder`.
    // Otherwise the call falls through to "not found".
    if (group == "event") return event_command(call, name);
    if (group == "window") return window_command(call, name);
    if (group == "opener" && parts_.opener) return opener_command(call, name);
    if (group == "process" && parts_.process) return process_command(call, name);
    return false;
}

bool RunningApp::event_command(const Call& call, std::string_view name) {
    auto event_arg = [&]() -> std::expected<std::string, Error> {
        auto e = call.arg<std::string>("event");
        if (e && !valid_event_name(*e)) return std::unexpected(invalid_args(call.command, "event", "invalid event name"));
        return e;
    };
    auto payload_arg = [&]() -> json { return call.arg<json>("payload").value_or(json()); };

    if (name == "listen") {
        auto event = event_arg();
        // The comma returns true after the rejection, so the call counts as taken and is not also
        // answered "not found".
        if (!event) return call.reject(event.error().message), true;
        // Ids come from one counter for the whole app and are stored under the calling web view's
        // label, then under the event's name.
        auto id = ++next_listener_;
        listeners_[call.webview_label][*event].insert(id);
        call.resolve(id);
        return true;
    }
    if (name == "unlisten") {
        auto event = event_arg();
        if (!event) return call.reject(event.error().message), true;
        auto id = call.arg<std::int64_t>("eventId");
        if (!id) return call.reject(id.error().message), true;
        if (auto w = listeners_.find(call.webview_label); w != listeners_.end()) {
            if (auto e = w->second.find(*event); e != w->second.end()) {
                // An unknown web view, event or id still resolves with null. An event left with no
                // ids is removed, so `deliver` and `listened_events` skip it.
                e->second.erase(static_cast<std::uint64_t>(*id));
                if (e->second.empty()) w->second.erase(e);
            }
        }
        call.resolve(nullptr);
        return true;
    }
    if (name == "emit" || name == "emit_to") {
        std::optional<std::string> target;
        if (name == "emit_to") {
            auto t = call.arg<std::string>("target");
            if (!t) return call.reject(t.error().message), true;
            target = std::move(*t);
        }
        auto event = event_arg();
        if (!event) return call.reject(event.error().message), true;
        // Without a target the event goes to every listening web view. With one, only the web view
        // labelled that way gets it.
        auto sent = emit_json(std::move(target), std::move(*event), payload_arg());
        if (sent) call.resolve(nullptr);
        else call.reject(sent.error().message);
        return true;
    }
    return false;
}

bool RunningApp::window_command(const Call& call, std::string_view name) {
    using Op = std::expected<void, Error> (Window::*)();
    Op op = nullptr;
    if (name == "minimize") op = &Window::minimize;
    else if (name == "close") op = &Window::close;
    else if (name == "start_dragging") op = &Window::start_dragging;
    else if (name == "internal_toggle_maximize") op = &Window::toggle_maximize;
    // Names other than these four are not window commands, and `route` answers them "not found".
    if (!op) return false;

    // A page steers its own window only: the grant was checked for the
    // calling window, so a label naming another one is not honoured.
    if (call.has("label")) {
        auto label = call.arg<std::string>("label");
        if (!label) return call.reject(label.error().message), true;
        if (*label != call.window_label) {
            call.reject("window " + *label + " is not the calling window");
            return true;
        }
    }
    // The window looked up is always the caller's. A window that is gone or no longer alive is
    // rejected by name.
    auto w = window(call.window_label);
    if (!w || !w->alive()) {
        call.reject("window not found: " + call.window_label);
        return true;
    }
    // Answered first: closing the window takes its web view, and the page's
    // call with it.
    if (name == "close") {
        call.resolve(nullptr);
        (void)post([w] { (void)w->close(); });
        return true;
    }
    // Calls the chosen member on the window; its error text becomes the rejection.
    auto r = ((*w).*op)();
    if (r) call.resolve(nullptr);
    else call.reject(r.error().message);
    return true;
}

bool RunningApp::opener_command(const Call& call, std::string_view name) {
    if (name != "open_url") return false;
    auto url = call.arg<std::string>("url");
    if (!url) return call.reject(url.error().message), true;
    // Deny entries win over allow entries. A URL must also match some allow entry, so an empty
    // allow list refuses every URL. Entries without a string "url" never match.
    auto scope = context_.authority.global_scope("opener");
    auto matches = [&](const std::vector<json>& entries) {
        for (auto& e : entries) {
            if (e.is_object() && e.contains("url") && e["url"].is_string() &&
                acl::glob_match(e["url"].get<std::string>(), *url)) {
                return true;
            }
        }
        return false;
    };
    if (matches(scope.deny) || !matches(scope.allow)) {
        call.reject("not allowed to open url " + *url);
        return true;
    }
    auto opened = platform_->open_external(*url);
    if (opened) call.resolve(nullptr);
    else call.reject(opened.error().message);
    return true;
}

bool RunningApp::process_command(const Call& call, std::string_view name) {
    if (name == "exit") {
        int status = 0;
        if (call.has("code")) {
            auto code = call.arg<std::int64_t>("code");
            if (!code) return call.reject(code.error().message), true;
            // Values outside 0 to 255 are refused rather than cut down to fit.
            if (*code < 0 || *code > 255) {
                call.reject(invalid_args(call.command, "code", "an exit status is 0 to 255").message);
                return true;
            }
            status = static_cast<int>(*code);
        }
        call.resolve(nullptr);
        // After the answer has gone out.
        (void)post([self = shared_from_this(), status] { self->exit(status); });
        return true;
    }
    if (name == "restart") {
        call.resolve(nullptr);
        (void)post([self = shared_from_this()] {
            if (auto r = self->restart(); !r) std::cerr << "restart failed: " << r.error().message << '\n';
        });
        return true;
    }
    return false;
}

// ---- events ----

void RunningApp::deliver(std::vector<PendingEvent> events) {
    // The script of each event is made once, for the first web view that
    // listens to it.
    std::vector<std::string> scripts(events.size());
    // `listeners_` is keyed by web view label. Looking it up by window label relies on the
    // one-web-view-per-window rule stated below.
    for (auto& [l, w] : windows_) {
        if (!w->alive()) continue;
        // One web view per window, labelled like it.
        auto it = listeners_.find(l);
        if (it == listeners_.end()) continue;
        // Every event this web view listens to, in the order emitted, in one
        // evaluation: each still a call of its own to its listeners, which
        // the page's deliver keeps apart (one listener that throws stops no
        // other, nor the next event).
        std::string batch;
        for (std::size_t k = 0; k < events.size(); ++k) {
            const PendingEvent& e = events[k];
            // An event aimed at a label reaches only the web view with that label. Untargeted
            // events reach every listener.
            if (e.label && *e.label != l) continue;
            auto listened = it->second.find(e.event);
            if (listened == it->second.end() || listened->second.empty()) continue;
            // The script is built at most once per event and copied into each batch that needs it.
            if (scripts[k].empty()) scripts[k] = deliver_script_text(e.event, e.payload);
            if (!batch.empty()) batch += '\n';
            batch += scripts[k];
            // A page busy for long does not get one script of unbounded size.
            if (batch.size() >= MAX_EVENT_SCRIPT) {
                w->evaluate_script(std::move(batch));
                batch.clear();
            }
        }
        if (!batch.empty()) w->evaluate_script(std::move(batch));
    }
}

std::expected<void, Error> RunningApp::emit_json(std::optional<std::string> label, std::string event, json payload) {
    return emit_script(std::move(label), std::move(event), script_value(payload));
}

std::expected<void, Error> RunningApp::emit_script(std::optional<std::string> label, std::string event,
                                                std::string payload) {
    // Invalid names are refused before the lock is taken, and no batch is changed.
    if (!valid_event_name(event)) return std::unexpected(Error{"invalid event name: " + std::string(event)});
    std::lock_guard lock(events_mutex_);
    if (open_batch_) {
        // The delivery of the events before this one is the last thing
        // posted and has not run: this one goes with them, in its place.
        open_batch_->push_back(PendingEvent{std::move(label), std::move(event), std::move(payload)});
        return {};
    }
    auto batch = std::make_shared<std::vector<PendingEvent>>();
    batch->push_back(PendingEvent{std::move(label), std::move(event), std::move(payload)});
    // The posted task keeps the batch alive and only a weak reference to the app. If the app is
    // gone when it runs, the events are dropped.
    bool posted = platform_->post([weak = weak_from_this(), batch] {
        if (auto self = weak.lock()) self->deliver(self->close_batch(batch));
    });
    // On failure `open_batch_` stays unset, so the next emit tries to post again.
    if (!posted) return std::unexpected(Error{"the application is no longer running"});
    open_batch_ = std::move(batch);
    return {};
}

std::vector<RunningApp::PendingEvent> RunningApp::close_batch(const std::shared_ptr<std::vector<PendingEvent>>& batch) {
    std::lock_guard lock(events_mutex_);
    // Reset only if this batch is still the open one. `post_in_order` may already have closed it,
    // and a newer batch may be open.
    if (open_batch_ == batch) open_batch_.reset();
    // Moved out under the lock, so no emitter can add to the batch while it is being taken.
    return std::move(*batch);
}

bool RunningApp::post_in_order(std::function<void()> task) {
    std::lock_guard lock(events_mutex_);
    // Events emitted after this task must reach the page after it runs, as
    // they would have one by one.
    open_batch_.reset();
    return platform_->post(std::move(task));
}

// What page script the payload text becomes: as written when it is plain
// JSON already (most are, and a check sends tens of thousands), else parsed
// and written anew in ASCII; nothing that is not JSON travels into a page.
namespace {
std::expected<std::string, Error> payload_script(std::string_view event, std::string_view payload_json) {
    // Text that passes the check is sent as it was given. Anything else is parsed without
    // exceptions and rewritten; text that is not JSON is refused, with the event named.
    if (is_plain_json(payload_json)) return std::string(payload_json);
    auto payload = json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) return std::unexpected(Error{"event payload is not JSON: " + std::string(event)});
    return script_value(payload);
}
}  // namespace

std::expected<void, Error> RunningApp::emit_all(std::string_view event, std::string_view payload_json) {
    auto payload = payload_script(event, payload_json);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return emit_script(std::nullopt, std::string(event), std::move(*payload));
}

std::expected<void, Error> RunningApp::emit_to(std::string_view label, std::string_view event,
                                            std::string_view payload_json) {
    auto payload = payload_script(event, payload_json);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return emit_script(std::string(label), std::string(event), std::move(*payload));
}

// ---- windows ----

void RunningApp::handle_window_event(Window& window, const WindowEvent& event) {
    // Copied first, because the destroyed case below may drop the map's reference to the window.
    std::string label = window.label();
    std::shared_ptr<Window> keep;  // the window outlives its own destruction event
    if (event.kind == WindowEvent::Kind::destroyed) {
        // Only an entry that is this very window is removed, so a newer window with the same label
        // keeps its place. Its listeners go with it.
        if (auto it = windows_.find(label); it != windows_.end() && it->second.get() == &window) {
            keep = it->second;
            windows_.erase(it);
            listeners_.erase(label);
        }
    }
    // The window's own handlers run first, then the app's listeners in the order they were added.
    window.dispatch_event(event);
    auto app = handle();
    for (auto& listener : parts_.window_listeners) listener(app, label, event);
}

std::shared_ptr<Window> RunningApp::window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<Window>, Error> RunningApp::create_window(const WindowConfig& config) {
    // Labels must pass `valid_window_label` and be unused. The platform's window is stored only
    // when creation succeeds.
    if (!valid_window_label(config.label)) return std::unexpected(Error{"invalid window label: " + config.label});
    if (windows_.contains(config.label)) {
        return std::unexpected(Error{"a window labelled " + config.label + " already exists"});
    }
    auto w = platform_->create_window(config);
    if (!w) return w;
    windows_.emplace(config.label, *w);
    return w;
}

void RunningApp::handle_second_instance(const std::vector<std::string>& args, const std::string& cwd) {
    // Both the optional and the callback inside it must be set for a second instance to be
    // handled.
    if (parts_.single_instance && *parts_.single_instance) (*parts_.single_instance)(handle(), args, cwd);
}

std::expected<void, Error> RunningApp::ready() {
    for (auto& config : context_.config.windows) {
        // Only windows marked `create` are made, in configuration order. The first failure stops
        // start-up before the setup hook runs.
        if (!config.create) continue;
        auto w = create_window(config);
        if (!w) return std::unexpected(Error{"window " + config.label + ": " + w.error().message});
    }
    return parts_.setup(handle());
}

// ---- the rest of the handle ----

std::expected<void, Error> RunningApp::post(std::function<void()> task) {
    if (!post_in_order(std::move(task))) return std::unexpected(Error{"the application is no longer running"});
    return {};
}

std::expected<std::filesystem::path, Error> RunningApp::local_data_dir() { return xdg::data_home(); }

std::expected<std::filesystem::path, Error> RunningApp::app_config_dir() {
    auto base = xdg::config_home();
    if (!base) return base;
    // The application folder is the config home joined with the identifier, so an empty identifier
    // has no folder.
    if (context_.config.identifier.empty()) return std::unexpected(Error{"unknown path"});
    return *base / context_.config.identifier;
}

std::expected<std::filesystem::path, Error> RunningApp::config_dir() { return xdg::config_home(); }

std::optional<WindowConfig> RunningApp::configured_window(std::string_view label) {
    for (const auto& w : context_.config.windows) {
        if (w.label == label) return w;
    }
    return std::nullopt;
}

std::shared_ptr<void> RunningApp::state(std::type_index type) {
    auto it = parts_.states.find(type);
    return it == parts_.states.end() ? nullptr : it->second;
}

void RunningApp::exit(int status) {
    // `exchange` lets exactly one call through; any later exit request is ignored, and its status
    // is lost.
    if (exiting_.exchange(true)) return;
    exit_status_ = status;
    // On the main thread the loop is told to quit at once. From elsewhere the quit is posted to
    // it.
    if (on_main_thread()) {
        platform_->quit(status);
        return;
    }
    // If the loop cannot take the request, nothing else will end the process.
    if (!post_in_order([self = shared_from_this(), status] { self->platform_->quit(status); })) {
        end_process(status);
    }
}

std::expected<void, Error> RunningApp::restart() { return platform_->restart(); }

// ---- App and Builder ----

App::App(std::shared_ptr<RunningApp> runtime) : runtime_(std::move(runtime)) {}

AppHandle App::handle() const { return runtime_->handle(); }

void App::run() {
    // The copy keeps the runtime alive inside the start-up task.
    auto runtime = runtime_;
    int status = runtime->platform().run_loop([runtime] {
        // A start-up failure ends the process with status 101, from inside the loop.
        if (auto r = runtime->ready(); !r) {
            std::cerr << "start-up failed: " << r.error().message << '\n';
            end_process(101);
        }
    });
    // The loop has ended: the windows go with the process.
    for (auto& w : runtime->windows()) {
        // Windows still alive are destroyed before the process exits with the loop's status.
        if (w->alive()) (void)w->destroy();
    }
    end_process(status);
}

Builder& Builder::single_instance(SecondInstanceCallback on_second_instance) {
    parts_.single_instance = std::move(on_second_instance);
    return *this;
}
Builder& Builder::call_body_limit(std::size_t bytes) {
    parts_.call_body_bytes = bytes;
    return *this;
}

Builder& Builder::opener(OpenerOptions options) {
    parts_.opener = options;
    return *this;
}
Builder& Builder::process(ProcessOptions options) {
    parts_.process = options;
    return *this;
}
Builder& Builder::plugin(std::string group, PluginHandler handler, PluginSetup setup) {
    // Registering the same group again replaces the earlier handler and setup.
    parts_.plugins[std::move(group)] = AppParts::Plugin{std::move(handler), std::move(setup)};
    return *this;
}
bool Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
    // Returns false when a state of that type is already there, and the first one stays.
    return parts_.states.emplace(type, std::move(state)).second;
}
Builder& Builder::setup(SetupHook hook) {
    parts_.setup = std::move(hook);
    return *this;
}
Builder& Builder::on_window_event(WindowEventListener listener) {
    // Listeners add up, and each is called in turn on every window event.
    parts_.window_listeners.push_back(std::move(listener));
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_.handler = std::move(handler);
    return *this;
}

std::expected<App, Error> Builder::build(Context context, std::unique_ptr<Platform> platform) && {
    auto runtime = std::make_shared<RunningApp>(std::move(context), std::move(parts_), std::move(platform));
    // If `init` fails, the runtime is dropped and only its error is returned.
    if (auto r = runtime->init(); !r) return std::unexpected(r.error());
    return App(std::move(runtime));
}

}  // namespace framework
