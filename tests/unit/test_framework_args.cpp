// Taking a command's arguments out of a page call.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "framework/args_text.hpp"
#include "framework/call.hpp"
#include "test_support/recording_handle.hpp"

using framework::Call;
using nlohmann::json;

namespace {

// Builds a call as if made from inside the program, with no body text, so every member comes from
// the given JSON. Answers go to a responder whose callbacks drop them. One of the two "main"
// labels is the webview that channels report.
Call call_with(std::string command, json args) {
    auto rec = test_support::recording_handle();
    framework::Responder responder(
        command, [](framework::Answer) {}, [](std::function<void()>) { return true; });
    return Call{std::move(command), std::move(args), "main", "main", {}, {}, rec.handle, responder};
}

// Turns a result into its error message, or into a fixed marker on success, so a wrong acceptance
// shows up as a readable string mismatch.
std::string error_of(const auto& result) { return result ? std::string("(no error)") : result.error().message; }

}  // namespace

// Each accessor accepts only its own JSON type: no string to number and no number to bool. A
// missing key has one message whatever type was asked for.
TEST(FrameworkArgs, ScalarsConvertOnlyFromTheirOwnJsonType) {
    auto c = call_with("tocadiscos_tamano", json::parse(R"({"w":300,"h":200.5,"big":1e300,"neg":-4,
        "t":true,"f":false,"s":"300","n":null,"o":{},"a":[]})"));
    EXPECT_EQ(c.arg<double>("w"), 300.0);
    EXPECT_EQ(c.arg<double>("h"), 200.5);
    // 1e300 fits in a double, so it passes through unchanged rather than being refused as out of
    // range.
    EXPECT_EQ(c.arg<double>("big"), 1e300);
    EXPECT_EQ(c.arg<double>("neg"), -4.0);
    EXPECT_EQ(c.arg<bool>("t"), true);
    EXPECT_EQ(c.arg<bool>("f"), false);
    EXPECT_EQ(c.arg<std::string>("s"), "300");
    // A present null is a value for arg<json>, not a missing key; arg<std::string> on the same key
    // is refused as null below.
    EXPECT_EQ(c.arg<json>("n"), json(nullptr));

    struct Refusal {
        std::function<std::string()> attempt;
        const char* error;
    } refusals[] = {
        {[&] { return error_of(c.arg<double>("s")); },
         "invalid args `s` for command `tocadiscos_tamano`: expected a number, found a string"},
        {[&] { return error_of(c.arg<double>("t")); },
         "invalid args `t` for command `tocadiscos_tamano`: expected a number, found a boolean"},
        {[&] { return error_of(c.arg<bool>("w")); },
         "invalid args `w` for command `tocadiscos_tamano`: expected a boolean, found a number"},
        {[&] { return error_of(c.arg<bool>("s")); },
         "invalid args `s` for command `tocadiscos_tamano`: expected a boolean, found a string"},
        {[&] { return error_of(c.arg<std::string>("n")); },
         "invalid args `n` for command `tocadiscos_tamano`: expected a string, found null"},
        {[&] { return error_of(c.arg<std::string>("w")); },
         "invalid args `w` for command `tocadiscos_tamano`: expected a string, found a number"},
        {[&] { return error_of(c.arg<std::string>("o")); },
         "invalid args `o` for command `tocadiscos_tamano`: expected a string, found an object"},
        {[&] { return error_of(c.arg<bool>("a")); },
         "invalid args `a` for command `tocadiscos_tamano`: expected a boolean, found an array"},
        {[&] { return error_of(c.arg<double>("W")); },
         "invalid args `W` for command `tocadiscos_tamano`: missing required key W"},
        {[&] { return error_of(c.arg<json>("falta")); },
         "invalid args `falta` for command `tocadiscos_tamano`: missing required key falta"},
    };
    for (auto& r : refusals) EXPECT_EQ(r.attempt(), r.error);
}

TEST(FrameworkArgs, WholeNumbersRefuseFractionsAndOverflow) {
    // d is the largest unsigned 64-bit value, one past what int64 holds; e is exactly the smallest
    // int64.
    auto c = call_with("exit", json::parse(R"({"a":3,"b":3.0,"c":3.5,"d":18446744073709551615,"e":-9223372036854775808})"));
    EXPECT_EQ(c.arg<std::int64_t>("a"), 3);
    // 3.0 has no fractional part, so it is accepted as a whole number; 3.5 gets the whole-number
    // refusal below.
    EXPECT_EQ(c.arg<std::int64_t>("b"), 3);
    EXPECT_EQ(c.arg<std::int64_t>("e"), INT64_MIN);
    EXPECT_EQ(error_of(c.arg<std::int64_t>("c")), "invalid args `c` for command `exit`: expected a whole number");
    // Overflow has its own message, distinct from the fraction refusal, so a caller can tell the
    // two apart.
    EXPECT_EQ(error_of(c.arg<std::int64_t>("d")), "invalid args `d` for command `exit`: integer out of range");
}

// arg_with gives the raw JSON value to the caller's reader and puts the reader's own text after
// the usual "invalid args" prefix.
TEST(FrameworkArgs, RecordsGoThroughTheCallersReaderAndKeepItsText) {
    struct Plan {
        int files = 0;
    };
    auto reader = [](const json& v) -> std::expected<Plan, std::string> {
        if (!v.is_object() || !v.contains("files") || !v["files"].is_number_integer()) {
            return std::unexpected("expected an update plan");
        }
        return Plan{v["files"].get<int>()};
    };
    auto good = call_with("aplicar", json{{"plan", {{"files", 2}}}});
    auto plan = good.arg_with("plan", reader);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->files, 2);

    auto bad = call_with("aplicar", json{{"plan", "todo"}});
    EXPECT_EQ(error_of(bad.arg_with("plan", reader)),
              "invalid args `plan` for command `aplicar`: expected an update plan");
    auto missing = call_with("aplicar", json::object());
    // The missing-key message is used here, not the reader's, so absence is caught before the
    // reader is called.
    EXPECT_EQ(error_of(missing.arg_with("plan", reader)),
              "invalid args `plan` for command `aplicar`: missing required key plan");
}

TEST(FrameworkArgs, ChannelsAndStateAreSuppliedOrRefused) {
    // A channel arrives as a string made of the prefix and a decimal id. A non-numeric id is
    // refused as "expected a channel", while a non-string gets the same type message as
    // arg<std::string>.
    auto c = call_with("aplicar", json{{"onEvent", "__CHANNEL__:12"}, {"bad", "__CHANNEL__:x"}, {"num", 12}});
    auto ch = c.channel("onEvent");
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->id(), 12u);
    EXPECT_EQ(ch->webview(), "main");
    EXPECT_EQ(error_of(c.channel("bad")), "invalid args `bad` for command `aplicar`: expected a channel");
    EXPECT_EQ(error_of(c.channel("num")),
              "invalid args `num` for command `aplicar`: expected a string, found a number");

    struct Estado {};
    // Asking for a state type that was never registered is an error naming the command; it does
    // not crash.
    EXPECT_EQ(error_of(c.state<Estado>()),
              "command `aplicar` needs a managed state that the application did not register");
}

namespace {

// What the framework makes of a page's call body, as the runtime makes it.
Call call_from_body(std::string command, std::string body) {
    // read_args splits a body: members it parses go into `small`, and large ones stay as text. The
    // text is attached to the call the way the runtime does it. On failure an empty object stands
    // in, so the test goes on while the expectation records the failure.
    auto read = framework::read_args(std::move(body));
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    auto c = call_with(std::move(command), read ? std::move(read->small) : json::object());
    if (read) c.args_text = std::make_shared<const framework::ArgsText>(std::move(read->text));
    return c;
}

// The JSON library takes a NUL byte for the end of the text; the framework
// refuses a body with one anywhere (no string may hold it unescaped).
bool parses_as_object(std::string_view text) {
    // Checked before parsing because the JSON library would stop at the NUL and could accept the
    // part before it.
    if (text.find('\0') != std::string_view::npos) return false;
    // With exceptions turned off, a failed parse returns a discarded value instead of throwing.
    auto v = json::parse(text, nullptr, false);
    return !v.is_discarded() && v.is_object();
}

}  // namespace

// A member kept as text must be exactly as valid as one the JSON library
// parsed: the framework refuses the same bodies either way.
TEST(FrameworkArgs, BodyTextIsCheckedAsTheJsonLibraryChecksIt) {
    // For every body, accepted or refused is decided by parses_as_object, so the "Refused" label
    // only helps the reader. Each body is judged against the JSON library, whether it has a
    // byte-order mark, duplicate keys, deep nesting, numbers beyond 64 bits or bad escapes and
    // UTF-8.
    const std::string bodies[] = {
        "{}", " \n{ }\t", "\xEF\xBB\xBF{}", R"({"a":1,"b":[true,false,null,{"c":[]}],"d":"x"})",
        R"({"s":"caf\u00e9 \ud83d\ude00 \" \\ \/ \b\f\n\r\t"})", "{\"s\":\"ñandú 😀 \x7f\"}",
        R"({"n":[-0,0.5,1e308,-1.7976931348623157e308,1e-400,12345678901234567890123,1E+2,-12e-3]})",
        R"({"a":1,"a":{"b":2}})", R"({"a":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]})",
        // Refused:
        "", "[]", "1", "\"a\"", "{", "}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{\"a\":1 \"b\":2}",
        "{a:1}", "{'a':1}", "{\"a\":tru}", "{\"a\":nul}", "{\"a\":True}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}",
        "{\"a\":1e}", "{\"a\":1e+}", "{\"a\":+1}", "{\"a\":-}", "{\"a\":[1,]}", "{\"a\":[1 2]}", "{\"a\":[}",
        R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\u12g4"})", R"({"a":"\ud800"})", R"({"a":"\udc00"})",
        R"({"a":"\ud800\u0041"})", R"({"a":"\ud800\ud800"})", R"({"a":"\ud800x"})", "{\"a\":\"\x01\"}", "{\"a\":\"\t\"}", "{\"a\":\"\xc3\x28\"}",
        "{\"a\":\"\xc0\xaf\"}", "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xf4\x90\x80\x80\"}", "{\"a\":\"\xe2\x82\"}",
        "{\"a\":\"\xff\"}", "{\"a\":1e400}", "{\"a\":-1e400}", "{\"a\":" + std::string(400, '9') + "}", "{} x",
        "{}{}", std::string("{\"a\":\"\0\"}", 9), std::string("{}\0", 3), "\xEF\xBB{}", "{\"a\":\"unterminated}",
    };
    for (const auto& body : bodies) {
        // Everything as text (the scan alone), and with the usual threshold.
        auto all_text = framework::read_args(body, 0);
        EXPECT_EQ(all_text.has_value(), parses_as_object(body)) << body;
        auto usual = framework::read_args(body);
        EXPECT_EQ(usual.has_value(), parses_as_object(body)) << body;
        if (usual) {
            // With the default threshold all these members are small, so the parsed members must
            // equal a full parse of the body.
            EXPECT_EQ(usual->small, json::parse(body)) << body;
        }
    }
}

// The same, on seeded changes of one byte to a body with every kind of
// token and strings long enough for the word-at-a-time scan.
TEST(FrameworkArgs, BodyTextAgreesWithTheJsonLibraryUnderByteChanges) {
    // Every kind of token appears here, with escapes and multibyte UTF-8 inside strings long
    // enough to take the word-at-a-time path.
    const std::string base =
        R"({"plan":{"manifest":{"files":[{"path":"data/things/1525/appearances.dat","size":4868770,)"
        R"("sha256":"0123456789abcdef0123456789abcdef"}]},"list":[1,-2.5e3,true,false,null,)"
        R"("caf\u00e9 \ud83d\ude00 ñandú — a longer text with \"quotes\" and \\ back\/slashes"]},"r":false})";
    ASSERT_TRUE(parses_as_object(base));
    // The replacement bytes cover structure, number characters, escape letters, UTF-8 lead and
    // continuation bytes, control characters and NUL, the bytes most likely to change validity.
    const char bytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '0', '9', '-', '.', 'e', 'u', 'x',
                          '\x01', '\x7f', '\x80', '\xbf', '\xc3', '\xe2', '\xed', '\xf0', '\xf4', '\xff', '\0'};
    // A fixed seed makes every round the same on each run, so a failing body can be reproduced.
    std::mt19937 rng(2026);
    int refused = 0;
    for (int round = 0; round < 6000; ++round) {
        std::string body = base;
        body[rng() % body.size()] = bytes[rng() % sizeof bytes];
        // Every third round changes a second byte too: 2000 of the 6000 rounds carry two changes.
        if (round % 3 == 0) body[rng() % body.size()] = bytes[rng() % sizeof bytes];
        const bool expected = parses_as_object(body);
        refused += !expected;
        auto read = framework::read_args(body, 0);
        // ASSERT stops at the first disagreement and prints that body.
        ASSERT_EQ(read.has_value(), expected) << body;
    }
    // If too few changes broke the JSON, agreement would prove little; over 1000 refusals shows
    // the refusing paths were exercised.
    EXPECT_GT(refused, 1000);  // the changes did reach the refusals
}

TEST(FrameworkArgs, ALargeMemberStaysTextAndEveryAccessorFindsIt) {
    // The plan's text is large_member_bytes spaces plus its brackets and key, so it is longer than
    // the threshold and stays as text.
    const std::string big = "{\"files\":[" + std::string(framework::large_member_bytes, ' ') + "1]}";
    auto c = call_from_body("aplicar", "{\"plan\":" + big + ",\"reparar\":true}");
    // The large member is absent from `args`, yet has() and every accessor still find it through
    // the kept text.
    EXPECT_FALSE(c.args.contains("plan"));  // no DOM of it
    EXPECT_EQ(c.arg<bool>("reparar"), true);
    EXPECT_TRUE(c.has("plan"));
    EXPECT_FALSE(c.has("falta"));

    auto as_text = [](std::string_view t) -> std::expected<std::string, std::string> { return std::string(t); };
    // The text comes back byte for byte, padding included, not re-serialised.
    EXPECT_EQ(c.arg_with_text("plan", as_text), big);  // byte for byte as the page wrote it
    // arg<json> and arg_with parse the kept text on demand and see the same value as a small
    // member would give.
    EXPECT_EQ(c.arg<json>("plan"), json::parse(big));
    auto files = c.arg_with("plan", [](const json& v) -> std::expected<std::size_t, std::string> {
        return v["files"].size();
    });
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(error_of(c.arg_with_text("falta", as_text)),
              "invalid args `falta` for command `aplicar`: missing required key falta");

    // A small member's text is the page's own too, and a call made here
    // (no body) gives its value written out.
    EXPECT_EQ(c.arg_with_text("reparar", as_text), "true");
    auto here = call_with("aplicar", json{{"plan", {{"files", json::array({1})}}}});
    // With no body text, arg_with_text writes out the JSON value in compact form.
    EXPECT_EQ(here.arg_with_text("plan", as_text), R"({"files":[1]})");

    // Of repeated keys the last counts, whichever of them is large.
    auto small_last = call_from_body("aplicar", "{\"plan\":" + big + ",\"plan\":{\"files\":[]}}");
    // Of the two "plan" members the later one wins: here the small one replaces the large text.
    EXPECT_EQ(small_last.arg_with_text("plan", as_text), R"({"files":[]})");
    EXPECT_EQ(small_last.arg<json>("plan"), json::parse(R"({"files":[]})"));
    auto large_last = call_from_body("aplicar", "{\"plan\":{\"files\":[]},\"plan\":" + big + "}");
    // When the large one comes last, it replaces the earlier small value, which is dropped from
    // `args`.
    EXPECT_FALSE(large_last.args.contains("plan"));
    EXPECT_EQ(large_last.arg_with_text("plan", as_text), big);
}
