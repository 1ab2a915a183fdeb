// The embedded asset table against the page build it was made from, the
// policy and content types the asset service serves, and the generator's
// refusal of pages that would need inline scripts or data: addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "framework/assets.hpp"
#include "lib/embedded_assets.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using framework::assets::content_type;
using framework::assets::page_policy;
using framework::assets::Table;
using testing::ElementsAreArray;

namespace {

// The page build the embedded table is compared with; dist_files turns each file below it into a
// key such as "/assets/a.js".
const fs::path dist = QUORVIN_DIST_COPY;

std::string csp_sha256(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function; a failed
    // digest is recorded and a string is still returned.
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    std::array<unsigned char, 64> text{};
    // EVP_EncodeBlock returns the length without its terminating NUL, so the 44 characters plus
    // the NUL fit easily in the 64-byte buffer.
    int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written)) + "'";
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size check comes first so that the subtraction cannot wrap around when the suffix is
    // longer than the text.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Every file of the page build, by key.
std::map<std::string, std::string> dist_files() {
    std::map<std::string, std::string> files;
    // Only regular files are kept. The key is "/" plus the path relative to dist, with '/'
    // separators from generic_string, the same form the table's keys take.
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        files["/" + fs::relative(entry.path(), dist).generic_string()] = test_support::read_file(entry.path());
    }
    return files;
}

// HTML keys in table order; used as the set of pages the table must map.
std::vector<std::string> html_keys(const Table& table) {
    std::vector<std::string> keys;
    for (const auto& asset : table.assets) {
        if (ends_with(asset.key, ".html")) keys.emplace_back(asset.key);
    }
    return keys;
}

}  // namespace

// Checks both directions: every asset decodes to the bytes of its file, and every file of the
// build has an asset.
TEST(EmbeddedAssets, EveryStreamDecodesToItsFileAndEveryFileIsThere) {
    const Table table = quorvin_lib::embedded_assets();
    const auto files = dist_files();
    ASSERT_FALSE(files.empty()) << dist;

    std::set<std::string> keys;
    for (const auto& asset : table.assets) {
        keys.emplace(asset.key);
        auto decoded = table.get(asset.key);
        ASSERT_TRUE(decoded.has_value()) << asset.key;
        auto file = files.find(std::string(asset.key));
        ASSERT_NE(file, files.end()) << asset.key << " is not in " << dist;
        EXPECT_EQ(*decoded, file->second) << asset.key;
    }
    std::set<std::string> file_keys;
    for (const auto& [key, _] : files) file_keys.insert(key);
    // This catches a file of the build that has no asset; the loop above catches the reverse.
    EXPECT_EQ(keys, file_keys);
    // keys is a set, so its size falls short of the asset count exactly when a key repeats.
    EXPECT_EQ(keys.size(), table.assets.size()) << "a key is listed twice";
    EXPECT_TRUE(std::is_sorted(table.assets.begin(), table.assets.end(),
                               [](const auto& a, const auto& b) { return a.key < b.key; }));
    EXPECT_TRUE(keys.contains("/index.html"));
}

TEST(EmbeddedAssets, ScriptHashesAreThoseOfTheServedScripts) {
    const Table table = quorvin_lib::embedded_assets();
    std::set<std::string> served;
    std::set<std::string> stored;
    for (const auto& asset : table.assets) {
        std::string_view raw(reinterpret_cast<const char*>(asset.brotli.data()), asset.brotli.size());
        stored.insert(csp_sha256(raw));
        // Only .js keys count, and each is hashed after decoding, as the browser receives it.
        if (ends_with(asset.key, ".js")) served.insert(csp_sha256(*table.get(asset.key)));
    }
    ASSERT_FALSE(served.empty());
    std::set<std::string> listed(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(listed, served);
    // A list with repeats would still equal the set, so the sizes are compared as well.
    EXPECT_EQ(listed.size(), table.script_hashes.size());
    for (const auto& hash : table.script_hashes) {
        EXPECT_EQ(hash.size(), 53u) << hash;
        // One '=' of base64 padding always ends the encoding of a 32-byte digest, hence "='".
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
        EXPECT_FALSE(stored.contains(std::string(hash))) << hash << " is the hash of a compressed stream";
    }
}

TEST(EmbeddedAssets, EveryPageGetsTheScriptHashesAndNoneOfItsOwn) {
    const Table table = quorvin_lib::embedded_assets();
    const auto pages = html_keys(table);
    ASSERT_FALSE(pages.empty());
    std::vector<std::string> scripts(table.script_hashes.begin(), table.script_hashes.end());
    std::set<std::string> mapped;
    for (const auto& entry : table.pages) {
        mapped.emplace(entry.page);
        // No page carries hashes of its own; each page's policy comes entirely from the table-wide
        // script list.
        EXPECT_TRUE(entry.hashes.empty()) << entry.page;
    }
    EXPECT_EQ(mapped, std::set<std::string>(pages.begin(), pages.end()));
    // The comparison is between vectors, so csp_hashes must also keep the order of script_hashes.
    for (const auto& page : pages) EXPECT_EQ(table.csp_hashes(page), scripts) << page;
}

// The document the main window loads, and every address in it and in the
// stylesheets naming an asset of the table.
TEST(EmbeddedAssets, MainDocumentReferencesOnlyAssetsOfTheTable) {
    const Table table = quorvin_lib::embedded_assets();
    auto html = table.get("/index.html");
    ASSERT_TRUE(html.has_value());
    EXPECT_THAT(*html, testing::HasSubstr("<html lang=\"es\">"));
    EXPECT_THAT(*html, testing::HasSubstr("<title>QUORVIN</title>"));
    EXPECT_THAT(*html, testing::HasSubstr("<div id=\"root\"></div>"));
    EXPECT_THAT(*html, testing::ContainsRegex("<script type=\"module\"[^>]* src=\"/assets/main-[^\"]+\\.js\""));
    EXPECT_THAT(*html, testing::ContainsRegex("<link rel=\"modulepreload\"[^>]* href=\"/assets/core-[^\"]+\\.js\""));
    EXPECT_THAT(*html, testing::ContainsRegex("<link rel=\"stylesheet\"[^>]* href=\"/assets/main-[^\"]+\\.css\""));

    // Group 1 captures a root-relative address after src=", href=" or url(, such as
    // "/assets/fondo.png" from url(/assets/fondo.png). Relative addresses and ones with a scheme
    // are not captured and so are not checked.
    const std::regex reference("(?:src=\"|href=\"|url\\()(/[^\"')]+)");
    std::size_t checked = 0;
    for (const auto& asset : table.assets) {
        if (!ends_with(asset.key, ".html") && !ends_with(asset.key, ".css")) continue;
        const std::string text = *table.get(asset.key);
        for (std::sregex_iterator it(text.begin(), text.end(), reference), end; it != end; ++it) {
            EXPECT_TRUE(table.get((*it)[1].str()).has_value()) << asset.key << " names " << (*it)[1];
            ++checked;
        }
    }
    EXPECT_GE(checked, 3u);
}

// The player window's document: its own module script, the interface
// preloaded, and one style block waiting for its nonce.
TEST(EmbeddedAssets, PlayerDocumentHasItsScriptAndAStyleBlockForTheNonce) {
    const Table table = quorvin_lib::embedded_assets();
    auto html = table.get("/tocadiscos.html");
    ASSERT_TRUE(html.has_value());
    EXPECT_THAT(*html, testing::HasSubstr("<html lang=\"es\">"));
    EXPECT_THAT(*html, testing::HasSubstr("<title>QUORVIN · Tocadiscos</title>"));
    EXPECT_THAT(*html, testing::ContainsRegex("<script type=\"module\"[^>]* src=\"/assets/tocadiscos-[^\"]+\\.js\""));
    EXPECT_THAT(*html, testing::ContainsRegex("<link rel=\"modulepreload\"[^>]* href=\"/assets/core-[^\"]+\\.js\""));
    // The opening tag with the placeholder in place of its attribute; it is found once, and the
    // checks below show there is no second style block and no placeholder after it.
    const std::string style = std::string("<style ") + std::string(framework::assets::style_nonce_placeholder) + ">";
    const auto at = html->find(style);
    ASSERT_NE(at, std::string::npos) << *html;
    // The search starts at at + 1 so that the tag just found does not match itself.
    EXPECT_EQ(html->find("<style", at + 1), std::string::npos) << "one style block only";
    EXPECT_EQ(html->find(framework::assets::style_nonce_placeholder, at + style.size()), std::string::npos);
}

TEST(AssetTable, UnknownKeysAndBrokenStreamsGiveNothing) {
    const Table table = quorvin_lib::embedded_assets();
    // Each key is a near miss of a real key: no leading slash, other case, trailing slash, "..", a
    // doubled slash or a query string. Lookup must be exact.
    for (const char* key : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/assets/", "/assets/nada.js",
                            "/../index.html", "//index.html", "/index.html?x=1"}) {
        EXPECT_FALSE(table.get(key).has_value()) << key;
    }

    // A stream cut short, or followed by stray bytes, is not served at all.
    auto stream = table.assets.front().brotli;
    std::vector<unsigned char> longer(stream.begin(), stream.end());
    // One stray zero byte after a complete stream.
    longer.push_back(0);
    const framework::assets::Asset broken[] = {
        {"/cut.js", stream.first(stream.size() / 2)},
        {"/empty.js", {}},
        {"/longer.js", longer},
        {"/whole.js", stream},
    };
    const Table hand{broken, {}, {}};
    EXPECT_FALSE(hand.get("/cut.js").has_value());
    EXPECT_FALSE(hand.get("/empty.js").has_value());
    EXPECT_FALSE(hand.get("/longer.js").has_value());
    // The untouched stream decodes as in the embedded table, which shows that the hand-made table
    // itself works.
    EXPECT_EQ(hand.get("/whole.js"), table.get(table.assets.front().key));
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
    // Besides the common types, these cases show that the extension is matched case-insensitively,
    // that ".js.map" goes by its last extension, that a dot in a folder name is not an extension,
    // and that the empty key falls back to octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/main-BbzOXkIJ.js", "text/javascript"},
        {"/assets/main-BTaJS_kB.css", "text/css"},
        {"/assets/faro-escalera-NAsUwO1H.png", "image/png"},
        {"/assets/cinzel-latin-600-normal-CH_LB4su.woff", "font/woff"},
        {"/assets/geist-latin-wght-normal-BgDaEnEv.woff2", "font/woff2"},
        {"/assets/marca.svg", "image/svg+xml"},
        {"/datos.json", "application/json"},
        {"/Mayusculas.HTML", "text/html"},
        {"/assets/x.js.map", "application/json"},
        {"/assets/sin-extension", "application/octet-stream"},
        {"/assets.d/sin-extension", "application/octet-stream"},
        {"/assets/raro.xyz", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(content_type(key), type) << key;
}

TEST(PagePolicy, TheConfiguredPolicyGainsScriptSrcWithSelfAndTheHashes) {
    const std::string configured =
        "default-src 'self'; img-src 'self' data: asset:; style-src 'self' 'unsafe-inline'; "
        "font-src 'self' data:; connect-src ipc: http://ipc.localhost; frame-src https://musica.quorvin.example";
    const Table table = quorvin_lib::embedded_assets();
    const auto hashes = table.csp_hashes("/index.html");
    // With no script-src configured, the directive is appended as "; script-src 'self'" followed
    // by each hash, separated by spaces.
    std::string expected = configured + "; script-src 'self'";
    for (const auto& hash : hashes) expected += " " + hash;
    EXPECT_EQ(page_policy(configured, hashes), expected);
}

TEST(PagePolicy, KeepsTheDirectivesAndTheirOrder) {
    const std::vector<std::string> two{"'sha256-a'", "'sha256-b'"};
    // Each case checks one rule. Hashes join the first script-src, whatever the case of its name,
    // in its place. A later duplicate is left untouched. Empty directives and outer spaces are
    // dropped, so " default-src 'self' ;; img-src data: ; " keeps two directives before the
    // appended script-src. script-src-elem is not taken for script-src.
    const struct {
        const char* configured;
        std::vector<std::string> hashes;
        const char* served;
    } cases[] = {
        {"default-src 'self'; script-src 'self' https://x.example; img-src 'self'", two,
         "default-src 'self'; script-src 'self' https://x.example 'sha256-a' 'sha256-b'; img-src 'self'"},
        {"Script-Src 'self'", two, "Script-Src 'self' 'sha256-a' 'sha256-b'"},
        {"script-src 'self'; script-src 'none'", two, "script-src 'self' 'sha256-a' 'sha256-b'; script-src 'none'"},
        {" default-src 'self' ;; img-src data: ; ", {}, "default-src 'self'; img-src data:; script-src 'self'"},
        {"script-src-elem 'self'", {}, "script-src-elem 'self'; script-src 'self'"},
        {"", two, "script-src 'self' 'sha256-a' 'sha256-b'"},
        {"", {}, "script-src 'self'"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_policy(c.configured, c.hashes), c.served) << c.configured;
}

TEST(PagePolicy, AStyleNonceFillsThePlaceholdersAndJoinsStyleSrc) {
    using framework::assets::fill_style_nonce;
    using framework::assets::with_style_nonce;
    // Only a double-quoted placeholder value is replaced, every occurrence of it, and the return
    // value tells whether anything changed; a single-quoted one stays as written.
    const struct {
        const char* page;
        bool filled;
        const char* served;
    } pages[] = {
        {"<style nonce=\"__QUORVIN_STYLE_NONCE__\">b{}</style>", true, "<style nonce=\"n1\">b{}</style>"},
        {"<style nonce=\"__QUORVIN_STYLE_NONCE__\"></style><style nonce=\"__QUORVIN_STYLE_NONCE__\"></style>", true,
         "<style nonce=\"n1\"></style><style nonce=\"n1\"></style>"},
        {"<style>b{}</style>", false, "<style>b{}</style>"},
        {"<style nonce='__QUORVIN_STYLE_NONCE__'></style>", false, "<style nonce='__QUORVIN_STYLE_NONCE__'></style>"},
        {"", false, ""},
    };
    for (const auto& p : pages) {
        std::string page = p.page;
        EXPECT_EQ(fill_style_nonce(page, "n1"), p.filled) << p.page;
        EXPECT_EQ(page, p.served) << p.page;
    }

    // The nonce joins the first style-src, whatever the case of its name. Without one, "style-src
    // 'self' 'nonce-n1'" is appended, and style-src-elem does not count as style-src.
    const std::pair<const char*, const char*> policies[] = {
        {"default-src 'self'; style-src 'self' 'unsafe-inline'; frame-src https://m.example",
         "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-n1'; frame-src https://m.example"},
        {"default-src 'self'", "default-src 'self'; style-src 'self' 'nonce-n1'"},
        {"STYLE-SRC 'none'; style-src 'self'", "STYLE-SRC 'none' 'nonce-n1'; style-src 'self'"},
        {"style-src-elem 'self'", "style-src-elem 'self'; style-src 'self' 'nonce-n1'"},
    };
    for (const auto& [policy, served] : policies) EXPECT_EQ(with_style_nonce(policy, "n1"), served) << policy;
}

TEST(PagePolicy, EveryNonceIsFresh) {
    std::set<std::string> seen;
    // 64 nonces, each 32 lowercase hex characters; the set size shows no two were equal.
    for (int i = 0; i < 64; ++i) {
        const std::string nonce = framework::assets::fresh_nonce();
        EXPECT_THAT(nonce, testing::MatchesRegex("[0-9a-f]{32}"));
        seen.insert(nonce);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// The generator, run on page builds of our own.
class AssetGenerator : public testing::Test {
protected:
    // Holds the generated out.cpp and the errors file; the page builds are written below it.
    test_support::TempDir dir{"quorvin-assets"};

    // The generator's exit status; its standard error goes to `errors`.
    int run(const fs::path& folder) {
        // Every argument is put in single quotes for the shell, and standard error is sent to the
        // errors file.
        const std::string command = std::string("'") + QUORVIN_EMBED_ASSETS + "' '" + folder.string() + "' '" +
                                    (dir / "out.cpp").string() + "' 2>'" + (dir / "errors").string() + "'";
        int status = std::system(command.c_str());
        errors = fs::exists(dir / "errors") ? test_support::read_file(dir / "errors") : "";
        // -1 when the generator did not exit normally (for example, killed by a signal); otherwise
        // its exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string errors;
};

TEST_F(AssetGenerator, RefusesPagesWithInlineScriptsOrDataAddresses) {
    // Each page is paired with the text its error must contain. Among them are upper-case tags and
    // attributes, a script with both src and a body, an import map, a space before "JavaScript:",
    // data: inside srcset, an unquoted attribute, and data: in a style attribute or a style block.
    const std::pair<const char*, const char*> pages[] = {
        {"<script>alert(1)</script>", "inline script"},
        {"<SCRIPT type=module>import '/a.js'</SCRIPT>", "inline script"},
        {"<script type=\"module\" src=\"/a.js\">console.log(1)</script>", "inline script"},
        {"<script type=\"importmap\">{}</script>", "inline script"},
        {"<body onload=\"go()\"></body>", "onload"},
        {"<button ONCLICK='x()'>b</button>", "onclick"},
        {"<a href=\" JavaScript:void 0\">a</a>", "javascript:"},
        {"<img src=\"data:image/png;base64,AAAA\">", "data:"},
        {"<img srcset=\"/a.png 1x, data:image/png;base64,AAAA 2x\">", "data:"},
        {"<link rel=\"icon\" href=DATA:image/x-icon,>", "data:"},
        {"<div style=\"background:url(data:image/png;base64,AAAA)\"></div>", "data:"},
        {"<style>b { background: url('data:image/png;base64,AAAA') }</style>", "data:"},
    };
    for (const auto& [body, fault] : pages) {
        const fs::path folder = dir / "dist";
        fs::remove_all(folder);
        dir.write("dist/assets/a.js", "export {};\n");
        dir.write("dist/index.html", std::string("<!doctype html><html><head></head><body>") + body + "</body></html>");
        EXPECT_EQ(run(folder), 1) << body;
        EXPECT_THAT(errors, testing::HasSubstr("/index.html")) << body;
        EXPECT_THAT(errors, testing::HasSubstr(fault)) << body;
        EXPECT_FALSE(fs::exists(dir / "out.cpp")) << body;
    }
}

TEST_F(AssetGenerator, AcceptsPagesThatLoadEverythingByAddress) {
    // Everything here is loaded by address. The page also holds data:-like text that is not an
    // address ("metadata: none", "datos: nada", data-* attributes), a script inside a comment and
    // a nonce style block, none of which may be refused.
    dir.write("dist/assets/main-x.js", "import('./window-y.js');\n");
    dir.write("dist/assets/window-y.js", "export const label = 'main';\n");
    dir.write("dist/assets/main.css", "body { background: url(/assets/fondo.png) }\n");
    dir.write("dist/index.html",
              "<!doctype html>\n<html lang=\"es\"><head>\n"
              "<!-- <script>not a script: a comment</script> -->\n"
              "<script type=\"module\" crossorigin src=\"/assets/main-x.js\"></script>\n"
              "<link rel=\"modulepreload\" href=\"/assets/window-y.js\">\n"
              "<style nonce=\"x\">#barra { color: #c7a86b }</style>\n"
              "</head><body><div id=\"root\" data-quorvin-drag-region data-tip=\"metadata: none\">"
              "Los datos: nada</div></body></html>\n");
    ASSERT_EQ(run(dir / "dist"), 0) << errors;
    const std::string out = test_support::read_file(dir / "out.cpp");
    EXPECT_THAT(out, testing::HasSubstr("framework::assets::Table embedded_assets()"));
    EXPECT_THAT(out, testing::HasSubstr("\"/assets/main-x.js\"sv"));
    // Both scripts' hashes, taken over the files' bytes, appear in the output, including the one
    // loaded only through a relative import.
    EXPECT_THAT(out, testing::HasSubstr("\"" + csp_sha256("import('./window-y.js');\n") + "\"sv"));
    EXPECT_THAT(out, testing::HasSubstr("\"" + csp_sha256("export const label = 'main';\n") + "\"sv"));
    EXPECT_THAT(out, testing::HasSubstr("{\"/index.html\"sv, {}}"));
}

TEST_F(AssetGenerator, RefusesAMissingFolderOrOneWithoutPages) {
    // A missing folder fails with "no page build"; a folder holding only a script fails with "no
    // HTML page".
    EXPECT_EQ(run(dir / "nada"), 1);
    EXPECT_THAT(errors, testing::HasSubstr("no page build"));
    dir.write("dist/assets/a.js", "export {};\n");
    EXPECT_EQ(run(dir / "dist"), 1);
    EXPECT_THAT(errors, testing::HasSubstr("no HTML page"));
}
