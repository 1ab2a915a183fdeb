// Build-time generator of the application context: reads the configuration,
// the permission catalogue, the windows' permission files and the application
// icon, checks them, resolves the grants, and writes one C++ source defining
// `framework::Context quorvin_lib::run_context::inner(framework::assets::Table)`.
// Nothing of these inputs is read by the launcher at run time.
//
//   gen_context --config launcher.json --catalogue catalogue.json
//               --capability main.json [--capability …] --icon icon.ico
//               --project-version 0.3.1 [--set NAME=VALUE …] --out context.cpp
//
// Any fault in the inputs stops the build with the file, the place in it and
// what is wrong; nothing is written then.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/updater.hpp"

namespace {

using json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    std::cerr << "gen_context: " << where << ": " << what << "\n";
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot read the file");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses a JSON file, refusing a key given twice in one object (the parser
// would otherwise keep the last one silently and drop a manifest or a setting).
json load_json(const std::string& path) {
    std::string text = read_file(path);
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open_objects.emplace_back();
        if (event == json::parse_event_t::object_end) open_objects.pop_back();
        if (event == json::parse_event_t::key && !duplicate &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
            duplicate = parsed.get<std::string>();
        }
        return true;
    };
    json value;
    try {
        value = json::parse(text, check);
    } catch (const json::parse_error& e) {  // the library reports syntax errors only this way
        fail(path, std::string("not valid JSON: ") + e.what());
    }
    if (duplicate) fail(path, "the key \"" + *duplicate + "\" is given twice in one object");
    return value;
}

// ---- strict reading: one place in one file, with a path for messages ----

struct Node {
    const json& value;
    std::string file;
    std::string path;  // "windows[0].width"

    [[noreturn]] void fail_here(const std::string& what) const { fail(file + ": " + (path.empty() ? "(top)" : path), what); }

    Node at(const std::string& key) const {
        return {value.at(key), file, path.empty() ? key : path + "." + key};
    }
    Node at(std::size_t index) const { return {value.at(index), file, path + "[" + std::to_string(index) + "]"}; }

    bool has(const std::string& key) const { return value.contains(key); }

    const json& object(std::initializer_list<std::string_view> allowed, std::initializer_list<std::string_view> required = {}) const {
        if (!value.is_object()) fail_here("expected an object");
        for (const auto& [key, _] : value.items()) {
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) fail_here("unknown key \"" + key + "\"");
        }
        for (auto key : required) {
            if (!value.contains(std::string(key))) fail_here("the key \"" + std::string(key) + "\" is missing");
        }
        return value;
    }
    std::string string() const {
        if (!value.is_string()) fail_here("expected a text");
        return value.get<std::string>();
    }
    bool boolean() const {
        if (!value.is_boolean()) fail_here("expected true or false");
        return value.get<bool>();
    }
    double number() const {
        if (!value.is_number()) fail_here("expected a number");
        double n = value.get<double>();
        if (!std::isfinite(n)) fail_here("expected a finite number");
        return n;
    }
    std::vector<std::string> strings() const {
        if (!value.is_array()) fail_here("expected a list of texts");
        std::vector<std::string> out;
        for (std::size_t i = 0; i < value.size(); ++i) out.push_back(at(i).string());
        return out;
    }
};

// ---- C++ literals ----

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Octal escapes end after three digits, so a following digit can't extend them.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string cpp_number(double n) {
    std::ostringstream out;
    out.precision(17);
    out << n;
    std::string text = out.str();
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string cpp_strings(const std::vector<std::string>& list) {
    std::string out = "{";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + cpp_string(list[i]);
    return out + "}";
}

std::string cpp_json(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "nlohmann::json()";
    case json::value_t::boolean: return value.get<bool>() ? "nlohmann::json(true)" : "nlohmann::json(false)";
    case json::value_t::number_unsigned: return "nlohmann::json(std::uint64_t{" + value.dump() + "u})";
    case json::value_t::number_integer: return "nlohmann::json(std::int64_t{" + value.dump() + "})";
    case json::value_t::number_float: return "nlohmann::json(" + cpp_number(value.get<double>()) + ")";
    case json::value_t::string: return "nlohmann::json(std::string(" + cpp_string(value.get<std::string>()) + "))";
    case json::value_t::array: {
        if (value.empty()) return "nlohmann::json::array()";
        std::string out = "nlohmann::json::array({";
        for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + cpp_json(value[i]);
        return out + "})";
    }
    case json::value_t::object: {
        if (value.empty()) return "nlohmann::json::object()";
        std::string out = "nlohmann::json::object({";
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            out += (first ? "{" : ", {") + cpp_string(key) + ", " + cpp_json(member) + "}";
            first = false;
        }
        return out + "})";
    }
    default: break;
    }
    fail("(internal)", "a JSON value of an unexpected kind");
}

// A braced list of JSON values, for a std::vector<nlohmann::json>.
std::string cpp_json_list(const json& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + cpp_json(items[i]);
    return out + "}";
}

// ---- settings of the build, substituted into the configuration's texts ----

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

struct Setting {
    std::string value;
    bool used = false;
};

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

// ---- the configuration ----

struct Emitter {
    std::ostringstream out;
    void line(const std::string& text) { out << (text.empty() ? "" : "    ") << text << "\n"; }
};

// lower-case, dot-separated segments of letters, digits and '-', at least two.
bool valid_identifier(std::string_view id) {
    std::size_t segments = 0;
    std::size_t start = 0;
    while (start <= id.size()) {
        auto dot = id.find('.', start);
        std::string_view segment = id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (segment.empty() || !(segment[0] >= 'a' && segment[0] <= 'z')) return false;
        for (char c : segment) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        }
        ++segments;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return segments >= 2;
}

struct SemVer {
    std::uint64_t major, minor, patch;
};

std::optional<SemVer> parse_semver(std::string_view text) {
    std::uint64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        std::size_t end = i < 2 ? text.find('.') : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view part = text.substr(0, end);
        if (part.empty() || part.size() > 18 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        parts[i] = n;
        text.remove_prefix(i < 2 ? end + 1 : end);
    }
    return SemVer{parts[0], parts[1], parts[2]};
}

std::optional<std::string> parse_colour(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (!text.starts_with('#') || (text.size() != 7 && text.size() != 9)) return std::nullopt;
    int channels[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        channels[i / 2] = hi * 16 + lo;
    }
    return "framework::Rgba{" + std::to_string(channels[0]) + ", " + std::to_string(channels[1]) + ", " +
           std::to_string(channels[2]) + ", " + std::to_string(channels[3]) + "}";
}

// "http://localhost:1430/": scheme, host, optional port, path.
bool valid_dev_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://")) rest = url.substr(7);
    else if (url.starts_with("https://")) rest = url.substr(8);
    else return false;
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view authority = rest.substr(0, slash);
    auto colon = authority.find(':');
    if (!is_lower_host(authority.substr(0, colon))) return false;
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    return true;
}

void emit_window(Emitter& e, const Node& node, const std::string& var) {
    enum class Kind { text, opt_text, number, opt_number, boolean, opt_boolean, colour };
    struct Key {
        std::string_view json, field;
        Kind kind;
    };
    static const Key keys[] = {
        {"label", "label", Kind::text},
        {"url", "url", Kind::text},
        {"title", "title", Kind::text},
        {"width", "width", Kind::number},
        {"height", "height", Kind::number},
        {"minWidth", "min_width", Kind::opt_number},
        {"minHeight", "min_height", Kind::opt_number},
        {"maxWidth", "max_width", Kind::opt_number},
        {"maxHeight", "max_height", Kind::opt_number},
        {"x", "x", Kind::opt_number},
        {"y", "y", Kind::opt_number},
        {"center", "center", Kind::boolean},
        {"create", "create", Kind::boolean},
        {"visible", "visible", Kind::boolean},
        {"focus", "focus", Kind::boolean},
        {"resizable", "resizable", Kind::boolean},
        {"maximizable", "maximizable", Kind::boolean},
        {"minimizable", "minimizable", Kind::boolean},
        {"closable", "closable", Kind::boolean},
        {"decorations", "decorations", Kind::boolean},
        {"shadow", "shadow", Kind::boolean},
        {"transparent", "transparent", Kind::boolean},
        {"fullscreen", "fullscreen", Kind::boolean},
        {"maximized", "maximized", Kind::boolean},
        {"alwaysOnTop", "always_on_top", Kind::boolean},
        {"skipTaskbar", "skip_taskbar", Kind::boolean},
        {"focusable", "focusable", Kind::boolean},
        {"dragDropEnabled", "drag_drop_enabled", Kind::boolean},
        {"backgroundColor", "background_color", Kind::colour},
        {"additionalBrowserArgs", "additional_browser_args", Kind::text},
        {"userAgent", "user_agent", Kind::opt_text},
        {"incognito", "incognito", Kind::boolean},
        {"zoomHotkeysEnabled", "zoom_hotkeys_enabled", Kind::boolean},
        {"dataDirectory", "data_directory", Kind::opt_text},
        {"useHttpsScheme", "use_https_scheme", Kind::boolean},
        {"devtools", "devtools", Kind::opt_boolean},
        {"browserExtensionsEnabled", "browser_extensions_enabled", Kind::boolean},
        {"javascriptDisabled", "javascript_disabled", Kind::boolean},
    };
    if (!node.value.is_object()) node.fail_here("expected an object");
    if (!node.has("label")) node.fail_here("the key \"label\" is missing");
    for (const auto& [key, _] : node.value.items()) {
        auto found = std::find_if(std::begin(keys), std::end(keys), [&](const Key& k) { return k.json == key; });
        if (found == std::end(keys)) node.fail_here("unknown window setting \"" + key + "\"");
        Node member = node.at(key);
        std::string field = var + "." + std::string(found->field);
        switch (found->kind) {
        case Kind::text:
        case Kind::opt_text: e.line(field + " = " + cpp_string(member.string()) + ";"); break;
        case Kind::number:
        case Kind::opt_number: {
            double n = member.number();
            bool size = key != "x" && key != "y";
            if (size && n <= 0) member.fail_here("a size must be greater than zero");
            e.line(field + " = " + cpp_number(n) + ";");
            break;
        }
        case Kind::boolean:
        case Kind::opt_boolean: e.line(field + " = " + (member.boolean() ? "true" : "false") + ";"); break;
        case Kind::colour: {
            auto colour = parse_colour(member.string());
            if (!colour) member.fail_here("expected a colour \"#RRGGBB\" or \"#RRGGBBAA\"");
            e.line(field + " = " + *colour + ";");
            break;
        }
        }
    }
    std::string label = node.at("label").string();
    if (label.empty() || label.find_first_of("*?") != std::string::npos)
        node.at("label").fail_here("a window label is a plain, non-empty name");
}

// The policy text: each directive's name and sources joined by single
// spaces, the directives joined by "; ".
std::string policy_text(const Node& node) {
    if (!node.value.is_object() || node.value.empty()) node.fail_here("expected an object of directives");
    std::string text;
    for (const auto& [directive, _] : node.value.items()) {
        Node sources = node.at(directive);
        bool name_ok = !directive.empty() && std::all_of(directive.begin(), directive.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || c == '-';
        });
        if (!name_ok) sources.fail_here("a directive name is lower-case letters and '-'");
        auto list = sources.strings();
        if (list.empty()) sources.fail_here("a directive needs at least one source");
        if (!text.empty()) text += "; ";
        text += directive;
        for (const auto& source : list) {
            // A blank, ';' or ',' would end the source or the directive and let
            // a setting smuggle in a directive of its own.
            if (source.empty() || source.find_first_of(" \t\r\n;,") != std::string::npos)
                sources.fail_here("the source \"" + source + "\" is empty or holds a blank, ';' or ','");
            text += " " + source;
        }
    }
    return text;
}

void check_updater(const Node& node) {
    node.object({"endpoints", "pubkey", "windows"}, {"endpoints", "pubkey"});
    auto endpoints = node.at("endpoints").strings();
    // Every launcher asks the one fixed address: nothing in it varies.
    if (endpoints.size() != 1) node.at("endpoints").fail_here("needs exactly one address");
    const auto& url = endpoints[0];
    constexpr std::string_view path = "/descargas/launcher/latest.json";
    auto rest = std::string_view(url).substr(std::min<std::size_t>(url.size(), 8));
    auto slash = rest.find('/');
    if (!url.starts_with("https://") || slash == std::string_view::npos ||
        !is_https_origin(std::string_view(url).substr(0, 8 + slash)))
        node.at("endpoints").at(0).fail_here("the release document is fetched over HTTPS only");
    if (rest.substr(slash) != path)
        node.at("endpoints").at(0).fail_here("the release document lives at " + std::string(path));
    if (auto fault = check_minisign_key(node.at("pubkey").string())) node.at("pubkey").fail_here(*fault);
    if (node.has("windows")) {
        Node windows = node.at("windows");
        windows.object({"installMode"});
        if (windows.has("installMode")) {
            auto mode = windows.at("installMode").string();
            if (mode != "basicUi" && mode != "quiet" && mode != "passive")
                windows.at("installMode").fail_here("expected \"basicUi\", \"quiet\" or \"passive\"");
        }
    }
}

void emit_config(Emitter& e, const Node& root, const std::string& project_version) {
    root.object({"productName", "mainBinaryName", "version", "identifier", "package", "windows", "security",
                 "withGlobalApi", "build", "bundle", "plugins"},
                {"productName", "mainBinaryName", "version", "identifier", "package", "windows", "security"});

    std::string version = root.at("version").string();
    auto semver = parse_semver(version);
    if (!semver) root.at("version").fail_here("expected a version MAJOR.MINOR.PATCH (no pre-release, no build part)");
    if (version != project_version)
        root.at("version").fail_here("\"" + version + "\" differs from the project's version \"" + project_version +
                                     "\" in CMakeLists.txt; the two change together");
    std::string identifier = root.at("identifier").string();
    if (!valid_identifier(identifier))
        root.at("identifier").fail_here("expected a lower-case reverse-domain name such as com.example.app");

    e.line("// Identity.");
    e.line("framework::Config config;");
    e.line("config.product_name = " + cpp_string(root.at("productName").string()) + ";");
    e.line("config.main_binary_name = " + cpp_string(root.at("mainBinaryName").string()) + ";");
    e.line("config.version = " + cpp_string(version) + ";");
    e.line("config.identifier = " + cpp_string(identifier) + ";");

    Node windows = root.at("windows");
    if (!windows.value.is_array()) windows.fail_here("expected a list of windows");
    std::set<std::string> labels;
    for (std::size_t i = 0; i < windows.value.size(); ++i) {
        std::string var = "window_" + std::to_string(i);
        e.line("");
        e.line("// Configured window " + std::to_string(i) + ".");
        e.line("framework::WindowConfig " + var + ";");
        emit_window(e, windows.at(i), var);
        if (!labels.insert(windows.at(i).at("label").string()).second)
            windows.at(i).at("label").fail_here("two windows share this label");
    }

    Node security = root.at("security");
    security.object({"csp", "freezePrototype", "dangerousDisableAssetCspModification", "assetProtocol", "pattern"},
                    {"csp"});
    e.line("");
    e.line("// Security.");
    e.line("framework::SecurityConfig security;");
    e.line("security.csp = " + cpp_string(policy_text(security.at("csp"))) + ";");
    if (security.has("freezePrototype"))
        e.line(std::string("security.freeze_prototype = ") + (security.at("freezePrototype").boolean() ? "true;" : "false;"));
    if (security.has("dangerousDisableAssetCspModification"))
        e.line(std::string("security.dangerous_disable_asset_csp_modification = ") +
               (security.at("dangerousDisableAssetCspModification").boolean() ? "true;" : "false;"));
    if (security.has("assetProtocol")) {
        Node asset = security.at("assetProtocol");
        asset.object({"enable", "scope"});
        if (asset.has("enable"))
            e.line(std::string("security.asset_protocol.enable = ") + (asset.at("enable").boolean() ? "true;" : "false;"));
        if (asset.has("scope")) e.line("security.asset_protocol.scope = " + cpp_strings(asset.at("scope").strings()) + ";");
    }
    if (security.has("pattern")) {
        // The framework talks to pages directly; it has no isolation frame.
        if (security.at("pattern").string() != "brownfield")
            security.at("pattern").fail_here("only \"brownfield\" is supported");
        e.line("security.pattern = \"brownfield\";");
    }

    e.line("");
    e.line("// Build and bundle values.");
    e.line("framework::BuildConfig build;");
    if (root.has("build")) {
        Node build = root.at("build");
        build.object({"devUrl", "frontendDist"});
        if (build.has("devUrl")) {
            auto url = build.at("devUrl").string();
            if (!valid_dev_url(url)) build.at("devUrl").fail_here("expected an address http://host:port/path");
            e.line("build.dev_url = " + cpp_string(url) + ";");
        }
        if (build.has("frontendDist")) e.line("build.frontend_dist = " + cpp_string(build.at("frontendDist").string()) + ";");
    }
    e.line("framework::BundleConfig bundle;");
    if (root.has("bundle")) {
        Node bundle = root.at("bundle");
        bundle.object({"icon"});
        if (bundle.has("icon")) e.line("bundle.icon = " + cpp_strings(bundle.at("icon").strings()) + ";");
    }

    e.line("");
    e.line("// Plugin configuration.");
    if (root.has("plugins")) {
        Node plugins = root.at("plugins");
        if (!plugins.value.is_object()) plugins.fail_here("expected an object: plugin key -> its settings");
        if (plugins.has("updater")) check_updater(plugins.at("updater"));
        e.line("nlohmann::json plugins = " + cpp_json(plugins.value) + ";");
    } else {
        e.line("nlohmann::json plugins = nlohmann::json::object();");
    }

    e.line("");
    e.line("config.windows = {");
    for (std::size_t i = 0; i < windows.value.size(); ++i) e.line("    std::move(window_" + std::to_string(i) + "),");
    e.line("};");
    e.line("config.security = std::move(security);");
    if (root.has("withGlobalApi"))
        e.line(std::string("config.with_global_api = ") + (root.at("withGlobalApi").boolean() ? "true;" : "false;"));
    e.line("config.build = std::move(build);");
    e.line("config.bundle = std::move(bundle);");
    e.line("config.plugins = std::move(plugins);");

    Node package = root.at("package");
    package.object({"name", "authors", "description", "packageName"}, {"name", "authors", "description", "packageName"});
    e.line("");
    e.line("framework::assets::Table table = std::move(assets);");
    e.line("");
    e.line("// Package information; the version was parsed from \"" + version + "\" by the build.");
    e.line("framework::PackageInfo package;");
    e.line("package.name = " + cpp_string(package.at("name").string()) + ";");
    e.line("package.version = framework::SemVer{" + std::to_string(semver->major) + ", " +
           std::to_string(semver->minor) + ", " + std::to_string(semver->patch) + "};");
    e.line("package.authors = " + cpp_string(package.at("authors").string()) + ";");
    e.line("package.description = " + cpp_string(package.at("description").string()) + ";");
    e.line("package.crate_name = " + cpp_string(package.at("packageName").string()) + ";");
}

// ---- the permission catalogue ----

struct Permission {
    std::vector<std::string> allow, deny;
    std::optional<json> scope_allow, scope_deny;
};

struct Manifest {
    std::string group;  // "window" for "core:window", the plugin's name otherwise
    std::vector<std::string> default_set;
    std::map<std::string, Permission> permissions;
};

using Catalogue = std::map<std::string, Manifest>;

bool plain_name(std::string_view name, char extra) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == extra;
    });
}

std::string kebab(std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return command;
}

Catalogue read_catalogue(const Node& root) {
    if (!root.value.is_object()) root.fail_here("expected an object: manifest name -> manifest");
    Catalogue catalogue;
    for (const auto& [name, _] : root.value.items()) {
        Node node = root.at(name);
        node.object({"commands", "default", "permissions"}, {"commands", "default"});
        bool core_child = name.starts_with("core:");
        std::string group = core_child ? name.substr(5) : name;
        if (!plain_name(group, '-')) node.fail_here("a manifest is named \"core\", \"core:<group>\" or \"<plugin>\"");

        Manifest manifest;
        manifest.group = group;
        // Every command comes with exactly two permissions, allow- and deny-.
        for (const auto& command : node.at("commands").strings()) {
            if (!plain_name(command, '_')) node.at("commands").fail_here("\"" + command + "\" is not a command name");
            bool fresh = manifest.permissions.emplace("allow-" + kebab(command), Permission{{command}, {}, {}, {}}).second;
            fresh = manifest.permissions.emplace("deny-" + kebab(command), Permission{{}, {command}, {}, {}}).second && fresh;
            if (!fresh) node.at("commands").fail_here("\"" + command + "\" is listed twice");
        }
        if (node.has("permissions")) {
            Node extra = node.at("permissions");
            if (!extra.value.is_object()) extra.fail_here("expected an object: identifier -> permission");
            for (const auto& [id, __] : extra.value.items()) {
                Node p = extra.at(id);
                p.object({"commands", "scope"});
                if (!plain_name(id, '-') || id == "default") p.fail_here("not a permission identifier");
                Permission permission;
                if (p.has("commands")) {
                    Node commands = p.at("commands");
                    commands.object({"allow", "deny"});
                    if (commands.has("allow")) permission.allow = commands.at("allow").strings();
                    if (commands.has("deny")) permission.deny = commands.at("deny").strings();
                }
                if (p.has("scope")) {
                    Node scope = p.at("scope");
                    scope.object({"allow", "deny"});
                    for (const char* side : {"allow", "deny"}) {
                        if (!scope.has(side)) continue;
                        if (!scope.at(side).value.is_array()) scope.at(side).fail_here("expected a list of scope objects");
                        (std::string_view(side) == "allow" ? permission.scope_allow : permission.scope_deny) = scope.at(side).value;
                    }
                }
                // The authority has no per-command scopes to hand out here:
                // a scope is the plugin's global one, so it can't ride along
                // with a command grant.
                if ((permission.scope_allow || permission.scope_deny) && (!permission.allow.empty() || !permission.deny.empty()))
                    p.fail_here("a permission with a scope allows or denies no command");
                if (!manifest.permissions.emplace(id, std::move(permission)).second)
                    p.fail_here("this identifier is already one of the allow-/deny- permissions of a command");
            }
        }
        manifest.default_set = node.at("default").strings();
        catalogue.emplace(name, std::move(manifest));
    }
    // References of the default sets, checked once everything is known.
    for (const auto& [name, manifest] : catalogue) {
        for (const auto& ref : manifest.default_set) {
            Node where = root.at(name).at("default");
            auto colon = ref.rfind(':');
            if (colon == std::string::npos) {
                if (!manifest.permissions.contains(ref)) where.fail_here("\"" + ref + "\" is no permission of " + name);
            } else {
                std::string other = ref.substr(0, colon);
                if (name != "core" || ref.substr(colon + 1) != "default")
                    where.fail_here("\"" + ref + "\": only the core manifest names other manifests, and only their default set");
                if (!catalogue.contains(other) || other == name) where.fail_here("\"" + ref + "\" names no other manifest");
            }
        }
    }
    return catalogue;
}

// ---- grants ----

struct Grant {
    std::vector<std::string> windows;  // in the order the permission files gave them
};

struct Resolved {
    std::map<std::string, Grant> allowed, denied;  // full command name -> windows
    std::map<std::string, std::pair<json, json>> global_scopes;  // group -> allow, deny
};

void add_window(Grant& grant, const std::string& window) {
    if (std::find(grant.windows.begin(), grant.windows.end(), window) == grant.windows.end()) grant.windows.push_back(window);
}

// Expands one reference ("core:default", "opener:default",
// "core:window:allow-close") into the permissions it stands for.
void expand(const Catalogue& catalogue, const std::string& manifest_name, const std::string& id, const Node& where,
            std::vector<std::string>& stack, std::vector<std::pair<const Manifest*, std::string>>& out) {
    auto manifest = catalogue.find(manifest_name);
    if (manifest == catalogue.end()) where.fail_here("no permission manifest is named \"" + manifest_name + "\"");
    if (id != "default") {
        if (!manifest->second.permissions.contains(id))
            where.fail_here("\"" + manifest_name + ":" + id + "\" is no permission of the catalogue");
        out.emplace_back(&manifest->second, id);
        return;
    }
    if (std::find(stack.begin(), stack.end(), manifest_name) != stack.end())
        where.fail_here("the default set of \"" + manifest_name + "\" includes itself");
    stack.push_back(manifest_name);
    for (const auto& ref : manifest->second.default_set) {
        auto colon = ref.rfind(':');
        if (colon == std::string::npos) expand(catalogue, manifest_name, ref, where, stack, out);
        else expand(catalogue, ref.substr(0, colon), ref.substr(colon + 1), where, stack, out);
    }
    stack.pop_back();
}

void resolve_capability(const Node& node, const Catalogue& catalogue, Resolved& resolved,
                        std::set<std::string>& identifiers, std::set<std::string>& scoped) {
    node.object({"identifier", "description", "windows", "permissions"}, {"identifier", "windows", "permissions"});
    std::string identifier = node.at("identifier").string();
    if (!identifiers.insert(identifier).second) node.at("identifier").fail_here("another permission file has this identifier");
    if (node.has("description")) node.at("description").string();

    auto windows = node.at("windows").strings();
    if (windows.empty()) node.at("windows").fail_here("names no window");
    for (const auto& window : windows) {
        // Grants are bound to exact labels; a pattern here would quietly
        // extend them to windows nobody meant.
        if (window.empty() || window.find_first_of("*?") != std::string::npos)
            node.at("windows").fail_here("\"" + window + "\" is not a plain window label");
    }

    Node permissions = node.at("permissions");
    auto refs = permissions.strings();
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const auto& ref = refs[i];
        auto colon = ref.rfind(':');
        if (colon == std::string::npos || colon == 0)
            permissions.at(i).fail_here("expected \"<manifest>:<permission>\", such as \"core:window:allow-close\"");
        std::vector<std::string> stack;
        std::vector<std::pair<const Manifest*, std::string>> expanded;
        expand(catalogue, ref.substr(0, colon), ref.substr(colon + 1), permissions.at(i), stack, expanded);
        for (const auto& [manifest, id] : expanded) {
            const Permission& permission = manifest->permissions.at(id);
            for (const auto& window : windows) {
                for (const auto& command : permission.allow)
                    add_window(resolved.allowed["plugin:" + manifest->group + "|" + command], window);
                for (const auto& command : permission.deny)
                    add_window(resolved.denied["plugin:" + manifest->group + "|" + command], window);
            }
            // A scope applies to the plugin as a whole, once, whichever window brought it.
            if ((permission.scope_allow || permission.scope_deny) && scoped.insert(manifest->group + ":" + id).second) {
                auto& [allow, deny] = resolved.global_scopes[manifest->group];
                if (allow.is_null()) allow = json::array();
                if (deny.is_null()) deny = json::array();
                if (permission.scope_allow) for (const auto& v : *permission.scope_allow) allow.push_back(v);
                if (permission.scope_deny) for (const auto& v : *permission.scope_deny) deny.push_back(v);
            }
        }
    }
}

void emit_permissions(Emitter& e, const Catalogue& catalogue, const Resolved& resolved) {
    e.line("");
    e.line("// Permission catalogue.");
    e.line("framework::acl::Data acl;");
    for (const auto& [name, manifest] : catalogue) {
        e.line("{");
        e.line("    auto& manifest = acl.catalogue[" + cpp_string(name) + "];");
        e.line("    manifest.default_set = " + cpp_strings(manifest.default_set) + ";");
        for (const auto& [id, p] : manifest.permissions) {
            std::string scope = "std::nullopt";
            if (p.scope_allow || p.scope_deny) {
                scope = "framework::acl::Scope{" + cpp_json_list(p.scope_allow.value_or(json::array())) + ", " +
                        cpp_json_list(p.scope_deny.value_or(json::array())) + "}";
            }
            e.line("    add_permission(manifest, " + cpp_string(id) + ", " + cpp_strings(p.allow) + ", " +
                   cpp_strings(p.deny) + ", " + scope + ");");
        }
        e.line("}");
    }
    auto emit_table = [&](const char* table, const std::map<std::string, Grant>& grants) {
        for (const auto& [command, grant] : grants) {
            std::string entries = "{";
            for (std::size_t i = 0; i < grant.windows.size(); ++i)
                entries += (i ? ", " : "") + std::string("local_entry(") + cpp_string(grant.windows[i]) + ")";
            e.line(std::string("acl.") + table + "[" + cpp_string(command) + "] = " + entries + "};");
        }
    };
    e.line("");
    e.line("// Allowed commands (" + std::to_string(resolved.allowed.size()) + "), one entry per window.");
    emit_table("allowed", resolved.allowed);
    e.line("// Denied commands (" + std::to_string(resolved.denied.size()) + ").");
    emit_table("denied", resolved.denied);
    e.line("// Global scopes.");
    for (const auto& [group, scope] : resolved.global_scopes) {
        e.line("acl.global_scopes[" + cpp_string(group) + "] = framework::acl::Scope{" + cpp_json_list(scope.first) +
               ", " + cpp_json_list(scope.second) + "};");
    }
    e.line("acl.app_permissions = false;");
}

// ---- the default window icon ----

std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// The first 16-by-16 image of an icon file, decoded to RGBA rows from the top.
std::vector<unsigned char> icon_rgba16(const std::string& path) {
    std::string ico = read_file(path);
    if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) fail(path, "not an icon file");
    std::uint32_t count = le(ico, 4, 2);
    if (ico.size() < 6 + 16 * std::size_t{count}) fail(path, "its image directory is cut short");
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t entry = 6 + 16 * std::size_t{i};
        if (static_cast<unsigned char>(ico[entry]) != 16 || static_cast<unsigned char>(ico[entry + 1]) != 16) continue;
        std::uint32_t size = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
        if (offset > ico.size() || size > ico.size() - offset) fail(path, "its 16-pixel image lies outside the file");
        std::string png = ico.substr(offset, size);
        if (!png.starts_with("\x89PNG\r\n\x1a\n")) fail(path, "its 16-pixel image is not stored as PNG");

        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
            fail(path, std::string("its 16-pixel PNG does not decode: ") + image.message);
        if (image.width != 16 || image.height != 16) {
            png_image_free(&image);
            fail(path, "its directory says 16 by 16, but the PNG is " + std::to_string(image.width) + " by " +
                           std::to_string(image.height));
        }
        image.format = PNG_FORMAT_RGBA;
        std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
            fail(path, std::string("its 16-pixel PNG does not decode: ") + image.message);
        return rgba;
    }
    fail(path, "holds no 16-by-16 image");
}

void emit_icon_array(std::ostringstream& out, const std::vector<unsigned char>& rgba) {
    out << "// The 16-pixel image of the application icon, RGBA rows from the top.\n"
        << "constexpr std::array<std::uint8_t, " << rgba.size() << "> default_window_icon{";
    for (std::size_t i = 0; i < rgba.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << unsigned{rgba[i]} << ",";
    out << "\n};\n";
}

struct Args {
    std::string config, catalogue, icon, out, project_version;
    std::vector<std::string> capabilities, settings;
};

Args parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc) fail("arguments", flag + " needs a value");
        std::string value = argv[++i];
        if (flag == "--config") args.config = value;
        else if (flag == "--catalogue") args.catalogue = value;
        else if (flag == "--capability") args.capabilities.push_back(value);
        else if (flag == "--icon") args.icon = value;
        else if (flag == "--out") args.out = value;
        else if (flag == "--project-version") args.project_version = value;
        else if (flag == "--set") args.settings.push_back(value);
        else fail("arguments", "unknown option " + flag);
    }
    if (args.config.empty() || args.catalogue.empty() || args.capabilities.empty() || args.icon.empty() ||
        args.out.empty() || args.project_version.empty())
        fail("arguments", "needs --config, --catalogue, --capability, --icon, --project-version and --out");
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    Args args = parse_args(argc, argv);
    auto settings = read_settings(args.settings);

    json config = load_json(args.config);
    substitute(config, settings, args.config);
    for (const auto& [name, setting] : settings) {
        if (!setting.used) fail("setting " + name, "given, but " + args.config + " never uses @" + name + "@");
    }

    Emitter body;
    emit_config(body, Node{config, args.config, ""}, args.project_version);

    json catalogue_json = load_json(args.catalogue);
    Catalogue catalogue = read_catalogue(Node{catalogue_json, args.catalogue, ""});
    Resolved resolved;
    std::set<std::string> identifiers, scoped;
    for (const auto& path : args.capabilities) {
        json capability = load_json(path);
        resolve_capability(Node{capability, path, ""}, catalogue, resolved, identifiers, scoped);
    }
    emit_permissions(body, catalogue, resolved);

    auto icon = icon_rgba16(args.icon);

    std::ostringstream out;
    auto name = [](const std::string& path) { return std::filesystem::path(path).filename().string(); };
    out << "// Generated by gen_context from " << name(args.config) << ", " << name(args.catalogue)
        << ", the permission files";
    for (const auto& path : args.capabilities) out << " " << name(path);
    out << " and " << name(args.icon) << "; do not edit.\n"
        << "#include \"lib/context.hpp\"\n\n"
        << "#include <array>\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <utility>\n"
        << "#include <vector>\n\n"
        << "namespace {\n\n";
    emit_icon_array(out, icon);
    out << "\nvoid add_permission(framework::acl::Manifest& manifest, std::string id, std::vector<std::string> allow,\n"
        << "                    std::vector<std::string> deny, std::optional<framework::acl::Scope> scope) {\n"
        << "    framework::acl::Permission permission{id, std::move(allow), std::move(deny), std::move(scope)};\n"
        << "    manifest.permissions.emplace(std::move(id), std::move(permission));\n"
        << "}\n\n"
        << "framework::acl::GrantEntry local_entry(std::string window) {\n"
        << "    framework::acl::GrantEntry entry;\n"
        << "    entry.origin = framework::acl::OriginKind::local;\n"
        << "    entry.window_patterns = {std::move(window)};\n"
        << "    return entry;\n"
        << "}\n\n"
        << "}  // namespace\n\n"
        << "framework::Context quorvin_lib::run_context::inner(framework::assets::Table assets) {\n"
        << body.out.str()
        << "\n    return framework::Context{\n"
        << "        std::move(config),\n"
        << "        std::move(package),\n"
        << "        std::nullopt,\n"
        << "        framework::Icon{default_window_icon, 16, 16},\n"
        << "        framework::acl::Authority(std::move(acl)),\n"
        << "        std::move(table),\n"
        << "    };\n"
        << "}\n";

    // Written aside and renamed, so a failed run never leaves half a source behind.
    std::string temp = args.out + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file) fail(temp, "cannot write the file");
    }
    std::error_code ec;
    std::filesystem::rename(temp, args.out, ec);
    if (ec) fail(args.out, "cannot replace the file: " + ec.message());
    return 0;
}
