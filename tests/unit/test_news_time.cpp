// The time element matched by hand against PCRE2 on the pattern itself: the
// same first match (start, end, groups 1 and 2) or no match, on tricky hand
// cases and on thousands of random texts made of the pattern's tokens.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "news/pattern.hpp"

namespace news = quorvin_lib::news;

namespace {

// A match as its offsets in `subject` and its groups, "none" without one, so
// that a difference shows both sides in full.
std::string describe(std::string_view subject, const std::optional<news::Match>& m) {
    // An absent match reads "none", so a match on one side and none on the other shows as a plain
    // string difference.
    if (!m) return "none";
    std::string out = std::to_string(m->begin()) + ".." + std::to_string(m->end());
    for (int g : {1, 2}) {
        // A group that did not take part is written as unset and is not read, which keeps it
        // distinct from a group that matched an empty text.
        if (!m->took_part(g)) {
            out += " g" + std::to_string(g) + " unset";
            continue;
        }
        auto text = m->group(g);
        // The group's start is its distance from `subject`'s first byte. That distance means
        // something only when the group points into `subject`'s own bytes, so the cut text
        // compared in Oracle has to begin where the whole text begins.
        auto at = static_cast<std::size_t>(text.data() - subject.data());
        out += " g" + std::to_string(g) + " " + std::to_string(at) + ".." + std::to_string(at + text.size()) + " \"" +
               std::string(text) + "\"";
    }
    return out;
}

// PCRE2 with the reader's flags, on the whole text and (as the reader once
// searched it) on the text cut after its last "</time>".
struct Oracle {
    // The pattern is built once for each Oracle and reused for every text it checks.
    news::Pattern pcre{news::TIME_PATTERN};

    // The hand matcher's result is described once and compared twice with PCRE2's. The cut drops
    // only the bytes after the last "</time>", so both forms of the text must give the same first
    // match.
    void expect_same(std::string_view text) {
        const std::string hand = describe(text, news::time_element(text));
        EXPECT_EQ(hand, describe(text, pcre.find(text))) << "text: " << text;
        EXPECT_EQ(hand, describe(text, pcre.find(news::through_last(text, "</time>")))) << "cut text: " << text;
    }
};

using Groups = std::optional<std::pair<std::string, std::string>>;

// Keeps only the two group texts, without offsets, to compare them with the hand-written
// expectations.
Groups groups(const std::optional<news::Match>& m) {
    if (!m) return std::nullopt;
    return std::pair{std::string(m->group(1)), std::string(m->group(2))};
}

}  // namespace

TEST(NewsTime, HandCasesMatchAsPcre2) {
    struct Case {
        const char* what;
        std::string text;
        Groups expected;  // groups 1 and 2 of the match
    };
    using P = std::pair<std::string, std::string>;
    // These cases pin the rules. A datetime must be double-quoted, non-empty, lower-case and
    // written with no space around '='. When a tag holds several, the last acceptable one is
    // taken. A '>' inside a quoted value does not end the tag. The content runs to the first
    // "</time>" after the tag. An element that fails is passed over and the search goes on, so an
    // empty datetime followed by datetime="b" gives "b" and "c".
    const std::vector<Case> cases = {
        {"plain", R"(<time datetime="2025-03-14">14 de marzo</time>)", P{"2025-03-14", "14 de marzo"}},
        {"other attributes around", R"(<time class="f" datetime="d" title="t">x</time>)", P{"d", "x"}},
        {"no time element", "<p>hola</p>", std::nullopt},
        {"empty text", "", std::nullopt},
        {"empty datetime", R"(<time datetime="">x</time>)", std::nullopt},
        {"empty datetime, a later element with one",
         R"(<time datetime="">a</time><time datetime="b">c</time>)", P{"b", "c"}},
        {"no datetime, a later element with one", R"(<time>a</time><time datetime="b">c</time>)", P{"b", "c"}},
        {"datetime without quotes", "<time datetime=2025>x</time>", std::nullopt},
        {"datetime in single quotes", "<time datetime='2025'>x</time>", std::nullopt},
        {"datetime with spaces around '='", R"(<time datetime = "2025">x</time>)", std::nullopt},
        {"upper case", R"(<TIME datetime="a">x</TIME><time DATETIME="a">x</time>)", std::nullopt},
        {"'>' inside the value", R"(<time datetime="a>b">x</time>)", P{"a>b", "x"}},
        {"'>' inside the value, attributes after it", R"(<time datetime="a>b" class="c">x</time>)", P{"a>b", "x"}},
        {"a datetime inside a value that holds '>' is no attribute",
         R"(<time datetime="x>datetime="y">z</time>)", P{"x>datetime=", "z"}},
        {"a datetime after the tag's '>' is content", R"(<time>datetime="a">x</time>)", std::nullopt},
        {"several datetime, the last wins", R"(<time datetime="a" datetime="b">x</time>)", P{"b", "x"}},
        {"several datetime, the last empty", R"(<time datetime="a" datetime="">x</time>)", P{"a", "x"}},
        {"several datetime, the last unquoted", R"(<time datetime="a" datetime=b>x</time>)", P{"a", "x"}},
        {"a quote inside the value ends it", R"(<time datetime="a"b">x</time>)", P{"a", "x"}},
        {"datetime inside another attribute's name", R"(<time data-datetime="a">x</time>)", P{"a", "x"}},
        {"a longer tag name", R"(<timestamp datetime="a">x</time>)", P{"a", "x"}},
        {"nested elements: the outer one to the first </time>",
         R"(<time datetime="a"><time datetime="b">x</time></time>)", P{"a", R"(<time datetime="b">x)"}},
        {"an opening without '>' runs into the next element's tag",
         R"(<time datetime="a"<time datetime="b">x</time>)", P{"b", "x"}},
        {"openings without '>', then an empty element",
         R"(<time datetime="x"<time datetime="y"></time>)", P{"y", ""}},
        {"missing </time>", R"(<time datetime="a">x)", std::nullopt},
        {"missing </time> in the first element, present in a later one",
         R"(<time datetime="a">x<time datetime="b">y</time>)", P{"a", R"(x<time datetime="b">y)"}},
        {"a tag that never closes", R"(<time datetime="a")", std::nullopt},
        {"a tag closed only by </time>", R"(<time datetime="a"</time>)", std::nullopt},
        {"openings without '>' and one </time> at the end",
         R"(<time datetime="x"<time datetime="x"<time datetime="x"</time>)", std::nullopt},
        {"</time> inside an attribute value", R"(<time datetime="a" title="</time>">x</time>)", P{"a", R"(">x)"}},
        {"</time> before the element", R"(</time><time datetime="a">x)", std::nullopt},
        {"a '</time' that is not closed", R"(<time datetime="a">x</time <b>y</b>)", std::nullopt},
        {"line breaks everywhere", "<time\ndatetime=\"a\nb\"\n>x\ny</time>", P{"a\nb", "x\ny"}},
        {"UTF-8 text", "<time lang=\"es\" datetime=\"2025 ñ\">14 de marzo — «hoy» 😀</time>",
         P{"2025 ñ", "14 de marzo — «hoy» 😀"}},
        {"UTF-8 before and between", "ñ😀<time datetime=\"é\"\u00A0>€</time>", P{"é", "€"}},
    };
    // One Oracle serves all cases, so the pattern is compiled once; SCOPED_TRACE labels every
    // failure inside the loop with the case's name.
    Oracle oracle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(groups(news::time_element(c.text)), c.expected);
        oracle.expect_same(c.text);
    }
}

TEST(NewsTime, RandomTextsMatchAsPcre2) {
    // The pattern's significant tokens, some glued as a page would have them,
    // a few characters that are not, and multi-byte UTF-8.
    const std::array<std::string_view, 18> tokens = {
        "<time", " datetime=\"", "datetime=\"", "datetime=", "\"", ">", "</time>", "</time", "<", "/",
        "a", "é", "😀", "\n", " ", "<time datetime=\"", "\">", "=",
    };
    std::mt19937_64 rng(0x6e6f766564616421);  // fixed: a failure repeats
    Oracle oracle;
    // Each text is 0 to 24 tokens long (rng() % 25), so the empty text is among those drawn.
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (auto n = rng() % 25; n > 0; --n) text += tokens[rng() % tokens.size()];
        oracle.expect_same(text);
        // HasFailure covers both expectations in expect_same, so the loop stops after the first
        // text that differs in either its whole or its cut form.
        if (HasFailure()) break;  // one failing text says enough
    }
}
