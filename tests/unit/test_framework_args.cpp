// Taking a command's arguments out of a page call.
#include <gtest/gtest.h>

#include "framework/call.hpp"
#include "test_support/recording_handle.hpp"

using framework::Call;
using nlohmann::json;

namespace {

Call call_with(std::string command, json args) {
    auto rec = test_support::recording_handle();
    framework::Responder responder(
        command, [](framework::Answer) {}, [](std::function<void()>) { return true; });
    return Call{std::move(command), std::move(args), "main", "main", {}, {}, rec.handle, responder};
}

std::string error_of(const auto& result) { return result ? std::string("(no error)") : result.error().message; }

}  // namespace

TEST(FrameworkArgs, ScalarsConvertOnlyFromTheirOwnJsonType) {
    auto c = call_with("tocadiscos_tamano", json::parse(R"({"w":300,"h":200.5,"big":1e300,"neg":-4,
        "t":true,"f":false,"s":"300","n":null,"o":{},"a":[]})"));
    EXPECT_EQ(c.arg<double>("w"), 300.0);
    EXPECT_EQ(c.arg<double>("h"), 200.5);
    EXPECT_EQ(c.arg<double>("big"), 1e300);
    EXPECT_EQ(c.arg<double>("neg"), -4.0);
    EXPECT_EQ(c.arg<bool>("t"), true);
    EXPECT_EQ(c.arg<bool>("f"), false);
    EXPECT_EQ(c.arg<std::string>("s"), "300");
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
    auto c = call_with("exit", json::parse(R"({"a":3,"b":3.0,"c":3.5,"d":18446744073709551615,"e":-9223372036854775808})"));
    EXPECT_EQ(c.arg<std::int64_t>("a"), 3);
    EXPECT_EQ(c.arg<std::int64_t>("b"), 3);
    EXPECT_EQ(c.arg<std::int64_t>("e"), INT64_MIN);
    EXPECT_EQ(error_of(c.arg<std::int64_t>("c")), "invalid args `c` for command `exit`: expected a whole number");
    EXPECT_EQ(error_of(c.arg<std::int64_t>("d")), "invalid args `d` for command `exit`: integer out of range");
}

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
    EXPECT_EQ(error_of(missing.arg_with("plan", reader)),
              "invalid args `plan` for command `aplicar`: missing required key plan");
}

TEST(FrameworkArgs, ChannelsAndStateAreSuppliedOrRefused) {
    auto c = call_with("aplicar", json{{"onEvent", "__CHANNEL__:12"}, {"bad", "__CHANNEL__:x"}, {"num", 12}});
    auto ch = c.channel("onEvent");
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->id(), 12u);
    EXPECT_EQ(ch->webview(), "main");
    EXPECT_EQ(error_of(c.channel("bad")), "invalid args `bad` for command `aplicar`: expected a channel");
    EXPECT_EQ(error_of(c.channel("num")),
              "invalid args `num` for command `aplicar`: expected a string, found a number");

    struct Estado {};
    EXPECT_EQ(error_of(c.state<Estado>()),
              "command `aplicar` needs a managed state that the application did not register");
}
