#pragma once
// The script text the framework puts into pages: the internals object every
// page of the app origin gets at document start, the URL opener's link
// handler, and the one-line scripts that deliver events and channel messages.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framework {

// The app origin of every page the framework serves, and the one origin
// allowed to call commands.
inline constexpr std::string_view app_origin = "quorvin://localhost";
inline constexpr std::string_view ipc_prefix = "ipc://localhost/";

// Defines window.__QUORVIN_INTERNALS__ for the web view `webview` of the
// window `label`.
std::string internals_script(std::string_view label, std::string_view webview);

// Takes over links that would open a new window (target "_blank", or any
// link clicked with Ctrl or Shift held) and hands http, https, mailto and tel
// addresses to the system's opener.
std::string opener_script();

// Text of one value as page script sees it: JSON, all ASCII, so nothing in
// it can end the expression early.
std::string script_value(const nlohmann::json& value);

std::string deliver_script(std::string_view event, const nlohmann::json& payload);
// The same with the payload already as script_value (or is_plain_json) text.
std::string deliver_script_text(std::string_view event, std::string_view payload_script);
std::string channel_script(std::uint64_t id, const nlohmann::json& message);

}  // namespace framework
