// The client manifest records — every reading rule, the compact
// and pretty writers byte for byte, exe_por_defecto and absolute_url.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/build_settings.hpp"
#include "manifest/manifest.hpp"
#include "test_support/readers_agree.hpp"

namespace {

using quorvin_lib::manifest::ClientManifest;
using quorvin_lib::manifest::ManifestFile;
namespace mf = quorvin_lib::manifest;
using namespace std::string_literals;

// A well-formed file entry in object form, and its record.
const std::string kFile = R"({"path":"bin/a.dll","sha256":"ab12","size":3,"url":"bin/a.dll"})";
// The record kFile must read into; its four fields are given in the order path, sha256, size, url,
// the same order the object form lists them.
const ManifestFile kFileRec{"bin/a.dll", "ab12", 3, "bin/a.dll"};

// The two required members, to build manifests around.
const std::string kHead = R"("client_version":"1.2.3","released_at":"2024-05-01")";

// Builds the record a manifest holding only the required texts reads into: exe takes the default
// name that exe_por_defecto returns, and both lists are empty. The parameters default to the texts
// in kHead, so defaults() is exactly what obj("") reads as.
ClientManifest defaults(std::string version = "1.2.3", std::string released = "2024-05-01") {
    return ClientManifest{std::move(version), std::move(released), "Quorvin.exe", {}, {}};
}

// Takes the record by value, so the caller's record is never altered: with(defaults(), set exe)
// gives a copy of the defaults that differs in that one field.
ClientManifest with(ClientManifest m, auto&& change) {
    change(m);
    return m;
}

// Puts the given members after kHead inside braces; the comma is added only when members is
// non-empty, so obj("") is the two required members alone and obj("\"exe\":\"E\"") is "{" + kHead
// + ",\"exe\":\"E\"}".
std::string obj(const std::string& members) { return "{" + kHead + (members.empty() ? "" : "," + members) + "}"; }

// The value reader must agree with the text reader wherever the text is plain
// JSON without a repeated field (those rules exist only in text).
std::optional<nlohmann::json> as_value(const std::string& text) {
    // Passing no callback and false for exceptions makes a malformed text come back as a discarded
    // value instead of throwing, so callers get nullopt for any text the library cannot parse.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// The plain form is read by a short path; every text must still be decided
// as the strict reader decides it: what the short reader accepts the strict
// one accepts with the same record, and read_manifest gives what the strict
// reader gives (its message included).
void expect_readers_agree(std::string_view text) {
    // Each reader is handed over as a lambda taking a string_view, so the shared helper can run
    // all three on the same text and compare their results.
    test_support::expect_readers_agree(text, [](std::string_view t) { return mf::read_manifest_own_form(t); }, [](std::string_view t) { return mf::read_manifest_strict(t); }, [](std::string_view t) { return mf::read_manifest(t); });
}

// ---------------------------------------------------------------- accepted

struct Accept {
    // Shown through SCOPED_TRACE, so a failure names the case it came from.
    const char* name;
    std::string text;
    // The record read_manifest must give; it is compared with the record's own equality operator.
    ClientManifest expected;
    // Set to false where the text holds something only a text reader meets, such as a name
    // repeated inside a skipped member or a number or surrogate the value path cannot hold; those
    // cases are then checked through read_manifest alone.
    bool also_as_value = true;
};

// Each case must be decided alike by the three readers and read into its expected record; cases
// marked also_as_value are parsed into a JSON value first and must read into the same record that
// way as well.
TEST(ManifestRead, AcceptedTable) {
    // Whitespace, member order, escapes, skipped members, both file forms and the array form of
    // the whole manifest are each covered by at least one case.
    const std::vector<Accept> cases = {
        {"only the two required texts take every default", obj(""), defaults()},
        {"all five members", obj(R"("exe":"Juego.exe","files":[)" + kFile + R"(],"managed_prefixes":["bin","data/x"])"),
         ClientManifest{"1.2.3", "2024-05-01", "Juego.exe", {kFileRec}, {"bin", "data/x"}}},
        {"members in another order",
         R"({"managed_prefixes":[],"files":[],"exe":"E","released_at":"r","client_version":"v"})",
         ClientManifest{"v", "r", "E", {}, {}}},
        {"empty texts are texts", R"({"client_version":"","released_at":"","exe":""})",
         ClientManifest{"", "", "", {}, {}}},
        {"capital E is another name: skipped, exe takes its default", obj(R"("Exe":"Otro.exe")"), defaults()},
        {"other case variants are skipped", obj(R"("EXE":1,"Files":null,"exe ":"x"," exe":"y")"), defaults()},
        {"a name written with an escape is the same name", obj(R"("\u0065xe":"Esc.exe")"),
         with(defaults(), [](auto& m) { m.exe = "Esc.exe"; })},
        {"extra members of every type are skipped",
         obj(R"("x":null,"y":[1,2.5,-3,1e9,{"a":[]}],"z":{"q":"w"},"t":true,"n":-0.0)"), defaults()},
        {"another name may repeat", obj(R"("x":1,"x":2,"x":{"y":3})"), defaults()},
        // Values no record could hold are still well-formed JSON: skipped
        // like any other (the value reader never meets them: no parser
        // takes such text).
        {"skipped members hold numbers beyond a double and lone surrogates",
         obj(R"("x":1e400,"y":[-)" + std::string(400, '9') + R"(,"\ud800"],"z":{"a":"b\udc00c","\udbff":0},"w":"\ud83d\ude00\ud83d")"),
         defaults(), false},
        {"a field name repeated inside a skipped member is not a repeated field",
         obj(R"("extra":{"client_version":"a","client_version":"b","exe":1,"exe":2})"), defaults(), false},
        {"a skipped array may hold objects that repeat field names",
         obj(R"("extra":[{"files":1,"files":2}])"), defaults(), false},
        {"files in the array form", obj(R"("files":[["p","s",18446744073709551615,"u"]])"),
         with(defaults(), [](auto& m) { m.files = {ManifestFile{"p", "s", 18446744073709551615ull, "u"}}; })},
        {"files in both forms, in manifest order",
         obj(R"("files":[["b","s",1,"u"],)" + kFile + "]"),
         with(defaults(), [](auto& m) { m.files = {ManifestFile{"b", "s", 1, "u"}, kFileRec}; })},
        {"a file's members in any order, extra members skipped",
         obj(R"("files":[{"url":"u","x":[1],"size":0,"sha256":"S","path":"p","Path":"no"}])"),
         with(defaults(), [](auto& m) { m.files = {ManifestFile{"p", "S", 0, "u"}}; })},
        {"a field name repeated inside a file's skipped member",
         obj(R"("files":[{"path":"p","sha256":"s","size":1,"url":"u","x":{"path":1,"path":2}}])"),
         with(defaults(), [](auto& m) { m.files = {ManifestFile{"p", "s", 1, "u"}}; }), false},
        {"upper-case sha256 is read unchanged",
         obj(R"("files":[{"path":"p","sha256":"ABCDEF","size":1,"url":"u"}])"),
         with(defaults(), [](auto& m) { m.files = {ManifestFile{"p", "ABCDEF", 1, "u"}}; })},
        {"size 0", obj(R"("files":[{"path":"p","sha256":"s","size":0,"url":"u"}])"),
         with(defaults(), [](auto& m) { m.files = {ManifestFile{"p", "s", 0, "u"}}; })},
        {"size 2^64-1", obj(R"("files":[{"path":"p","sha256":"s","size":18446744073709551615,"url":"u"}])"),
         with(defaults(), [](auto& m) { m.files = {ManifestFile{"p", "s", 18446744073709551615ull, "u"}}; })},
        {"whitespace of the four kinds around the value", " \t\r\n" + obj("") + "\n\r\t ", defaults()},
        {"whitespace between the tokens", "{ \"client_version\" :\t\"1.2.3\" ,\n\"released_at\"\r:\"2024-05-01\" }",
         defaults()},
        {"non-ASCII and escaped texts are decoded",
         R"({"client_version":"ñ\u00f1\"\\\/\n","released_at":"\ud83d\ude00","exe":"€"})",
         ClientManifest{"ññ\"\\/\n", "\xF0\x9F\x98\x80", "€", {}, {}}},
        {"an embedded NUL written as an escape", R"({"client_version":"a\u0000b","released_at":"r"})",
         ClientManifest{"a\0b"s, "r", "Quorvin.exe", {}, {}}},
        {"array form: the two texts alone", R"(["1","2"])", defaults("1", "2")},
        {"array form: three elements", R"(["1","2","E.exe"])", ClientManifest{"1", "2", "E.exe", {}, {}}},
        {"array form: four elements", R"(["1","2","E.exe",[)" + kFile + "]]",
         ClientManifest{"1", "2", "E.exe", {kFileRec}, {}}},
        {"array form: five elements", R"(["1","2","E.exe",[["p","s",7,"u"]],["m"]])",
         ClientManifest{"1", "2", "E.exe", {ManifestFile{"p", "s", 7, "u"}}, {"m"}}},
    };
    // The loop goes on past a failed case, so one run reports every case that fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The readers are compared first, so a disagreement is reported even when read_manifest's
        // own result is right.
        expect_readers_agree(c.text);
        auto got = mf::read_manifest(c.text);
        // A refusal is reported with its message, and the loop moves on to the next case instead
        // of dereferencing an empty result.
        if (!got.has_value()) {
            ADD_FAILURE() << got.error().message;
            continue;
        }
        EXPECT_EQ(*got, c.expected);
        // Texts with repeated names are left out here: once parsed, an object holds each name only
        // once, so the value reader could never see the repeat.
        if (c.also_as_value) {
            auto v = as_value(c.text);
            // An ASSERT inside the loop ends the whole test, because it returns from the test
            // body; the expectation is that any case marked also_as_value is plain JSON.
            ASSERT_TRUE(v.has_value());
            auto from_value = mf::read_manifest_value(*v);
            // The error's message is printed only when the value read fails, since the expression
            // after << is evaluated only then.
            ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
            EXPECT_EQ(*from_value, c.expected);
        }
    }
}

// ---------------------------------------------------------------- refused

struct Refuse {
    // Shown through SCOPED_TRACE for each case.
    const char* name;
    std::string text;
    // std::string::find returns 0 for an empty needle, so "" matches every message; the check
    // after it still requires that the message be non-empty.
    std::string in_message;  // a part of the message ("" = any message)
    // Set to false for texts holding repeats, a byte-order mark, NUL bytes, numbers beyond a
    // double or lone surrogates: the value path cannot carry what these cases test.
    bool also_as_value = true;
};

// Every case must be refused by read_manifest with a message holding in_message, the three readers
// must agree on it, and the value reader must refuse it too whenever the library can parse the
// text.
TEST(ManifestRead, RefusedTable) {
    // One past the largest size a record can hold, so the text reads as a valid JSON number that
    // is still out of range.
    const std::string big = "18446744073709551616";  // 2^64
    // Builds a manifest whose only file has the given raw text as its size, so the error path for
    // every such case is /files/0/size.
    auto file_with_size = [](const std::string& size) {
        return obj(R"("files":[{"path":"p","sha256":"s","size":)" + size + R"(,"url":"u"}])");
    };
    // Grouped by rule: the wrong top-level value, null members, wrong types, sizes out of range,
    // missing and duplicate fields, array lengths, text around the value, and malformed skipped
    // members.
    const std::vector<Refuse> cases = {
        // other JSON values in the record's place
        {"null", "null", "struct ClientManifest"},
        {"a number", "12", "struct ClientManifest"},
        {"a string", R"("x")", "struct ClientManifest"},
        {"true", "true", "struct ClientManifest"},
        // null never takes a default
        {"exe null", obj(R"("exe":null)"), "/exe"},
        {"files null", obj(R"("files":null)"), "/files"},
        {"managed_prefixes null", obj(R"("managed_prefixes":null)"), "/managed_prefixes"},
        {"client_version null", R"({"client_version":null,"released_at":"r"})", "/client_version"},
        {"released_at null", R"({"client_version":"v","released_at":null})", "/released_at"},
        {"array form: exe null", R"(["1","2",null])", "/2"},
        {"array form: files null", R"(["1","2","E",null])", "/3"},
        // wrong types
        {"client_version a number", R"({"client_version":1,"released_at":"r"})", ""},
        {"exe an array", obj(R"("exe":["a"])"), ""},
        {"files an object", obj(R"("files":{})"), "struct ManifestFile"},
        {"files a string", obj(R"("files":"bin")"), "struct ManifestFile"},
        {"a file that is null", obj(R"("files":[null])"), "struct ManifestFile"},
        {"a file that is a number", obj(R"("files":[1])"), "struct ManifestFile"},
        {"a file that is a string", obj(R"("files":["p"])"), "struct ManifestFile"},
        {"managed_prefixes a string", obj(R"("managed_prefixes":"bin")"), ""},
        {"a prefix that is a number", obj(R"("managed_prefixes":["a",1])"), "/managed_prefixes/1"},
        {"a prefix that is null", obj(R"("managed_prefixes":[null])"), ""},
        {"a file's path null", obj(R"("files":[{"path":null,"sha256":"s","size":1,"url":"u"}])"), "/files/0/path"},
        {"a file's url a number", obj(R"("files":[{"path":"p","sha256":"s","size":1,"url":5}])"), "/files/0/url"},
        // size: whole numbers 0..2^64-1 only
        {"size 1.0", file_with_size("1.0"), "/files/0/size"},
        {"size -1", file_with_size("-1"), "/files/0/size"},
        {"size 1e2", file_with_size("1e2"), "/files/0/size"},
        {"size 1E2", file_with_size("1E2"), "/files/0/size"},
        {"size 0.5", file_with_size("0.5"), "/files/0/size"},
        {"size 2^64", file_with_size(big), "/files/0/size"},
        {"size far beyond 2^64", file_with_size("1" + std::string(40, '0')), "/files/0/size"},
        {"size -2^63-1", file_with_size("-9223372036854775809"), "/files/0/size"},
        {"size 1e400", file_with_size("1e400"), "/files/0/size", false},
        {"size of 400 digits", file_with_size(std::string(400, '7')), "/files/0/size", false},
        {"exe 1e400", obj(R"("exe":1e400)"), "/exe", false},
        {"exe with a lone surrogate", obj(R"("exe":"a\ud800")"), "/exe", false},
        {"a prefix with a lone low surrogate", obj(R"("managed_prefixes":["\udc00"])"), "/managed_prefixes/0", false},
        {"released_at with a high surrogate before a plain escape", R"({"client_version":"1","released_at":"\ud800\u0041"})",
         "/released_at", false},
        {"size as a string", file_with_size(R"("3")"), "/files/0/size"},
        {"size null", file_with_size("null"), "/files/0/size"},
        {"size true", file_with_size("true"), "/files/0/size"},
        {"size in the array form 1.0", obj(R"("files":[["p","s",1.0,"u"]])"), "/files/0/2"},
        // missing fields: the first absent in field order is reported
        {"empty object", "{}", "missing field `client_version`"},
        {"only released_at", R"({"released_at":"r"})", "missing field `client_version`"},
        {"only client_version", R"({"client_version":"v"})", "missing field `released_at`"},
        {"a file with nothing", obj(R"("files":[{}])"), "missing field `path`"},
        {"a file without sha256 and url", obj(R"("files":[{"path":"p","size":1}])"), "missing field `sha256`"},
        {"a file without size", obj(R"("files":[{"path":"p","sha256":"s","url":"u"}])"), "missing field `size`"},
        {"a file without url", obj(R"("files":[{"path":"p","sha256":"s","size":1}])"), "missing field `url`"},
        {"a file whose Path is capitalised", obj(R"("files":[{"Path":"p","sha256":"s","size":1,"url":"u"}])"),
         "missing field `path`"},
        // array form lengths
        {"array of one text", R"(["1"])", "struct ClientManifest with 5 elements"},
        {"empty array", "[]", "struct ClientManifest with 5 elements"},
        {"array of six", R"(["1","2","E",[],[],"x"])", "struct ClientManifest with 5 elements"},
        {"file array of three", obj(R"("files":[["p","s",1]])"), "struct ManifestFile with 4 elements"},
        {"file array of five", obj(R"("files":[["p","s",1,"u","x"]])"), "struct ManifestFile with 4 elements"},
        {"file array of none", obj(R"("files":[[]])"), "struct ManifestFile with 4 elements"},
        {"array form with a wrong type", R"([1,"2"])", "/0"},
        // a field twice in one object (text only)
        {"files twice, equal values", obj(R"("files":[],"files":[])"), "duplicate field `files`", false},
        {"client_version twice", R"({"client_version":"1","client_version":"1","released_at":"r"})",
         "duplicate field `client_version`", false},
        {"exe twice", obj(R"("exe":"a","exe":"b")"), "duplicate field `exe`", false},
        {"exe twice, once written with an escape", obj(R"("exe":"a","\u0065xe":"a")"), "duplicate field `exe`", false},
        {"managed_prefixes twice", obj(R"("managed_prefixes":[],"x":0,"managed_prefixes":[])"),
         "duplicate field `managed_prefixes`", false},
        {"path twice in a file", obj(R"("files":[{"path":"p","path":"p","sha256":"s","size":1,"url":"u"}])"),
         "duplicate field `path`", false},
        {"size twice in the second file",
         obj(R"("files":[)" + kFile + R"(,{"path":"p","sha256":"s","size":1,"size":1,"url":"u"}])"),
         "duplicate field `size`", false},
        {"url twice in a file of an array-form manifest",
         R"(["1","2","E",[{"path":"p","sha256":"s","size":1,"url":"u","url":"u"}]])", "duplicate field `url`",
         false},
        // the text around the value
        {"a byte-order mark", "\xEF\xBB\xBF" + obj(""), "byte-order mark", false},
        {"a byte-order mark after a space", " \xEF\xBB\xBF" + obj(""), ""},
        {"empty text", "", ""},
        {"only whitespace", " \n\t", ""},
        {"trailing garbage", obj("") + "x", ""},
        {"trailing comma", obj("") + ",", ""},
        {"two values in a row", obj("") + obj(""), ""},
        {"trailing NUL byte", obj("") + "\0"s, "", false},
        {"trailing NUL byte then garbage", obj("") + "\0garbage"s, "", false},
        {"a NUL byte before the value", "\0"s + obj(""), ""},
        {"form feed is not JSON whitespace", "\f" + obj(""), ""},
        {"vertical tab is not JSON whitespace", obj("") + "\v", ""},
        {"no-break space is not JSON whitespace", obj("") + "\xC2\xA0", ""},
        // skipped members must still be well-formed
        {"a skipped member with a trailing comma", obj(R"("x":[1,])"), ""},
        {"a skipped member with a bare word", obj(R"("x":tru)"), ""},
        {"a skipped member with single quotes", obj(R"("x":'a')"), ""},
        {"a skipped member with a comment", obj(R"("x":/*c*/1)"), ""},
        {"a skipped member with a leading zero", obj(R"("x":01)"), ""},
        {"a skipped member with NaN", obj(R"("x":NaN)"), ""},
        {"a skipped member with a raw control character", obj("\"x\":\"a\tb\""), ""},
        {"a skipped member with invalid UTF-8", obj("\"x\":\"\xC3\x28\""), ""},
        {"a skipped member with a bad escape", obj(R"("x":"\q")"), ""},
        {"a skipped member with a broken exponent", obj(R"("x":1e5)" + std::string(30, '-')), ""},
        {"a skipped member with a huge broken number", obj(R"("x":-)" + std::string(400, '9') + "e+-9"), ""},
        {"unclosed object", "{" + kHead, ""},
        {"a raw line feed inside a text", R"({"client_version":"a)" "\n" R"(","released_at":"r"})", ""},
    };
    // As in the accepted table, each case is checked and the loop goes on past a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_readers_agree(c.text);
        auto got = mf::read_manifest(c.text);
        // A text that reads must not read; printing its compact form shows the record it made.
        if (got.has_value()) {
            ADD_FAILURE() << "read as a record: " << mf::to_compact(*got);
            continue;
        }
        // The message is printed as well when it lacks the part looked for, so the real wording
        // shows up in the failure.
        EXPECT_NE(got.error().message.find(c.in_message), std::string::npos) << got.error().message;
        EXPECT_FALSE(got.error().message.empty());
        if (c.also_as_value) {
            // Where the text is plain JSON, the value reader refuses it too.
            if (auto v = as_value(c.text)) {
                auto from_value = mf::read_manifest_value(*v);
                // The value reader must refuse, and its message must hold the same part, e.g.
                // /files/0/size for size -1, so both paths report the same place.
                ASSERT_FALSE(from_value.has_value());
                EXPECT_NE(from_value.error().message.find(c.in_message), std::string::npos)
                    << from_value.error().message;
            }
        }
    }
}

// The short reader's own ground: what the writers write it reads itself, into
// the record written; and every text a byte or two away from one of those
// (dropped, doubled, replaced by a byte that matters to the grammar or to
// UTF-8) is decided as the strict reader decides it.
TEST(ManifestRead, ShortReaderAgreesWithTheStrictReader) {
    // A fixed seed makes every run build the same manifests and the same edits, so a failure shows
    // up again on the next run.
    std::mt19937_64 rng(20261216);
    // The bytes an edit may put in: JSON structural characters, digits and number signs,
    // whitespace, backslash and u for escapes, and some non-ASCII bytes that matter to UTF-8.
    const std::string grammar = "{}[],:\"0123456789-+.eE \t\n\\u\x80\xC3\xB1\xED\xA0\xEF\xBB\xBF";
    // Some longer than a word of eight bytes, which the readers scan a word at a time.
    static const char* texts[] = {"", "a", "bin/a.dll", "ñandú/ü.pak", "x y,z", "{}[]:", "18446744073709551615",
                                  "datos/area_01/zona_02/archivo_000123.pak", "cañón/año_2026/música del valle.ogg"};
    // The ends of the size range, 0 and 2^64-1, along with 9 and 10, where the count of digits
    // changes.
    static const std::uint64_t sizes[] = {0, 1, 9, 10, 4096, 18446744073709551615ull};
    // Draws one of the texts by taking the generator's output modulo their count.
    auto text = [&] { return std::string(texts[rng() % std::size(texts)]); };
    for (int round = 0; round < 300; ++round) {
        // The version, release and exe texts are drawn one at a time, so they may be equal or may
        // differ.
        ClientManifest m{text(), text(), text(), {}, {}};
        // Counts down from a draw of 0 to 3, so a manifest has up to three files and may have
        // none.
        for (std::uint64_t k = rng() % 4; k > 0; --k) {
            m.files.push_back(ManifestFile{text(), text(), sizes[rng() % std::size(sizes)], text()});
        }
        // Zero to two prefixes, drawn the same way.
        for (std::uint64_t k = rng() % 3; k > 0; --k) m.managed_prefixes.push_back(text());
        // Both writers are checked, since the short reader must read the compact form and the
        // pretty form alike.
        for (const std::string& written : {mf::to_compact(m), mf::to_pretty(m)}) {
            // Text the writers wrote is the short reader's own form: it must be accepted and read
            // back into exactly the record written.
            auto own = mf::read_manifest_own_form(written);
            ASSERT_TRUE(own.has_value()) << "the short reader refused the written form: " << written;
            EXPECT_EQ(*own, m);
            expect_readers_agree(written);
            // Twelve altered copies of each written text, each with one or two edits drawn from
            // grammar, test the texts close to the short reader's form, where it is most likely to
            // stray from the strict reader.
            for (int k = 0; k < 12; ++k) {
                const std::string changed = test_support::edited(written, rng, grammar, 1 + static_cast<int>(rng() % 2));
                expect_readers_agree(changed);
            }
        }
    }
}

// nlohmann keeps each name once per object, so a value built in code can only test defaults and
// nulls, not repeats.
TEST(ManifestRead, ValueReaderHasNoRepeatedNames) {
    // A parsed value holds each name once; built by hand it reads like text.
    nlohmann::json v = {{"client_version", "1"}, {"released_at", "2"}, {"files", nlohmann::json::array()}};
    auto m = mf::read_manifest_value(v);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, defaults("1", "2"));
    // Assigning nullptr makes exe JSON null, which must be refused here just as in text, since
    // null never takes a default.
    v["exe"] = nullptr;
    EXPECT_FALSE(mf::read_manifest_value(v).has_value());
}

// ---------------------------------------------------------------- ManifestFile alone

TEST(ManifestFileRead, Table) {
    // A case for read_file alone, which reads one file entry in either form.
    struct Case {
        const char* name;
        std::string text;
        // nullopt marks a text that must be refused.
        std::optional<ManifestFile> expected;
        std::string in_message;
    };
    // The same rules as for a whole manifest, applied at the top level of one file entry.
    const std::vector<Case> cases = {
        {"object form", kFile, kFileRec, ""},
        {"array form", R"(["p","s",18446744073709551615,"u"])", ManifestFile{"p", "s", 18446744073709551615ull, "u"},
         ""},
        {"spaces around", "\n " + kFile + " \r\n", kFileRec, ""},
        {"extra members", R"({"x":1,"path":"p","sha256":"s","size":1,"url":"u","y":{"z":[]}})",
         ManifestFile{"p", "s", 1, "u"}, ""},
        {"null", "null", std::nullopt, "struct ManifestFile"},
        {"a string", R"("p")", std::nullopt, "struct ManifestFile"},
        {"a number", "4", std::nullopt, "struct ManifestFile"},
        {"array of three", R"(["p","s",1])", std::nullopt, "struct ManifestFile with 4 elements"},
        {"array of five", R"(["p","s",1,"u",1])", std::nullopt, "struct ManifestFile with 4 elements"},
        {"empty object", "{}", std::nullopt, "missing field `path`"},
        {"url missing", R"({"path":"p","sha256":"s","size":1})", std::nullopt, "missing field `url`"},
        {"sha256 twice", R"({"path":"p","sha256":"s","sha256":"s","size":1,"url":"u"})", std::nullopt,
         "duplicate field `sha256`"},
        {"size -1", R"({"path":"p","sha256":"s","size":-1,"url":"u"})", std::nullopt, "size"},
        {"size 1.0", R"(["p","s",1.0,"u"])", std::nullopt, ""},
        {"size 1e2", R"(["p","s",1e2,"u"])", std::nullopt, ""},
        {"size 2^64", R"(["p","s",18446744073709551616,"u"])", std::nullopt, ""},
        {"url null", R"({"path":"p","sha256":"s","size":1,"url":null})", std::nullopt, "/url"},
        {"byte-order mark", "\xEF\xBB\xBF" + kFile, std::nullopt, ""},
        {"trailing garbage", kFile + "]", std::nullopt, ""},
        {"trailing NUL", kFile + "\0"s, std::nullopt, ""},
    };
    // Each case is traced by its name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = mf::read_file(c.text);
        // Every case that must read is plain JSON, so each of them is also read through
        // read_file_value and must give the same record.
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.expected);
            auto v = as_value(c.text);
            ASSERT_TRUE(v.has_value());
            auto from_value = mf::read_file_value(*v);
            ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
            EXPECT_EQ(*from_value, *c.expected);
        } else {
            // An accepted text that should have been refused is reported along with its compact
            // form, and the loop moves on.
            if (got.has_value()) {
                ADD_FAILURE() << "read as a file: " << mf::to_compact(*got);
                continue;
            }
            // An empty in_message matches any message, as in the manifest table.
            EXPECT_NE(got.error().message.find(c.in_message), std::string::npos) << got.error().message;
        }
    }
}

// ---------------------------------------------------------------- writers

const ClientManifest kFull{
    "1.2.3",
    "2024-05-01T10:00:00Z",
    "Quorvin.exe",
    {ManifestFile{"bin/a.dll", "ab12", 3, "bin/a.dll"},
     ManifestFile{"data/mapa.bin", "ff00", 18446744073709551615ull, "https://cdn.example/mapa.bin"}},
    {"bin", "data"},
};

// Members come in a fixed order with no spaces, and the size 2^64-1 is written as its full
// unsigned digits.
TEST(ManifestWrite, CompactByteForByte) {
    EXPECT_EQ(mf::to_compact(kFull),
              R"({"client_version":"1.2.3","released_at":"2024-05-01T10:00:00Z","exe":"Quorvin.exe","files":[)"
              R"({"path":"bin/a.dll","sha256":"ab12","size":3,"url":"bin/a.dll"},)"
              R"({"path":"data/mapa.bin","sha256":"ff00","size":18446744073709551615,"url":"https://cdn.example/mapa.bin"}],)"
              R"("managed_prefixes":["bin","data"]})");
    // Empty lists are written as [] and the default exe is written out in full, never left out.
    EXPECT_EQ(mf::to_compact(defaults()),
              R"({"client_version":"1.2.3","released_at":"2024-05-01","exe":"Quorvin.exe","files":[],"managed_prefixes":[]})");
    EXPECT_EQ(mf::to_compact(kFileRec), R"({"path":"bin/a.dll","sha256":"ab12","size":3,"url":"bin/a.dll"})");
    // A default-built file writes empty texts and size 0: every field is written even when it is
    // empty.
    EXPECT_EQ(mf::to_compact(ManifestFile{}), R"({"path":"","sha256":"","size":0,"url":""})");
    // write_compact appends to what is already there.
    std::string out = "x=";
    mf::write_compact(out, kFileRec);
    mf::write_compact(out, defaults());
    EXPECT_EQ(out, "x=" + mf::to_compact(kFileRec) + mf::to_compact(defaults()));
}

// Two spaces of indentation per level, ": " after each name, each entry on its own line, and no
// newline after the final brace.
TEST(ManifestWrite, PrettyByteForByte) {
    const std::string expected =
        "{\n"
        "  \"client_version\": \"1.2.3\",\n"
        "  \"released_at\": \"2024-05-01T10:00:00Z\",\n"
        "  \"exe\": \"Quorvin.exe\",\n"
        "  \"files\": [\n"
        "    {\n"
        "      \"path\": \"bin/a.dll\",\n"
        "      \"sha256\": \"ab12\",\n"
        "      \"size\": 3,\n"
        "      \"url\": \"bin/a.dll\"\n"
        "    },\n"
        "    {\n"
        "      \"path\": \"data/mapa.bin\",\n"
        "      \"sha256\": \"ff00\",\n"
        "      \"size\": 18446744073709551615,\n"
        "      \"url\": \"https://cdn.example/mapa.bin\"\n"
        "    }\n"
        "  ],\n"
        "  \"managed_prefixes\": [\n"
        "    \"bin\",\n"
        "    \"data\"\n"
        "  ]\n"
        "}";
    EXPECT_EQ(mf::to_pretty(kFull), expected);
    // Two calls on the same record give the same bytes.
    EXPECT_EQ(mf::to_pretty(kFull), mf::to_pretty(kFull));
}

// The installed record is written in pieces as it is made: together they are
// the pretty text, byte for byte, each ends after a whole entry, and a writer
// that refuses one is handed no more.
TEST(ManifestWrite, PrettyInPiecesIsThePrettyText) {
    // Starts from kFull so the large record begins with known entries before the generated ones.
    ClientManifest m = kFull;
    // Each entry holds a 64-character hash, and every path holds a non-ASCII character.
    for (int i = 0; i < 20000; ++i) {  // some 4 MB of text: several pieces
        m.files.push_back(ManifestFile{"data/\u00f1/" + std::to_string(i) + ".bin", std::string(64, 'a'),
                                       static_cast<std::uint64_t>(i), "data/" + std::to_string(i) + ".bin"});
    }
    std::vector<std::string> pieces;
    // The callback keeps each piece and returns true, asking the writer for more.
    mf::write_pretty(m, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    });
    // More than two pieces, so boundaries between pieces really occur and are checked.
    ASSERT_GT(pieces.size(), 2u);
    std::string joined;
    // The pieces are joined in the order they came.
    for (const auto& p : pieces) joined += p;
    // Compared whole, not line by line: a diff of 100,000 lines takes gtest minutes.
    const std::string whole = mf::to_pretty(m);
    // The result is printed only as two sizes, which keep the failure message short.
    EXPECT_TRUE(joined == whole) << joined.size() << " bytes in pieces, " << whole.size() << " whole";
    // Every piece but the last must end with '}', i.e. after a whole file entry; the last piece
    // holds what follows, such as the closing brackets.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_TRUE(pieces[i].ends_with('}')) << i;

    // The callback's first call makes calls 1, and 1 > 1 is false, so it refuses the first piece;
    // write_pretty must then call it no more, leaving calls at 1.
    int calls = 0;
    mf::write_pretty(m, [&](std::string_view) { return ++calls > 1; });
    EXPECT_EQ(calls, 1);

    // A record small enough that it may come in a single piece must still be written whole.
    std::string small;
    mf::write_pretty(kFull, [&](std::string_view piece) {
        small += piece;
        return true;
    });
    EXPECT_EQ(small, mf::to_pretty(kFull));
}

// An empty list is written as [] on the same line as its name, not opened across lines.
TEST(ManifestWrite, PrettyWithEmptyLists) {
    EXPECT_EQ(mf::to_pretty(defaults()),
              "{\n"
              "  \"client_version\": \"1.2.3\",\n"
              "  \"released_at\": \"2024-05-01\",\n"
              "  \"exe\": \"Quorvin.exe\",\n"
              "  \"files\": [],\n"
              "  \"managed_prefixes\": []\n"
              "}");
    // A lone file entry is written at the top level with two spaces of indentation.
    EXPECT_EQ(mf::to_pretty(kFileRec),
              "{\n"
              "  \"path\": \"bin/a.dll\",\n"
              "  \"sha256\": \"ab12\",\n"
              "  \"size\": 3,\n"
              "  \"url\": \"bin/a.dll\"\n"
              "}");
}

// Each text is checked in all three places the writers put texts, along with its JSON form.
TEST(ManifestWrite, OnlyTheRequiredEscapes) {
    struct Case {
        std::string text;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"a/b", R"("a/b")"},  // the solidus is not escaped
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\0"s, R"("\u0000")"},
        {"\x7f", "\"\x7f\""},  // DEL is not a control character below U+0020
        {"ñandú €", "\"ñandú €\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 stays as it is
        {"<tag>&'", R"("<tag>&'")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The same text goes into exe, a prefix and a file path, so all three places are tested
        // with every case.
        ClientManifest m = defaults();
        m.exe = c.text;
        m.managed_prefixes = {c.text};
        m.files = {ManifestFile{c.text, "s", 1, "u"}};
        const std::string compact = mf::to_compact(m);
        // compact_length must give the exact size of the compact text for every escape, since it
        // is used as the length before writing.
        EXPECT_EQ(mf::compact_length(m), compact.size()) << "what the fetch holds to the bound";
        // Each search takes in the delimiter after the value, so only the whole escaped value can
        // match.
        EXPECT_NE(compact.find(R"("exe":)" + c.json + ","), std::string::npos) << compact;
        EXPECT_NE(compact.find(R"("managed_prefixes":[)" + c.json + "]"), std::string::npos) << compact;
        EXPECT_NE(compact.find(R"({"path":)" + c.json + ","), std::string::npos) << compact;
        // The pretty writer must escape the text the same way.
        EXPECT_NE(mf::to_pretty(m).find("\"exe\": " + c.json + ",\n"), std::string::npos);
        // And the text reads back as it was.
        auto back = mf::read_manifest(compact);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, m);
    }
}

// Unknown members and "Exe" are dropped, exe takes its default, and an array-form file is written
// back in object form.
TEST(ManifestWrite, RoundTripsAndExtraMembersAreGone) {
    const std::string text = R"({"zz":1,"client_version":"1","files":[["p","s",18446744073709551615,"u"]],)"
                             R"("released_at":"2","extra":{"a":[1,2]},"Exe":"X"})";
    auto m = mf::read_manifest(text);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    const std::string compact = mf::to_compact(*m);
    EXPECT_EQ(compact, R"({"client_version":"1","released_at":"2","exe":"Quorvin.exe","files":[)"
                       R"({"path":"p","sha256":"s","size":18446744073709551615,"url":"u"}],"managed_prefixes":[]})");
    // The skipped member's name appears nowhere in what is written.
    EXPECT_EQ(compact.find("zz"), std::string::npos);
    // Both written forms must read back into the same record.
    for (const std::string& written : {compact, mf::to_pretty(*m)}) {
        auto again = mf::read_manifest(written);
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_EQ(*again, *m);
    }
    // kFull holds the size 2^64-1, so this round trip also checks the largest size.
    auto full = mf::read_manifest(mf::to_pretty(kFull));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*full, kFull);
    // Reading and writing again gives the same compact text byte for byte.
    EXPECT_EQ(mf::to_compact(*full), mf::to_compact(kFull));
}

// ---------------------------------------------------------------- helpers

TEST(Manifest, ExePorDefecto) {
    // The default exe name, as a text.
    EXPECT_EQ(mf::exe_por_defecto(), "Quorvin.exe");
    // obj("") has no exe member, so reading it must give this default; the read is known to
    // succeed, so -> is used directly.
    EXPECT_EQ(mf::read_manifest(obj(""))->exe, mf::exe_por_defecto());
}

// From the table: a url starting with the four lower-case letters "http" is kept as given; any
// other has its leading slashes removed and is joined to the base with one slash, e.g.
// "///bin/a.dll" gives base + "/bin/a.dll" and "" gives base + "/".
TEST(Manifest, AbsoluteUrlTable) {
    const std::string base = "https://descargas.test/descargas";
    struct Case {
        std::string url;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"https://cdn.example/a.dll", "https://cdn.example/a.dll"},
        {"http://cdn.example/a.dll", "http://cdn.example/a.dll"},
        {"http", "http"},
        {"httpfoo/bar", "httpfoo/bar"},  // begins with the four letters: kept
        {"http:/x y%20", "http:/x y%20"},
        {"bin/a.dll", base + "/bin/a.dll"},
        {"/bin/a.dll", base + "/bin/a.dll"},
        {"///bin/a.dll", base + "/bin/a.dll"},
        {"", base + "/"},
        {"/", base + "/"},
        {"///", base + "/"},
        {"htt", base + "/htt"},
        {"HTTPS://cdn.example/a.dll", base + "/HTTPS://cdn.example/a.dll"},
        {"Http://x", base + "/Http://x"},
        {"/https://cdn.example/a", base + "/https://cdn.example/a"},  // the test looks at the url as given
        {"ftp://x/y", base + "/ftp://x/y"},
        {"a//b/../c d%2F?q=1#f", base + "/a//b/../c d%2F?q=1#f"},  // nothing else is changed
        {" /a", base + "/ /a"},
        {"ñ/€", base + "/ñ/€"},
    };
    // Each url is traced, so a failure names it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(mf::absolute_url(c.url, base), c.expected);
    }
    // With an empty base, only the slash and the url remain.
    EXPECT_EQ(mf::absolute_url("bin/a.dll", ""), "/bin/a.dll");
    // The one-argument form uses BASE_URL as its base.
    EXPECT_EQ(mf::absolute_url("/bin/a.dll"), std::string(quorvin_lib::BASE_URL) + "/bin/a.dll");
    EXPECT_EQ(mf::absolute_url("https://x/y"), "https://x/y");
    // BASE_URL has no trailing slash, so the slash put in by the join is never doubled.
    EXPECT_FALSE(quorvin_lib::BASE_URL.ends_with('/'));
    EXPECT_TRUE(quorvin_lib::BASE_URL.ends_with("/descargas"));
}

// ---------------------------------------------------------------- regressions

// Found by review while writing the tables: the JSON library takes a NUL byte
// for the end of its input, so "{...}\0garbage" read as a manifest.
TEST(ManifestRegression, TrailingNulByteIsRefused) {
    // A NUL byte after the value must end the read with an error, whether it is alone or followed
    // by more text.
    EXPECT_FALSE(mf::read_manifest(obj("") + "\0"s).has_value());
    EXPECT_FALSE(mf::read_manifest(obj("") + " \0{\"x\":1}"s).has_value());
    // read_file must refuse a trailing NUL as well.
    EXPECT_FALSE(mf::read_file(kFile + "\0"s).has_value());
}

// Found while writing the plan tables: a value built in code holds a plain
// int as a signed integer, which the readers did not take as a whole number.
TEST(ManifestRegression, SignedSizeInAValueIsAWholeNumber) {
    // A literal 3 in code is stored as a signed integer, while a parsed non-negative number is
    // unsigned; the value reader must take both as a whole number.
    nlohmann::json file = {{"path", "p"}, {"sha256", "s"}, {"size", 3}, {"url", "u"}};
    auto got = mf::read_file_value(file);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, (ManifestFile{"p", "s", 3, "u"}));
    // A negative signed value is still out of the size range and must be refused.
    file["size"] = -3;
    EXPECT_FALSE(mf::read_file_value(file).has_value());
    // The inner four-element list is not a pair, so files becomes an array holding one array-form
    // file, with a signed 0 for its size.
    nlohmann::json m = {{"client_version", "1"}, {"released_at", "2"}, {"files", {{"p", "s", 0, "u"}}}};
    auto manifest = mf::read_manifest_value(m);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
    EXPECT_EQ(manifest->files, (std::vector<ManifestFile>{{"p", "s", 0, "u"}}));
}

// Found by review: every repeated member name stored its whole JSON pointer,
// rebuilt by walking every open array and object, so 100 KB of deep nesting
// with many repeated names took a minute and most of a gigabyte. Repeats are
// now known by their object and name: the cost is linear.
TEST(ManifestRegression, DeepNestingWithManyRepeatedNamesIsCheap) {
    // Forty thousand nested arrays around one object that holds the name "a" twenty thousand and
    // one times.
    const int depth = 40000, repeats = 20000;
    // The nesting sits inside a skipped member, so the repeats are not a duplicate field and the
    // read must succeed.
    std::string text = "{" + kHead + R"(,"x":)";
    text.append(depth, '[');
    text += '{';
    for (int i = 0; i < repeats; ++i) text += R"("a":0,)";
    text += R"("a":0})";
    text.append(depth, ']');
    text += '}';
    // The cost shows in memory, whatever the machine's speed: the process's
    // high-water mark rises by a few MiB for this text, where each stored
    // pointer (up to 80 KB, one per repeat) took most of a gigabyte.
    auto peak = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // ru_maxrss is in KiB on Linux; multiplying by 1024 gives bytes.
        return static_cast<long long>(usage.ru_maxrss) * 1024;  // KiB on Linux
    };
    // The peak is a high-water mark and never falls, so the difference after the read counts only
    // the growth the read caused.
    const long long peak_before = peak();
    auto m = mf::read_manifest(text);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(*m, defaults());
    // The growth must stay below 128 MiB (128 shifted left by 20).
    EXPECT_LT(peak() - peak_before, 128LL << 20) << "bytes above the peak before the read";
}

}  // namespace
