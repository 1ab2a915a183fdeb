// Cleaning fragments of the news page into one-line texts.
#include <gtest/gtest.h>

#include <string>

#include "news/news.hpp"

using quorvin_lib::news::texto;

namespace {

// One input with the text it must clean to; `what` names the case in a failure message.
struct Case {
    const char* what;
    std::string in;
    std::string out;
};

void expect_all(const std::vector<Case>& cases) {
    // EXPECT_EQ lets every case run even after one fails, and the input is printed between
    // brackets so that leading or trailing white space in it stays visible.
    for (const auto& c : cases) EXPECT_EQ(texto(c.in), c.out) << c.what << ": [" << c.in << "]";
}

}  // namespace

// A tag runs from a '<' to the first '>' after it and is removed with no space put in its place,
// so "a<br>b" gives "ab". In "1 < 2 and 3 > 2" the span "< 2 and 3 >" counts as a tag, which
// leaves "1  2"; its two spaces then collapse to one. An empty "<>" and a '<' with no later '>'
// stay as text.
TEST(NewsTexto, TagsGoWithoutLeavingSpace) {
    expect_all({
        {"tag between letters joins them", "a<br>b", "ab"},
        {"spaces around a tag stay one space", "a <br> b", "a b"},
        {"nested markup", "<p>Parche <em>0.9</em><strong>.4</strong></p>", "Parche 0.9.4"},
        {"a tag over several lines", "x<span\n  class=\"y\"\n>z", "xz"},
        {"a tag runs to the first '>'", "<a title=\"1<2\">b", "b"},
        {"a '<' inside a tag is part of it", "<<a>b", "b"},
        {"an empty <> is text", "a<>b", "a<>b"},
        {"a '<' with no '>' after it stays", "a < b", "a < b"},
        {"a '<' after the last '>' stays", "<b>x</b> y <z", "x y <z"},
        {"a '>' alone stays", "3 > 2", "3 > 2"},
        {"text between '<' and '>' reads as a tag", "1 < 2 and 3 > 2", "1 2"},
    });
}

// Entities are decoded after tags are removed, so "&lt;b&gt;" comes out as the text "<b>". "&amp;"
// is decoded first and the others after it, in one pass: "&amp;lt;" becomes "&lt;" and then "<",
// but "&amp;amp;" only becomes "&amp;". Other numeric forms, other names and other letter cases
// stay as written.
TEST(NewsTexto, SixEntitiesInTheirOrderAndNoOthers) {
    expect_all({
        {"each of the six", "&amp; &quot; &#039; &lt; &gt;", "& \" ' < >"},
        {"escaped tags survive as text", "&lt;b&gt;x&lt;/b&gt;", "<b>x</b>"},
        {"&amp; first: decoded twice", "&amp;lt;", "<"},
        {"&amp; is not decoded twice into itself", "&amp;amp;", "&amp;"},
        {"&amp;nbsp; becomes a space", "a&amp;nbsp;b", "a b"},
        {"&amp;quot; becomes a quote", "&amp;quot;x&amp;quot;", "\"x\""},
        {"other spellings stay", "&#39; &#x27; &apos; &AMP; &eacute; &NBSP; &amp", "&#39; &#x27; &apos; &AMP; &eacute; &NBSP; &amp"},
        {"entities inside a tag go with it", "a<b title=\"&lt;\">c", "ac"},
        {"an entity between tags", "<i>&quot;</i>Faros<i>&quot;</i>", "\"Faros\""},
    });
}

// Runs of white space, "&nbsp;" and the Unicode spaces and separators listed here included, become
// one space and the ends are trimmed. U+200B and U+180E are not white space and are kept.
TEST(NewsTexto, UnicodeWhiteSpaceCollapsesToOneSpace) {
    expect_all({
        {"two &nbsp; make one space", "x&nbsp;&nbsp;y", "x y"},
        {"a raw no-break space", "x\u00A0y", "x y"},
        {"other Unicode spaces and separators", "a\u2003b\u3000c\u2028d\u0085e\u1680f\u202Fg\u205Fh", "a b c d e f g h"},
        {"ends, tabs, line breaks", "  \t\r\n Hola,\n\n\tmundo \r\n", "Hola, mundo"},
        {"line breaks around paragraphs", "<p>\n  uno\n</p>\n<p>dos</p>", "uno dos"},
        {"one word unchanged", "palabra", "palabra"},
        {"not white space: zero-width space", "a\u200Bb", "a\u200Bb"},
        {"not white space: Mongolian vowel separator", "a\u180Eb", "a\u180Eb"},
        {"non-ASCII text is kept", "¡Bienvenidos, señores! 日本", "¡Bienvenidos, señores! 日本"},
    });
}

TEST(NewsTexto, NothingLeftGivesEmptyText) {
    expect_all({
        {"empty", "", ""},
        {"only white space", " \u00A0\t\n", ""},
        {"only tags and white space", "<p> </p>\n<br/>&nbsp;", ""},
    });
}

// Each byte that does not start or complete a valid UTF-8 sequence becomes U+FFFD, the lone lead
// byte at the very end included, and the rest of the text is still cleaned.
TEST(NewsTexto, InvalidUtf8IsRepairedNotRefused) {
    EXPECT_EQ(texto("Caf\xE9 <b>con</b>\xFF le\xC3"), "Caf\uFFFD con\uFFFD le\uFFFD");
}
