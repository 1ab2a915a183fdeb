// The generated application context: every value the framework is given,
// the resolved permission data, and the default window icon against the
// icon file it was taken from.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "framework/updater.hpp"
#include "lib/context.hpp"
#include "test_support/temp_dir.hpp"

namespace {

// Builds the context once, from an empty asset table, and gives every test the same instance. A
// function-local static is built on first use and only once, so later tests reuse the first result
// and never rebuild it.
const framework::Context& context() {
    static const framework::Context built = quorvin_lib::run_context::inner(framework::assets::Table{});
    return built;
}

// Turns a command name into the form used inside permission identifiers by replacing each
// underscore with a hyphen and leaving every other character, case included, as it is. For
// example, "start_dragging" becomes "start-dragging", so its expected identifier is
// "allow-start-dragging".
std::string kebab(std::string command) {
    for (auto& c : command) c = c == '_' ? '-' : c;
    return command;
}

// Compares the whole per-manifest map at once, so a missing, extra or renamed manifest fails as
// well as a wrong count. The total is checked on its own: 30+8+10+44+16+2+24+36+156+7+4+8 = 345,
// with "core" adding 0.
TEST(ContextCatalogue, ThirteenManifestsOf345Permissions) {
    const auto& catalogue = context().authority.data().catalogue;
    const std::map<std::string, std::size_t> expected = {
        {"core", 0},           {"core:app", 30},   {"core:event", 8},  {"core:image", 10}, {"core:menu", 44},
        {"core:path", 16},     {"core:resources", 2}, {"core:tray", 24}, {"core:webview", 36}, {"core:window", 156},
        {"opener", 7},         {"process", 4},     {"updater", 8},
    };
    std::map<std::string, std::size_t> counted;
    std::size_t total = 0;
    // "core" has no permissions of its own but still appears as a key, with a count of 0.
    for (const auto& [name, manifest] : catalogue) {
        counted[name] = manifest.permissions.size();
        total += manifest.permissions.size();
    }
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(total, 345u);
}

// Each permission must either allow exactly one command under the name "allow-<kebab command>" or
// deny exactly one command under "deny-<kebab command>". The identifier stored inside the
// permission must equal its key in the map.
TEST(ContextCatalogue, EveryCommandHasItsAllowAndDenyPermission) {
    for (const auto& [name, manifest] : context().authority.data().catalogue) {
        std::set<std::string> allowed, denied;
        for (const auto& [id, permission] : manifest.permissions) {
            EXPECT_EQ(permission.identifier, id) << name;
            // The only exception is opener's "allow-default-urls". It grants no command and
            // instead carries a scope of four allowed entries and no denied ones. Every other
            // permission must have no scope.
            if (name == "opener" && id == "allow-default-urls") {
                EXPECT_TRUE(permission.commands_allow.empty());
                EXPECT_TRUE(permission.commands_deny.empty());
                ASSERT_TRUE(permission.scope);
                EXPECT_EQ(permission.scope->allow.size(), 4u);
                EXPECT_TRUE(permission.scope->deny.empty());
                continue;
            }
            EXPECT_FALSE(permission.scope) << name << " " << id;
            // Anything that is not exactly one allowed command with no denied ones falls to the
            // deny branch. There, the ASSERT_EQ ends the test unless the permission denies exactly
            // one command.
            if (permission.commands_allow.size() == 1 && permission.commands_deny.empty()) {
                EXPECT_EQ(id, "allow-" + kebab(permission.commands_allow[0])) << name;
                allowed.insert(permission.commands_allow[0]);
            } else {
                ASSERT_EQ(permission.commands_deny.size(), 1u) << name << " " << id;
                EXPECT_TRUE(permission.commands_allow.empty()) << name << " " << id;
                EXPECT_EQ(id, "deny-" + kebab(permission.commands_deny[0])) << name;
                denied.insert(permission.commands_deny[0]);
            }
        }
        // Comparing the two sets catches a command that has only one half of its allow/deny pair.
        EXPECT_EQ(allowed, denied) << name;
    }
}

TEST(ContextCatalogue, DefaultSets) {
    const auto& catalogue = context().authority.data().catalogue;
    // The core default set is an ordered list of references to the other groups' default sets. It
    // is compared in this exact order.
    EXPECT_EQ(catalogue.at("core").default_set,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    EXPECT_EQ(catalogue.at("core:event").default_set,
              (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
    EXPECT_EQ(catalogue.at("opener").default_set,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
    EXPECT_EQ(catalogue.at("core:window").default_set.size(), 28u);
    EXPECT_EQ(catalogue.at("core:app").default_set.size(), 8u);
    // Every member of a plugin's or core group's default set is one of its own permissions.
    for (const auto& [name, manifest] : catalogue) {
        // "core" is skipped because its defaults name other manifests' sets, such as
        // "core:path:default", while its own permission map is empty.
        if (name == "core") continue;
        for (const auto& ref : manifest.default_set) EXPECT_TRUE(manifest.permissions.contains(ref)) << name << " " << ref;
    }
}

// The resolved grants hold 103 allowed commands, with no denials, command scopes or app-level
// permissions. Each command has one or two entries, and each entry has local origin, one window
// pattern, no webview patterns and no scope. The first entry is always for window "main", and a
// second one, when present, is for "tocadiscos". That gives 98 single commands plus 5 shared ones,
// 103 in all.
TEST(ContextGrants, MainHolds103CommandsAndTocadiscosFive) {
    const auto& data = context().authority.data();
    EXPECT_EQ(data.allowed.size(), 103u);
    EXPECT_TRUE(data.denied.empty());
    EXPECT_TRUE(data.command_scopes.empty());
    EXPECT_FALSE(data.app_permissions);

    std::map<std::string, int> main_by_group;
    std::set<std::string> shared;
    std::size_t single = 0;
    for (const auto& [command, entries] : data.allowed) {
        ASSERT_FALSE(entries.empty()) << command;
        ASSERT_LE(entries.size(), 2u) << command;
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.origin, framework::acl::OriginKind::local) << command;
            EXPECT_EQ(entry.window_patterns.size(), 1u) << command;
            EXPECT_TRUE(entry.webview_patterns.empty()) << command;
            EXPECT_FALSE(entry.scope) << command;
        }
        EXPECT_EQ(entries[0].window_patterns, std::vector<std::string>{"main"}) << command;
        if (entries.size() == 1) ++single;
        else {
            EXPECT_EQ(entries[1].window_patterns, std::vector<std::string>{"tocadiscos"}) << command;
            shared.insert(command);
        }
        ASSERT_TRUE(command.starts_with("plugin:")) << command;
        // The group is the text between the 7-character "plugin:" prefix and the "|". For example,
        // "plugin:window|close" has its "|" at index 13, and substr(7, 6) gives "window". Each
        // command counts once, whatever its number of entries, so the group counts also sum to
        // 103.
        ++main_by_group[command.substr(7, command.find('|') - 7)];
    }
    EXPECT_EQ(single, 98u);
    EXPECT_EQ(shared, (std::set<std::string>{"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                                             "plugin:event|unlisten", "plugin:window|start_dragging"}));
    EXPECT_EQ(main_by_group, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                         {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                                         {"window", 31}, {"opener", 2}, {"process", 2}, {"updater", 4}}));
    // Spot-checks specific commands by name, so a grant table that has the right counts but the
    // wrong commands still fails.
    for (const char* granted : {"plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
                                "plugin:window|internal_toggle_maximize", "plugin:opener|reveal_item_in_dir",
                                "plugin:app|framework_version", "plugin:updater|install"}) {
        EXPECT_TRUE(data.allowed.contains(granted)) << granted;
    }
}

// The frame source is built from PLAYER_ORIGIN, so the expected text follows that constant instead
// of repeating its value.
TEST(ContextConfig, PolicyText) {
    // The ipc scheme is the one channel here; a plain-HTTP "ipc.localhost"
    // would be whatever server answers on port 80.
    EXPECT_EQ(context().config.security.csp,
              "default-src 'self'; img-src 'self' data: asset:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
              "connect-src ipc:; frame-src " +
                  std::string(quorvin_lib::PLAYER_ORIGIN));
}

TEST(ContextConfig, IdentityAndSecurity) {
    const auto& config = context().config;
    EXPECT_EQ(config.product_name, "QuorvinLauncher");
    EXPECT_EQ(config.main_binary_name, "QuorvinLauncher");
    EXPECT_EQ(config.version, "0.3.1");
    // Ties the configured version to the compiled constant, so the two cannot differ while the
    // literal check above still passes.
    EXPECT_EQ(config.version, quorvin_lib::VERSION);
    EXPECT_EQ(config.identifier, "com.quorvin.launcher");
    EXPECT_FALSE(config.with_global_api);

    const auto& security = config.security;
    EXPECT_FALSE(security.freeze_prototype);
    EXPECT_FALSE(security.dangerous_disable_asset_csp_modification);
    EXPECT_FALSE(security.asset_protocol.enable);
    EXPECT_TRUE(security.asset_protocol.scope.empty());
    EXPECT_EQ(security.pattern, "brownfield");

    EXPECT_EQ(config.build.dev_url, "http://localhost:1430/");
    EXPECT_EQ(config.build.frontend_dist, "../dist");
    EXPECT_EQ(config.bundle.icon, (std::vector<std::string>{"../icons/32x32.png", "../icons/128x128.png",
                                                            "../icons/128x128@2x.png", "../icons/icon.ico"}));
}

// There must be exactly one window. Each EXPECT_FALSE on a size, position or path field checks
// that the field is left unset.
TEST(ContextConfig, MainWindowSettings) {
    const auto& windows = context().config.windows;
    ASSERT_EQ(windows.size(), 1u);
    const auto& w = windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "QUORVIN");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 720);
    EXPECT_EQ(w.min_width, 1000);
    EXPECT_EQ(w.min_height, 620);
    EXPECT_FALSE(w.max_width);
    EXPECT_FALSE(w.max_height);
    EXPECT_FALSE(w.x);
    EXPECT_FALSE(w.y);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.decorations);
    EXPECT_EQ(w.background_color, (framework::Rgba{14, 18, 22, 255}));
    EXPECT_EQ(w.additional_browser_args,
              "--disable-features=msWebOoUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required");
    // The argument string is 105 bytes long.
    EXPECT_EQ(w.additional_browser_args.size(), 105u);

    // The framework's defaults the launcher relies on.
    EXPECT_TRUE(w.create && w.visible && w.focus && w.focusable);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_TRUE(w.shadow);
    EXPECT_FALSE(w.transparent || w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar);
    EXPECT_TRUE(w.drag_drop_enabled);
    EXPECT_FALSE(w.user_agent);
    EXPECT_FALSE(w.data_directory);
    EXPECT_FALSE(w.incognito);
    EXPECT_FALSE(w.use_https_scheme);
    EXPECT_FALSE(w.devtools);
    EXPECT_FALSE(w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.javascript_disabled);
}

// The plugin config must be an object holding only "updater", and that entry must have exactly
// three keys. The endpoint is derived from BASE_URL. The public key is checked only for being
// readable by the updater's own parser, never against a fixed value.
TEST(ContextConfig, UpdaterSettings) {
    const auto& plugins = context().config.plugins;
    ASSERT_TRUE(plugins.is_object());
    ASSERT_EQ(plugins.size(), 1u);
    const auto& updater = plugins.at("updater");
    ASSERT_EQ(updater.size(), 3u);
    EXPECT_EQ(updater.at("endpoints"),
              nlohmann::json::array({std::string(quorvin_lib::BASE_URL) + "/launcher/latest.json"}));
    EXPECT_EQ(updater.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
    const auto& key = updater.at("pubkey");
    ASSERT_TRUE(key.is_string());
    // Whatever key the build was given, the service can read it.
    auto read = framework::updater::read_public_key(key.get<std::string>());
    EXPECT_TRUE(read) << read.error();
}

// The description is 64 bytes long, all ASCII, and app_icon is left unset.
TEST(ContextConfig, PackageInformation) {
    const auto& package = context().package;
    EXPECT_EQ(package.name, "QuorvinLauncher");
    EXPECT_EQ(package.version, (framework::SemVer{0, 3, 1}));
    EXPECT_EQ(package.authors, "QUORVIN");
    EXPECT_EQ(package.description, "QuorvinLauncher: instala, actualiza y abre el cliente de QUORVIN");
    EXPECT_EQ(package.description.size(), 64u);
    EXPECT_EQ(package.crate_name, "quorvin-launcher");
    EXPECT_FALSE(context().app_icon);
}

// Builds a second context from a one-entry table. The test requires the result to point at the
// caller's array, with the same data() pointer, rather than at a copy. The array is static, so it
// outlives the built context.
TEST(ContextConfig, KeepsTheAssetTableItIsGiven) {
    static const framework::assets::Asset one[] = {{"/index.html", {}}};
    framework::assets::Table table;
    table.assets = one;
    auto built = quorvin_lib::run_context::inner(table);
    ASSERT_EQ(built.assets.assets.size(), 1u);
    EXPECT_EQ(built.assets.assets.data(), one);
}

// The icon file's 16-pixel image, decoded here with libpng's row interface
// (the generator uses the simplified one) so the two are independent.
std::vector<std::uint8_t> icon_file_16px() {
    // Reads the whole .ico file as bytes. Each later ico.at() throws on an offset past the end, so
    // a short file ends the test with an exception instead of reading out of bounds.
    std::string ico = test_support::read_file(QUORVIN_SOURCE_DIR "/icons/icon.ico");
    // Reads n little-endian bytes starting at `at`. It walks from the highest byte down and shifts
    // each one in, so the bytes 0x01 0x02 at offsets 4 and 5 give 0x0201.
    auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(ico.at(at + static_cast<std::size_t>(i)));
        return v;
    };
    // Directory entries start after the 6-byte header, and each is 16 bytes long. The image count
    // is the 2-byte value at offset 4. The loop stops at the first entry whose width and height
    // bytes are both 16.
    std::size_t entry = 6;
    for (std::uint32_t i = 0; i < le(4, 2); ++i, entry += 16) {
        if (static_cast<unsigned char>(ico.at(entry)) == 16 && static_cast<unsigned char>(ico.at(entry + 1)) == 16) break;
    }
    struct Reader {
        const std::string* bytes;
        std::size_t at;
    } reader{&ico, le(entry + 12, 4)};

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Everything with a destructor lives before setjmp: a longjmp back must skip none.
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
    // setjmp returns nonzero only when libpng jumps back after an error, such as the "cut short"
    // raised by the reader below. The read structs are then freed, and the empty result is
    // reported by the test as no decodable image.
    if (setjmp(png_jmpbuf(png))) {  // libpng reports a broken stream only this way
        png_destroy_read_struct(&png, &info, nullptr);
        return {};
    }
    // A captureless lambda converts to the C callback libpng needs, so the reader's state travels
    // through the io pointer instead. Each call copies n bytes from the current offset and
    // advances it. A request past the end raises a libpng error without copying anything.
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
        auto* r = static_cast<Reader*>(png_get_io_ptr(p));
        if (r->at + n > r->bytes->size()) png_error(p, "cut short");
        std::memcpy(out, r->bytes->data() + r->at, n);
        r->at += n;
    });
    png_read_info(png, info);
    // These requests bring any PNG to 8-bit RGBA. Palette and low-bit images are expanded, 16-bit
    // samples are cut to 8 bits, grey becomes RGB, and an opaque alpha byte is added after each
    // pixel that lacks one.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    // Must come after the transformation requests, so the width, height and row layout read next
    // already reflect them.
    png_read_update_info(png, info);
    const auto width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    // Four bytes per pixel after the transformations: 16 × 16 × 4 = 1024, the size the test
    // asserts.
    pixels.resize(std::size_t{width} * height * 4);
    rows.resize(height);
    // All rows share the single pixel buffer; row y starts at offset y × width × 4.
    for (std::size_t y = 0; y < height; ++y) rows[y] = pixels.data() + y * width * 4;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    // An image that decodes but is not 16 by 16 also yields an empty vector.
    return width == 16 && height == 16 ? pixels : std::vector<std::uint8_t>{};
}

// Beyond the 16-by-16 size and the 1024 bytes, the pixels must match the independent decode byte
// for byte.
TEST(ContextIcon, DefaultWindowIconIsTheIconFiles16PixelImage) {
    const auto& icon = context().default_window_icon;
    EXPECT_EQ(icon.width, 16u);
    EXPECT_EQ(icon.height, 16u);
    ASSERT_EQ(icon.rgba.size(), 1024u);
    auto expected = icon_file_16px();
    ASSERT_EQ(expected.size(), 1024u) << "icons/icon.ico has no decodable 16-by-16 image";
    EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), expected.begin()));
}

}  // namespace
