#include "settings.hpp"

#include <algorithm>
#include <cstdint>

#include "framework/updater.hpp"

namespace gen_context {

bool is_lower_host(std::string_view host) {
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

// "https://host" or "https://host:port", lower case, nothing after: it is
// written into the page policy and into addresses, so nothing else may pass.
bool is_https_origin(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (!text.starts_with(scheme)) return false;
    std::string_view rest = text.substr(scheme.size());
    auto colon = rest.find(':');
    std::string_view host = rest.substr(0, colon);
    if (!is_lower_host(host)) return false;
    if (colon == std::string_view::npos) return true;
    std::string_view port = rest.substr(colon + 1);
    return !port.empty() && port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The updater's key: standard base64 of a minisign public-key file, a
// comment line and the key line ("Ed", an 8-byte key id and a 32-byte
// Ed25519 key). The launcher's own reader decides, so that the build takes
// exactly the keys the launcher can read; nothing checks the length, which
// follows the key id (minisign prints it without leading zeros).
std::optional<std::string> check_minisign_key(std::string_view value) {
    auto key = framework::updater::read_public_key(value);
    if (key) return std::nullopt;
    return "not a minisign public-key file in base64 (" + key.error() +
           "): expected the base64 of the whole file that minisign -G writes, its comment line and its key line";
}

std::map<std::string, Setting> read_settings(const std::vector<std::string>& assignments) {
    std::map<std::string, Setting> settings;
    for (const auto& assignment : assignments) {
        auto eq = assignment.find('=');
        if (eq == std::string::npos || eq == 0) fail("--set " + assignment, "expected NAME=VALUE");
        std::string name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
        std::optional<std::string> fault;
        if (name == "PLAYER_ORIGIN" || name == "DOWNLOAD_ORIGIN") {
            if (!is_https_origin(value)) fault = "expected an HTTPS origin such as https://host.example (lower case, no path)";
        } else if (name == "UPDATE_PUBKEY") {
            fault = check_minisign_key(value);
        } else {
            fault = "unknown setting (known: PLAYER_ORIGIN, DOWNLOAD_ORIGIN, UPDATE_PUBKEY)";
        }
        if (fault) fail("setting " + name + " = \"" + value + "\"", *fault);
        if (!settings.emplace(name, Setting{value}).second) fail("setting " + name, "given twice");
    }
    return settings;
}

// Replaces every "@NAME@" in the configuration's texts with its setting.
void substitute(json& value, std::map<std::string, Setting>& settings, const std::string& file) {
    if (value.is_string()) {
        std::string text = value.get<std::string>(), out;
        std::size_t pos = 0;
        while (true) {
            auto open = text.find('@', pos);
            if (open == std::string::npos) break;
            auto close = text.find('@', open + 1);
            if (close == std::string::npos) break;
            std::string name = text.substr(open + 1, close - open - 1);
            bool placeholder = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || c == '_';
            });
            if (!placeholder) {
                out += text.substr(pos, close - pos);
                pos = close;
                continue;
            }
            auto found = settings.find(name);
            if (found == settings.end()) fail(file, "\"@" + name + "@\" needs the build setting " + name + " (--set)");
            found->second.used = true;
            out += text.substr(pos, open - pos) + found->second.value;
            pos = close + 1;
        }
        value = out + text.substr(pos);
    } else if (value.is_array() || value.is_object()) {
        for (auto& member : value) substitute(member, settings, file);
    }
}

}  // namespace gen_context
