// The `UpdatePlan` record — its readers (object and array forms,
// from text and from a parsed value) and its compact writer.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/road_bounds.hpp"
#include "updater/plan.hpp"
#include "test_support/readers_agree.hpp"

namespace {

using quorvin_lib::manifest::ClientManifest;
using quorvin_lib::manifest::ManifestFile;
using quorvin_lib::updater::UpdatePlan;
namespace up = quorvin_lib::updater;
using namespace std::string_literals;

// The same manifest as text and as the record it must read to, so read results can be compared
// directly with kManifestRec.
const std::string kManifest =
    R"({"client_version":"1","released_at":"2","exe":"Q.exe","files":[{"path":"a","sha256":"s","size":5,"url":"u"}],"managed_prefixes":["bin"]})";
const ClientManifest kManifestRec{"1", "2", "Q.exe", {ManifestFile{"a", "s", 5, "u"}}, {"bin"}};
const std::string kDownload = R"([{"path":"a","sha256":"s","size":5,"url":"u"}])";
const std::vector<ManifestFile> kDownloadRec{ManifestFile{"a", "s", 5, "u"}};

// Builds an object-form plan from raw JSON fragments. They are pasted in unchecked, so a case can
// put any value, valid or not, in any field; `extra` adds members after total_bytes.
std::string plan_text(const std::string& manifest = kManifest, const std::string& to_download = kDownload,
                      const std::string& up_to_date = "0", const std::string& total_bytes = "5",
                      const std::string& extra = "") {
    // With the defaults this gives
    // {"manifest":kManifest,"to_download":kDownload,"up_to_date":0,"total_bytes":5}, which reads
    // as kPlan.
    return R"({"manifest":)" + manifest + R"(,"to_download":)" + to_download + R"(,"up_to_date":)" + up_to_date +
           R"(,"total_bytes":)" + total_bytes + (extra.empty() ? "" : "," + extra) + "}";
}

const UpdatePlan kPlan{kManifestRec, kDownloadRec, 0, 5};

std::optional<nlohmann::json> as_value(const std::string& text) {
    // Parsing without exceptions gives a discarded value on malformed text. That value becomes
    // nullopt, so callers can skip the value checks for texts that are not JSON.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// The form to_compact writes is read by a short path; every text must still
// be decided as the strict reader decides it (record and message alike).
void expect_readers_agree(std::string_view text) {
    test_support::expect_readers_agree(text, [](std::string_view t) { return up::read_plan_own_form(t); }, [](std::string_view t) { return up::read_plan_strict(t); }, [](std::string_view t) { return up::read_plan(t); });
}

TEST(PlanRead, AcceptedTable) {
    struct Case {
        const char* name;
        std::string text;
        UpdatePlan expected;
        // False for texts with repeated member names. A parsed value holds one member per name, so
        // the repetition would never reach read_plan_value.
        bool also_as_value = true;
    };
    // The accepted forms are: members in any order; unknown members skipped even when their names
    // repeat or differ only in case; an array of exactly four values in field order; nested
    // records in either form; and both numbers up to 2^64-1. The minimal manifest shows the
    // defaults: exe becomes "Quorvin.exe", and files and managed_prefixes are empty.
    const std::vector<Case> cases = {
        {"object form", plan_text(), kPlan},
        {"members in another order",
         R"({"total_bytes":5,"up_to_date":0,"to_download":)" + kDownload + R"(,"manifest":)" + kManifest + "}", kPlan},
        {"extra members skipped, other names may repeat",
         plan_text(kManifest, kDownload, "0", "5", R"("x":1,"x":[{"manifest":1,"manifest":2}],"Manifest":null)"), kPlan,
         false},
        {"array form of four values in field order", "[" + kManifest + "," + kDownload + ",0,5]", kPlan},
        {"the manifest and the files in their array forms",
         plan_text(R"(["1","2","Q.exe",[["a","s",5,"u"]],["bin"]])", R"([["a","s",5,"u"]])"), kPlan},
        {"an empty download list", plan_text(kManifest, "[]", "1", "0"), UpdatePlan{kManifestRec, {}, 1, 0}},
        {"a minimal manifest takes its defaults", plan_text(R"({"client_version":"1","released_at":"2"})", "[]", "0", "0"),
         UpdatePlan{ClientManifest{"1", "2", "Quorvin.exe", {}, {}}, {}, 0, 0}},
        {"numbers at 2^64-1", plan_text(kManifest, kDownload, "18446744073709551615", "18446744073709551615"),
         UpdatePlan{kManifestRec, kDownloadRec, 18446744073709551615ull, 18446744073709551615ull}},
        {"whitespace around", "\r\n\t " + plan_text() + " \n", kPlan},
        {"a repeated field name inside a skipped member of the manifest",
         plan_text(R"({"client_version":"1","released_at":"2","exe":"Q.exe","files":[{"path":"a","sha256":"s","size":5,"url":"u"}],"managed_prefixes":["bin"],"x":{"exe":1,"exe":2}})"),
         kPlan, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_readers_agree(c.text);
        auto got = up::read_plan(c.text);
        // A refused text reports the reader's message and the loop moves on, so one bad case does
        // not hide the rest.
        if (!got.has_value()) {
            ADD_FAILURE() << got.error().message;
            continue;
        }
        EXPECT_EQ(*got, c.expected);
        if (c.also_as_value) {
            // The same text is also parsed into a value and given to read_plan_value, which must
            // yield the same record.
            auto v = as_value(c.text);
            ASSERT_TRUE(v.has_value());
            auto from_value = up::read_plan_value(*v);
            ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
            EXPECT_EQ(*from_value, c.expected);
        }
    }
}

TEST(PlanRead, RefusedTable) {
    struct Case {
        const char* name;
        std::string text;
        std::string in_message;
        bool also_as_value = true;
    };
    // in_message must appear in the reader's message; an empty one matches any message, because
    // find("") returns 0.
    const std::string m = kManifest, d = kDownload;
    // Numbers must be whole and non-negative within 64 bits: 1.0, 5E0, -1 and 2^64 are all
    // refused. The message names the place by a path such as "/to_download/0/size", or "/3" in the
    // array form. With several fields missing, the first in field order is named: manifest,
    // to_download, up_to_date, total_bytes. A field given twice is refused inside nested records
    // too, even when both values are equal.
    const std::vector<Case> cases = {
        // other JSON values
        {"null", "null", "struct UpdatePlan"},
        {"a number", "3", "struct UpdatePlan"},
        {"a string", R"("plan")", "struct UpdatePlan"},
        {"false", "false", "struct UpdatePlan"},
        // array form lengths
        {"array of three", "[" + m + "," + d + ",0]", "struct UpdatePlan with 4 elements"},
        {"empty array", "[]", "struct UpdatePlan with 4 elements"},
        {"array of five", "[" + m + "," + d + ",0,5,6]", ""},
        {"array form with the values out of order", "[" + d + "," + m + ",0,5]", ""},
        // missing fields: the first absent in field order is reported
        {"empty object", "{}", "missing field `manifest`"},
        {"all but total_bytes", R"({"manifest":)" + m + R"(,"to_download":[],"up_to_date":0})",
         "missing field `total_bytes`"},
        {"all but up_to_date", R"({"manifest":)" + m + R"(,"to_download":[],"total_bytes":0})",
         "missing field `up_to_date`"},
        {"only the numbers", R"({"up_to_date":0,"total_bytes":0})", "missing field `manifest`"},
        {"manifest and numbers", R"({"manifest":)" + m + R"(,"up_to_date":0,"total_bytes":0})",
         "missing field `to_download`"},
        {"a capitalised name is another name",
         R"({"Manifest":)" + m + R"(,"manifest":)" + m + R"(,"to_download":[],"up_to_date":0,"Total_bytes":0})",
         "missing field `total_bytes`"},
        // wrong types, null included
        {"manifest null", plan_text("null"), "struct ClientManifest"},
        {"manifest a string", plan_text(R"("m")"), "struct ClientManifest"},
        {"manifest too short an array", plan_text(R"(["1"])"), "struct ClientManifest with 5 elements"},
        {"manifest without client_version", plan_text(R"({"released_at":"2"})"), "missing field `client_version`"},
        {"manifest exe null", plan_text(R"({"client_version":"1","released_at":"2","exe":null})"), "/manifest/exe"},
        {"to_download null", plan_text(m, "null"), "/to_download"},
        {"to_download an object", plan_text(m, R"({"0":{"path":"a","sha256":"s","size":5,"url":"u"}})"), ""},
        {"to_download a file not in a list", plan_text(m, R"({"path":"a","sha256":"s","size":5,"url":"u"})"), ""},
        {"a download that is a number", plan_text(m, "[1]"), "struct ManifestFile"},
        {"a download array of three", plan_text(m, R"([["a","s",5]])"), "struct ManifestFile with 4 elements"},
        {"a download without url", plan_text(m, R"([{"path":"a","sha256":"s","size":5}])"), "missing field `url`"},
        {"a download size 1.0", plan_text(m, R"([{"path":"a","sha256":"s","size":1.0,"url":"u"}])"),
         "/to_download/0/size"},
        // the two numbers
        {"up_to_date 1.0", plan_text(m, d, "1.0"), "/up_to_date"},
        {"up_to_date -1", plan_text(m, d, "-1"), "/up_to_date"},
        {"up_to_date 1e2", plan_text(m, d, "1e2"), "/up_to_date"},
        {"up_to_date 2^64", plan_text(m, d, "18446744073709551616"), "/up_to_date"},
        {"up_to_date a string", plan_text(m, d, R"("0")"), "/up_to_date"},
        {"up_to_date null", plan_text(m, d, "null"), "/up_to_date"},
        {"total_bytes 5.5", plan_text(m, d, "0", "5.5"), "/total_bytes"},
        {"total_bytes -5", plan_text(m, d, "0", "-5"), "/total_bytes"},
        {"total_bytes 5E0", plan_text(m, d, "0", "5E0"), "/total_bytes"},
        {"total_bytes 2^64", plan_text(m, d, "0", "18446744073709551616"), "/total_bytes"},
        {"total_bytes true", plan_text(m, d, "0", "true"), "/total_bytes"},
        {"total_bytes an array", plan_text(m, d, "0", "[5]"), "/total_bytes"},
        {"array form total_bytes 5.0", "[" + m + "," + d + ",0,5.0]", "/3"},
        // a field twice (text only)
        {"manifest twice", plan_text(m, d, "0", "5", R"("manifest":)" + m), "duplicate field `manifest`", false},
        {"to_download twice", plan_text(m, d, "0", "5", R"("to_download":[])"), "duplicate field `to_download`",
         false},
        {"up_to_date twice, equal", plan_text(m, d, "0", "5", R"("up_to_date":0)"), "duplicate field `up_to_date`",
         false},
        {"total_bytes twice", plan_text(m, d, "0", "5", R"("total_bytes":5)"), "duplicate field `total_bytes`",
         false},
        {"files twice inside the manifest",
         plan_text(R"({"client_version":"1","released_at":"2","files":[],"files":[]})"), "duplicate field `files`",
         false},
        {"client_version twice inside the manifest of an array-form plan",
         R"([{"client_version":"1","client_version":"1","released_at":"2"},[],0,0])",
         "duplicate field `client_version`", false},
        {"path twice inside a manifest file",
         plan_text(R"({"client_version":"1","released_at":"2","files":[{"path":"a","path":"a","sha256":"s","size":5,"url":"u"}]})"),
         "duplicate field `path`", false},
        {"url twice in the second download",
         plan_text(m, R"([["a","s",5,"u"],{"path":"b","sha256":"s","size":1,"url":"u","url":"u"}])"),
         "duplicate field `url`", false},
        // the text around the value
        {"a byte-order mark", "\xEF\xBB\xBF" + plan_text(), "byte-order mark", false},
        {"trailing garbage", plan_text() + "}", ""},
        {"two plans in a row", plan_text() + plan_text(), ""},
        {"trailing NUL byte", plan_text() + "\0"s, "", false},
        {"a malformed skipped member", plan_text(m, d, "0", "5", R"("x":[,])"), ""},
        {"empty text", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_readers_agree(c.text);
        auto got = up::read_plan(c.text);
        if (got.has_value()) {
            // A text that was wrongly accepted is shown in compact form, so the record it produced
            // is visible.
            ADD_FAILURE() << "read as a plan: " << up::to_compact(*got);
            continue;
        }
        EXPECT_NE(got.error().message.find(c.in_message), std::string::npos) << got.error().message;
        if (c.also_as_value) {
            // Texts that are not JSON at all, such as trailing garbage or an empty text, have no
            // value form and are checked only as text.
            if (auto v = as_value(c.text)) {
                auto from_value = up::read_plan_value(*v);
                ASSERT_FALSE(from_value.has_value());
                EXPECT_NE(from_value.error().message.find(c.in_message), std::string::npos)
                    << from_value.error().message;
            }
        }
    }
}

// What to_compact writes the short reader reads itself; every text a byte or
// two away from it is decided as the strict reader decides it.
TEST(PlanRead, ShortReaderAgreesWithTheStrictReader) {
    // The seed is fixed so a failing edit repeats. The grammar holds JSON punctuation, number
    // characters, white space, escape characters and a few non-ASCII bytes, so the edits land on
    // what the readers must decide.
    std::mt19937_64 rng(20261216);
    const std::string grammar = "{}[],:\"0123456789-+.eE \t\\u\x80\xC3\xB1";
    // 2^64-1 is included so numbers of full 20-digit width are written and read back.
    static const std::uint64_t numbers[] = {0, 1, 10, 5, 18446744073709551615ull};
    for (int round = 0; round < 200; ++round) {
        UpdatePlan plan = kPlan;
        plan.up_to_date = numbers[rng() % std::size(numbers)];
        plan.total_bytes = numbers[rng() % std::size(numbers)];
        // About half the rounds add a download with a multi-byte path and an empty sha256, and
        // about a third clear the manifest's files.
        if (rng() % 2) plan.to_download.push_back(ManifestFile{"ñ/b", "", numbers[rng() % std::size(numbers)], "http://x"});
        if (rng() % 3 == 0) plan.manifest.files.clear();
        const std::string written = up::to_compact(plan);
        // The short reader must take every text to_compact writes and give back the same plan.
        auto own = up::read_plan_own_form(written);
        ASSERT_TRUE(own.has_value()) << "the short reader refused the written form: " << written;
        EXPECT_EQ(*own, plan);
        for (int k = 0; k < 16; ++k) {
            // Each of the 16 variants makes one or two edits (1 + rng() % 2) to the written text,
            // and all three readers must then decide it alike.
            const std::string changed = test_support::edited(written, rng, grammar, 1 + static_cast<int>(rng() % 2));
            expect_readers_agree(changed);
        }
    }
}

TEST(PlanWrite, CompactByteForByte) {
    // The plan covers a quote that needs escaping, the largest size, non-ASCII text and one file
    // listed both in the manifest and in to_download.
    const UpdatePlan plan{
        ClientManifest{"1.0", "hoy", "Q.exe",
                       {ManifestFile{"a/b", "00", 1, "a/b"}, ManifestFile{"c\"d", "11", 18446744073709551615ull, "https://x/c"}},
                       {"a"}},
        {ManifestFile{"c\"d", "11", 18446744073709551615ull, "https://x/c"}, ManifestFile{"ñ", "22", 0, "/ñ"}},
        1,
        18446744073709551615ull,
    };
    EXPECT_EQ(up::to_compact(plan),
              R"({"manifest":{"client_version":"1.0","released_at":"hoy","exe":"Q.exe","files":[)"
              R"({"path":"a/b","sha256":"00","size":1,"url":"a/b"},)"
              R"({"path":"c\"d","sha256":"11","size":18446744073709551615,"url":"https://x/c"}],"managed_prefixes":["a"]},)"
              R"("to_download":[{"path":"c\"d","sha256":"11","size":18446744073709551615,"url":"https://x/c"},)"
              R"({"path":"ñ","sha256":"22","size":0,"url":"/ñ"}],)"
              R"("up_to_date":1,"total_bytes":18446744073709551615})");
    // A default plan writes every field, with empty strings, empty lists and zero numbers.
    EXPECT_EQ(up::to_compact(UpdatePlan{}),
              R"({"manifest":{"client_version":"","released_at":"","exe":"","files":[],"managed_prefixes":[]},)"
              R"("to_download":[],"up_to_date":0,"total_bytes":0})");
    auto back = up::read_plan(up::to_compact(plan));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, plan);
    // Reading the text back and writing it again gives the same bytes, so the writer's output
    // holds steady through a round trip.
    EXPECT_EQ(up::to_compact(*back), up::to_compact(plan));
}

// The road's bounds are derived from the manifest's: a manifest that the
// fetch takes (written compactly, at most manifest_bytes) must give a first
// install's plan that fits the page's call, and a pretty installed-client
// record that its reader takes. Held on the shapes that stretch each
// derivation most: the plan's numbers at 20 digits, files and prefixes
// as short as they come (enough of them that the records' slack of 64 KiB
// hides no wrong factor), escapes, one long text.
TEST(PlanBounds, EveryManifestTakenGivesACallAndARecordThatAreTaken) {
    namespace road = quorvin_lib::road;
    // The plan's numbers are set to the 64-bit maximum so each one takes 20 digits.
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    std::vector<ClientManifest> shapes;
    // The shapes are 50000 empty files; 50000 files whose texts need escapes, each with the
    // largest size; 50000 empty prefixes; one 1 MiB text; and an empty manifest.
    shapes.push_back(ClientManifest{"", "", "", std::vector<ManifestFile>(50000, ManifestFile{"", "", 0, ""}), {}});
    shapes.push_back(ClientManifest{"", "", "", std::vector<ManifestFile>(50000, ManifestFile{"\n", "\x01", most, "\""}), {}});
    shapes.push_back(ClientManifest{"", "", "", {}, std::vector<std::string>(50000, "")});
    shapes.push_back(ClientManifest{"1", std::string(1 << 20, 'x'), "Q", {ManifestFile{"a", "s", 1, "u"}}, {"a"}});
    shapes.push_back(ClientManifest{});
    for (const auto& m : shapes) {
        SCOPED_TRACE(testing::Message() << m.files.size() << " files, " << m.managed_prefixes.size() << " prefixes");
        // The plan carries the manifest's files twice: once inside the manifest and once as the
        // download list.
        const UpdatePlan plan{m, m.files, most, most};
        // The plan is wrapped as {"plan":…} before its length is compared with call_body_bytes.
        const std::size_t body = (R"({"plan":)" + up::to_compact(plan) + "}").size();
        const std::size_t compact = quorvin_lib::manifest::compact_length(m);
        // This manifest grown to the bound (the plan carries it twice, the
        // record at most three times): added, never subtracted, so that a
        // bound too small cannot wrap around to a huge one.
        ASSERT_LE(compact, road::manifest_bytes);
        // This line runs only after the ASSERT above has passed, so the subtraction cannot wrap.
        const std::size_t growth = road::manifest_bytes - compact;
        // For example, a manifest 1000 bytes under manifest_bytes could grow by 1000 and still be
        // fetched. Its plan would then grow by up to 2000 bytes, which must still fit
        // call_body_bytes.
        EXPECT_LE(body + 2 * growth, road::call_body_bytes);
        // The pretty record may hold the manifest up to three times, so three times the growth is
        // added.
        EXPECT_LE(quorvin_lib::manifest::to_pretty(m).size() + 3 * growth, road::record_bytes);
    }
}

TEST(PlanRead, ThePartsEdgeCases) {
    // An argument plan whose total_bytes is missing is refused…
    auto missing = up::read_plan_value(nlohmann::json::parse(R"({"manifest":)" + kManifest +
                                                             R"(,"to_download":[],"up_to_date":1})"));
    ASSERT_FALSE(missing.has_value());
    // The refusal's message must name the missing field.
    EXPECT_NE(missing.error().message.find("total_bytes"), std::string::npos);
    // …and an array of the four values in field order is accepted.
    auto arr = up::read_plan_value(nlohmann::json::array({nlohmann::json::parse(kManifest), nlohmann::json::parse(kDownload), 0, 5}));
    ASSERT_TRUE(arr.has_value()) << arr.error().message;
    EXPECT_EQ(*arr, kPlan);
    // The page sends back exactly what comprobar wrote.
    auto echoed = up::read_plan_value(nlohmann::json::parse(up::to_compact(kPlan)));
    // The text from to_compact, parsed into a value, must read back to the same plan.
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(*echoed, kPlan);
}

}  // namespace

namespace {

// Found while writing the tables: a JSON value built in code holds a plain
// int as a signed integer, and the readers took only unsigned ones (and a
// signed zero) as whole numbers, so json::array({manifest, files, 0, 5})
// was refused as a plan and {"size": 3} as a file.
TEST(PlanRegression, SignedNonNegativeIntegersInAValueAreWholeNumbers) {
    // The size is stored as a signed 64-bit integer, and the next line checks that it really is
    // held as signed, so the test covers that path.
    nlohmann::json file = {{"path", "a"}, {"sha256", "s"}, {"size", static_cast<std::int64_t>(5)}, {"url", "u"}};
    ASSERT_TRUE(file["size"].is_number_integer() && !file["size"].is_number_unsigned());
    // Plain int literals such as 0 and 5 are stored as signed integers as well.
    nlohmann::json plan = {{"manifest", nlohmann::json::parse(kManifest)},
                           {"to_download", nlohmann::json::array({file})},
                           {"up_to_date", 0},
                           {"total_bytes", 5}};
    auto got = up::read_plan_value(plan);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, kPlan);
    // The largest signed value is taken and widened unchanged into the unsigned field.
    plan["total_bytes"] = std::numeric_limits<std::int64_t>::max();
    ASSERT_TRUE(up::read_plan_value(plan).has_value());
    EXPECT_EQ(up::read_plan_value(plan)->total_bytes, 9223372036854775807ull);
    // Negative ones stay refused.
    plan["total_bytes"] = -1;
    EXPECT_FALSE(up::read_plan_value(plan).has_value());
    // The minimum signed value is refused too, rather than being read as a large unsigned number.
    plan["total_bytes"] = std::numeric_limits<std::int64_t>::min();
    EXPECT_FALSE(up::read_plan_value(plan).has_value());
    // 5.0 is held as a floating-point number and is refused even though it is whole.
    plan["total_bytes"] = 5.0;
    EXPECT_FALSE(up::read_plan_value(plan).has_value());
}

}  // namespace
