/*
 * Carries a command's answer back to the page, and reads typed arguments out of an incoming call.
 * All copies of a Responder share one State. The first resolve or reject wins, and later ones
 * return false. If the last copy goes away unanswered, the State's destructor rejects the call, so
 * a command never stays silent. Each answer is posted to the main thread and handed to deliver
 * there. Call::arg finds a key in the parsed args object, or else in args_text, and checks the
 * JSON kind before converting. Channel pushes messages to a page by running a script in its web
 * view.
 */
#include "framework/call.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "framework/page_script.hpp"

namespace framework {

using nlohmann::json;

struct Responder::State {
    std::string command;
    Deliver deliver;
    Post post;
    std::atomic<bool> answered{false};

    bool send(Answer answer) {
        // exchange checks and sets the flag in one atomic step. If two threads answer at once,
        // exactly one of them gets through.
        if (answered.exchange(true)) return false;
        // If the main thread takes no more tasks the process is ending and
        // the page with it; there is nobody left to answer.
        post([deliver = deliver, answer = std::move(answer)]() mutable { deliver(std::move(answer)); });
        return true;
    }

    ~State() {
        // Runs when the last Responder copy is dropped. Example: an unanswered "save" is rejected
        // with "command save ended without an answer".
        if (!answered.load()) send(Answer{false, json("command " + command + " ended without an answer")});
    }
};

// The State is shared, so any copy of this Responder answers the same call.
Responder::Responder(std::string command, Deliver deliver, Post post)
    : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->deliver = std::move(deliver);
    state_->post = std::move(post);
}

bool Responder::resolve(json value) const { return state_->send(Answer{true, std::move(value)}); }
bool Responder::reject(json value) const { return state_->send(Answer{false, std::move(value)}); }
bool Responder::resolve_text(std::string text) const {
    // A text answer carries a body that is already serialized, and its value stays null.
    return state_->send(Answer{true, nullptr, std::move(text)});
}
bool Responder::reject_text(std::string text) const {
    return state_->send(Answer{false, nullptr, std::move(text)});
}

std::string Answer::body() const {
    if (text) return *text;
    // Without text, the value is written as compact JSON (indent -1). Invalid UTF-8 is replaced
    // rather than raising an exception.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool Responder::answered() const { return state_->answered.load(); }

std::expected<void, Error> Channel::send(const json& message) const {
    auto script = channel_script(id_, message);
    // The script is built on the calling thread. The web view is looked up again on the main
    // thread, so a window closed in the meantime is skipped without error.
    return app_.post([app = app_, webview = webview_, script = std::move(script)]() mutable {
        // A channel whose web view is gone has nobody to tell.
        if (auto window = app.get_window(webview); window && window->alive()) {
            window->evaluate_script(std::move(script));
        }
    });
}

Error invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
    // Example: ("open", "path", "expected a string, found a number") gives "invalid args `path`
    // for command `open`: expected a string, found a number".
    return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                 "`: " + std::string(detail)};
}

namespace {
const char* type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        // Signed, unsigned and floating numbers all read as "a number" in messages.
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "a number";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        default: return "an unknown value";
    }
}
std::string wrong_type(const json& v, const char* wanted) {
    return std::string("expected ") + wanted + ", found " + type_name(v);
}
}  // namespace

// The parsed args object is searched first. A member found only in args_text is parsed into held,
// which the caller owns, so the returned pointer is valid only as long as held is. The parse
// raises no exceptions, and a discarded result falls through to the missing-key error.
std::expected<const json*, Error> Call::find(std::string_view key, json& held) const {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) return &*it;
    }
    if (args_text) {
        if (const auto* m = args_text->find(key)) {
            held = json::parse(args_text->text(*m), nullptr, false);  // checked when the call came
            if (!held.is_discarded()) return &held;
        }
    }
    return std::unexpected(invalid_args(command, key, "missing required key " + std::string(key)));
}

// The lookup order is the reverse of find: the raw member text is preferred, so the text is what
// the page sent. A value found only in the parsed object is serialized into held, and the view
// points there.
std::expected<std::string_view, Error> Call::member_text(std::string_view key, std::string& held) const {
    if (args_text) {
        if (const auto* m = args_text->find(key)) return args_text->text(*m);
    }
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) {
            held = it->dump();
            return std::string_view(held);
        }
    }
    return std::unexpected(invalid_args(command, key, "missing required key " + std::string(key)));
}

Error Call::missing_state() const {
    return Error{"command `" + command + "` needs a managed state that the application did not register"};
}

template <>
std::expected<bool, Error> Call::arg<bool>(std::string_view key) const {
    json held;
    auto v = find(key, held);
    if (!v) return std::unexpected(v.error());
    // The check is strict: 1 or "true" is rejected.
    if (!(*v)->is_boolean()) return std::unexpected(invalid_args(command, key, wrong_type(**v, "a boolean")));
    return (*v)->get<bool>();
}

template <>
std::expected<double, Error> Call::arg<double>(std::string_view key) const {
    json held;
    auto v = find(key, held);
    if (!v) return std::unexpected(v.error());
    // Any kind of number is accepted. Integers above 2^53 may lose precision as doubles.
    if (!(*v)->is_number()) return std::unexpected(invalid_args(command, key, wrong_type(**v, "a number")));
    return (*v)->get<double>();
}

template <>
std::expected<std::int64_t, Error> Call::arg<std::int64_t>(std::string_view key) const {
    json held;
    auto v = find(key, held);
    if (!v) return std::unexpected(v.error());
    const json& j = **v;
    // Checked by kind first: get<int64_t>() would wrap large unsigned values
    // and truncate fractions without a word.
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
    // Example: 42 stored as unsigned returns 42, while 18446744073709551615 fails with "integer
    // out of range".
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
        return std::unexpected(invalid_args(command, key, "integer out of range"));
    }
    if (j.is_number_float()) {
        double d = j.get<double>();
        // The bounds are -2^63, inclusive, and 2^63, exclusive, both exact as doubles. 3.0 gives
        // 3, while 3.5 and 1e19 fail. NaN fails the trunc comparison, and an infinity fails the
        // bounds.
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
        return std::unexpected(invalid_args(command, key, "expected a whole number"));
    }
    return std::unexpected(invalid_args(command, key, wrong_type(j, "a whole number")));
}

template <>
std::expected<std::string, Error> Call::arg<std::string>(std::string_view key) const {
    json held;
    auto v = find(key, held);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(invalid_args(command, key, wrong_type(**v, "a string")));
    return (*v)->get<std::string>();
}

template <>
std::expected<json, Error> Call::arg<json>(std::string_view key) const {
    json held;
    auto v = find(key, held);
    if (!v) return std::unexpected(v.error());
    // Returns a copy of the value, of any kind, including null.
    return **v;
}

std::expected<Channel, Error> Call::channel(std::string_view key) const {
    auto text = arg<std::string>(key);
    if (!text) return std::unexpected(text.error());
    constexpr std::string_view prefix = "__CHANNEL__:";
    std::string_view s = *text;
    // A channel is a string of the form "__CHANNEL__:<decimal id>".
    if (s.substr(0, prefix.size()) != prefix) {
        return std::unexpected(invalid_args(command, key, "expected a channel"));
    }
    s.remove_prefix(prefix.size());
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    // from_chars takes an unsigned decimal, so "__CHANNEL__:12" gives 12. An empty id, "12x", "-1"
    // and an id above 2^64-1 are all rejected.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::unexpected(invalid_args(command, key, "expected a channel"));
    }
    return Channel(app, webview_label, id);
}

}  // namespace framework
