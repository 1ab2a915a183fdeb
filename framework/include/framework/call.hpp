#pragma once
// One page call: what was asked, who asked, and the means to answer it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.hpp"
#include "framework/app_handle.hpp"
#include "framework/args_text.hpp"
#include "framework/error.hpp"

namespace framework {

struct Answer {
    Answer() = default;
    Answer(bool is_ok, nlohmann::json v) : ok(is_ok), value(std::move(v)) {}
    Answer(bool is_ok, std::nullptr_t, std::string json_text) : ok(is_ok), text(std::move(json_text)) {}

    bool ok = true;        // false: `value` is the error value
    nlohmann::json value;  // null included
    // Already serialised JSON, sent as it is instead of `value`: records
    // written by hand keep their member order this way.
    std::optional<std::string> text;

    std::string body() const;
};

// Takes exactly one answer, from any thread; the answer itself is delivered
// on the main thread. Copies share the one answer. When the last copy goes
// without an answer, the call is answered with an error, so no page waits for
// ever.
class Responder {
public:
    using Deliver = std::function<void(Answer)>;                 // runs on the main thread
    using Post = std::function<bool(std::function<void()>)>;   // false: the task will never run

    Responder(std::string command, Deliver deliver, Post post);

    // False (and nothing sent) when the call was answered already.
    bool resolve(nlohmann::json value) const;
    bool reject(nlohmann::json value) const;
    // The same with a JSON text the caller vouches for (one valid JSON value).
    bool resolve_text(std::string json_text) const;
    bool reject_text(std::string json_text) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A channel the page made (serialised as "__CHANNEL__:<id>"): messages go to
// that one web view, in order.
class Channel {
public:
    Channel(AppHandle app, std::string webview, std::uint64_t id)
        : app_(std::move(app)), webview_(std::move(webview)), id_(id) {}

    // Any thread. Fails only when the main thread takes no more tasks.
    std::expected<void, Error> send(const nlohmann::json& message) const;

    std::uint64_t id() const { return id_; }
    const std::string& webview() const { return webview_; }

private:
    AppHandle app_;
    std::string webview_;
    std::uint64_t id_;
};

// The error of a failed argument extraction, in the framework's own words.
Error invalid_args(std::string_view command, std::string_view key, std::string_view detail);

struct Call {
    std::string command;
    // Always an object. A member too large to parse up front (see
    // args_text.hpp) is not in it; the accessors below find it all the same.
    nlohmann::json args = nlohmann::json::object();
    std::string window_label;
    std::string webview_label;
    acl::Origin origin;
    std::vector<acl::GrantEntry> grants;
    AppHandle app;
    Responder responder;
    // The argument object as the page sent it; none for a call made here.
    std::shared_ptr<const ArgsText> args_text = {};

    // The page's argument under `key`, converted. Supported: bool (true and
    // false only), double (any JSON number), std::string (strings only),
    // std::int64_t (whole numbers in range), nlohmann::json (any value).
    template <class T>
    std::expected<T, Error> arg(std::string_view key) const;

    // Whether the page passed `key` at all.
    bool has(std::string_view key) const {
        return (args.is_object() && args.contains(key)) || (args_text && args_text->find(key));
    }

    // The same through a reader of the caller's, for records: the reader
    // gets the value and answers the record or a description of what is wrong.
    template <class Reader>
    auto arg_with(std::string_view key, Reader&& reader) const
        -> std::expected<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type, Error> {
        nlohmann::json held;
        auto value = find(key, held);
        if (!value) return std::unexpected(value.error());
        auto read = reader(**value);
        if (!read) return std::unexpected(invalid_args(command, key, read.error()));
        return std::move(*read);
    }

    // The same with the member's JSON text as the page wrote it, for a
    // reader of text: a large record then never becomes a DOM.
    template <class Reader>
    auto arg_with_text(std::string_view key, Reader&& reader) const
        -> std::expected<typename std::invoke_result_t<Reader, std::string_view>::value_type, Error> {
        std::string held;
        auto text = member_text(key, held);
        if (!text) return std::unexpected(text.error());
        auto read = reader(*text);
        if (!read) return std::unexpected(invalid_args(command, key, read.error()));
        return std::move(*read);
    }

    // A channel the page passed under `key`.
    std::expected<Channel, Error> channel(std::string_view key) const;

    // The managed state of type T; fails only when none was registered.
    template <class T>
    std::expected<std::shared_ptr<T>, Error> state() const {
        if (auto s = app.state<T>()) return s;
        return std::unexpected(missing_state());
    }

    bool resolve(nlohmann::json value) const { return responder.resolve(std::move(value)); }
    bool reject(nlohmann::json value) const { return responder.reject(std::move(value)); }
    bool resolve_text(std::string json_text) const { return responder.resolve_text(std::move(json_text)); }
    bool reject_text(std::string json_text) const { return responder.reject_text(std::move(json_text)); }

private:
    // The value under `key`: in `args`, or a large member parsed into `held`.
    std::expected<const nlohmann::json*, Error> find(std::string_view key, nlohmann::json& held) const;
    // The text under `key`: the page's own, or `args`' value written into `held`.
    std::expected<std::string_view, Error> member_text(std::string_view key, std::string& held) const;
    Error missing_state() const;
};

template <>
std::expected<bool, Error> Call::arg<bool>(std::string_view key) const;
template <>
std::expected<double, Error> Call::arg<double>(std::string_view key) const;
template <>
std::expected<std::int64_t, Error> Call::arg<std::int64_t>(std::string_view key) const;
template <>
std::expected<std::string, Error> Call::arg<std::string>(std::string_view key) const;
template <>
std::expected<nlohmann::json, Error> Call::arg<nlohmann::json>(std::string_view key) const;

// The command handler of the application: true when it took the call (and
// will answer it), false for a name it does not know.
using CommandHandler = std::function<bool(Call)>;

}  // namespace framework
