/*
 * Reads the application's JSON configuration, fills in the build's settings, checks every part
 * against fixed rules and writes C++ statements that build a framework::Config and a
 * framework::PackageInfo. emit_configuration substitutes the settings and rejects unused ones.
 * Then emit_config walks the document in a fixed order, checking each part before or while writing
 * its statements through the Emitter. The parse_ and valid_ helpers and check_updater each judge
 * one value, while emit_window and policy_text turn a window object and the content policy into
 * text. Window variables are declared one at a time and only later moved into config.windows, so
 * both steps rely on the same window count.
 */
#include "config.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "settings.hpp"
#include "strict.hpp"

namespace gen_context {

namespace {

// lower-case, dot-separated segments of letters, digits and '-', at least two.
bool valid_identifier(std::string_view id) {
    // Walks the segments left to right. "com.example.app" passes with three segments and "app"
    // fails with one. "com..app", a trailing dot and an empty id each fail on an empty segment.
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

// Reads three decimal parts: the first two end at a '.', and the third runs to the end of the
// text. So a suffix such as "1.2.3-rc1" or a fourth part fails the digit check. A part is
// non-empty, has no leading zero unless it is just "0", and has at most 18 digits, which keeps n
// below 10^18, well inside uint64. "1.4.0" gives {1, 4, 0}; "1.4" fails when no second dot is
// found.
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

// Turns "#RRGGBB" or "#RRGGBBAA" (hex digits of either case) into the text of a framework::Rgba
// initializer. Alpha stays 255 when only six digits are given: "#ff8000" gives
// "framework::Rgba{255, 128, 0, 255}".
std::optional<std::string> parse_colour(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (!text.starts_with('#') || (text.size() != 7 && text.size() != 9)) return std::nullopt;
    int channels[4] = {0, 0, 0, 255};
    // i steps over digit pairs. For 7 characters it takes 0, 2 and 4 and fills three channels; for
    // 9 it also reaches 6 and fills alpha. i + 2 is at most size - 1, so every read stays in
    // range.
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
            // x and y are positions and may be zero or negative; every other number is a size and
            // must be positive.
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
    // Needs a non-empty object. For {"default-src": ["'self'"], "img-src": ["'self'", "data:"]}
    // the result is "default-src 'self'; img-src 'self' data:", with the directives in the
    // object's iteration order.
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

// Only checks the updater settings and writes nothing, because emit_config later copies the whole
// plugins object unchanged. Within windows, only installMode is accepted.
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

// Writes its statements in a fixed order: identity, each window, security, build and bundle,
// plugins, the assembly into config, then package information. The first list given to object
// names the allowed keys and the second the required ones.
void emit_config(Emitter& e, const Node& root, const std::string& project_version) {
    root.object({"productName", "mainBinaryName", "version", "identifier", "package", "windows", "security",
                 "withGlobalApi", "build", "bundle", "plugins"},
                {"productName", "mainBinaryName", "version", "identifier", "package", "windows", "security"});

    std::string version = root.at("version").string();
    auto semver = parse_semver(version);
    if (!semver) root.at("version").fail_here("expected a version MAJOR.MINOR.PATCH (no pre-release, no build part)");
    // A plain text comparison, so the configuration and the build must carry the same version.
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

    // Window i is declared as window_<i>. The assembly loop further down moves the windows by the
    // same index range, so both loops must walk windows.value.size().
    Node windows = root.at("windows");
    if (!windows.value.is_array()) windows.fail_here("expected a list of windows");
    std::set<std::string> labels;
    for (std::size_t i = 0; i < windows.value.size(); ++i) {
        std::string var = "window_" + std::to_string(i);
        e.line("");
        e.line("// Configured window " + std::to_string(i) + ".");
        e.line("framework::WindowConfig " + var + ";");
        emit_window(e, windows.at(i), var);
        // emit_window has already required a label, so at("label") exists here. The set rejects a
        // second window with the same label.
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
        // Only the updater's settings are checked. Every plugin's settings, the updater's
        // included, are written unchanged as one JSON literal.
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
    // The emitted line moves a variable named assets that these statements never declare, so it
    // must be in scope in the generated function before this point.
    e.line("framework::assets::Table table = std::move(assets);");
    e.line("");
    // The version passed parse_semver, so it holds only digits and dots and can go into the
    // generated comment as it is.
    e.line("// Package information; the version was parsed from \"" + version + "\" by the build.");
    e.line("framework::PackageInfo package;");
    e.line("package.name = " + cpp_string(package.at("name").string()) + ";");
    // semver was checked right after parsing; "1.4.0" becomes framework::SemVer{1, 4, 0}.
    e.line("package.version = framework::SemVer{" + std::to_string(semver->major) + ", " +
           std::to_string(semver->minor) + ", " + std::to_string(semver->patch) + "};");
    e.line("package.authors = " + cpp_string(package.at("authors").string()) + ";");
    e.line("package.description = " + cpp_string(package.at("description").string()) + ";");
    e.line("package.crate_name = " + cpp_string(package.at("packageName").string()) + ";");
}

}  // namespace

// The configuration, with the build's settings put in, as statements of the
// generated function.
void emit_configuration(Emitter& body, const Args& args) {
    // Settings are substituted into the loaded configuration before any check. A setting that the
    // configuration never references as @name@ is reported through fail. Only then does
    // emit_config see the document, so every check runs on substituted values.
    auto settings = read_settings(args.settings);

    json config = load_json(args.config);
    substitute(config, settings, args.config);
    for (const auto& [name, setting] : settings) {
        if (!setting.used) fail("setting " + name, "given, but " + args.config + " never uses @" + name + "@");
    }

    emit_config(body, Node{config, args.config, ""}, args.project_version);
}

}  // namespace gen_context
