#pragma once
// The application's configuration and context: one value, made at build time
// from config/ by a generator, handed to the application builder at start-up.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.hpp"
#include "framework/assets.hpp"

namespace framework {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

// One window, configured or created at run time. Defaults are the framework's.
struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // an asset path (without the leading "/") or an absolute URL
    std::string title = "QuorvinLauncher";
    double width = 800, height = 600;  // logical pixels
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool create = true, visible = true, focus = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, shadow = true, transparent = false;
    bool fullscreen = false, maximized = false, always_on_top = false, skip_taskbar = false;
    bool focusable = true;            // false: the window never takes the input focus
    bool drag_drop_enabled = true;
    std::optional<Rgba> background_color;
    // For a transparent window: painted instead of background_color while the
    // screen has no compositor. Nothing then clears what the page drew with
    // alpha, so each repaint of a translucent part piles onto the last one.
    std::optional<Rgba> background_without_compositor;
    std::string additional_browser_args;  // handed to the engine; see the README for what Linux honours
    std::optional<std::string> user_agent;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    std::optional<std::string> data_directory;  // none: the framework's per-user web data folder
    bool use_https_scheme = false;              // false: pages under the plain-HTTP application origin
    std::optional<bool> devtools;               // none: the framework's default for the build
    bool browser_extensions_enabled = false;
    bool javascript_disabled = false;
};

struct AssetProtocol {
    bool enable = false;
    std::vector<std::string> scope;
};

struct SecurityConfig {
    std::string csp;  // the configured policy text
    bool freeze_prototype = false;
    bool dangerous_disable_asset_csp_modification = false;
    AssetProtocol asset_protocol;
    std::string pattern = "brownfield";
};

struct BuildConfig {
    std::string dev_url;        // the pages' development server
    std::string frontend_dist;  // relative to the configuration's folder
};

struct BundleConfig {
    std::vector<std::string> icon;
};

struct Config {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;  // reverse-domain; names the single-instance socket and the config folder
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool with_global_api = false;
    BuildConfig build;
    BundleConfig bundle;
    nlohmann::json plugins = nlohmann::json::object();  // plugin key -> its settings
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;  // the package name
};

struct Icon {
    std::span<const std::uint8_t> rgba;  // row by row from the top, 4 bytes a pixel
    std::uint32_t width = 0, height = 0;
};

// Everything the application builder needs, in one value.
struct Context {
    Config config;
    PackageInfo package;
    std::optional<Icon> app_icon;
    Icon default_window_icon;
    acl::Authority authority;
    assets::Table assets;
};

}  // namespace framework
