// Reading the news page: which items are read, what each field takes, the
// world status and the player count, and the front page's JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "news/news.hpp"
#include "news_print.hpp"

using quorvin_lib::news::Noticia;
using quorvin_lib::news::parse;
using quorvin_lib::news::Portada;
using quorvin_lib::news::to_compact;

namespace {

// Wraps `inner` in the exact opening tag parse recognises, `<li class="novedad">`, and closes it
// with `</li>`.
std::string item(const std::string& inner) { return "<li class=\"novedad\">" + inner + "</li>\n"; }

// The title form parse reads: an h2 with the single class novedad-titulo, holding a link whose
// only attribute is a double-quoted href.
std::string title(const std::string& url, const std::string& text) {
    return "<h2 class=\"novedad-titulo\"><a href=\"" + url + "\">" + text + "</a></h2>";
}

// An item with only a title, named after its position.
std::string titled(int n) { return item(title("/n/" + std::to_string(n), "N" + std::to_string(n))); }

// Lists the parsed titles in page order, so a case checks both which items were read and their
// order.
std::vector<std::string> titles(const Portada& p) {
    std::vector<std::string> out;
    for (const auto& n : p.noticias) out.push_back(n.titulo);
    return out;
}

// A default Portada with no items and en_linea and jugadores unset; to_compact writes it with both
// fields as null.
const Portada EMPTY{};

}  // namespace

TEST(NewsParse, WhichItemsAreRead) {
    // Builds eight titled items N1..N8. The one at `without_title` gets an h2 with neither the
    // class nor a link; 0 replaces none.
    auto eight = [](int without_title) {
        std::string page;
        for (int i = 1; i <= 8; ++i) page += i == without_title ? item("<h2>Sin enlace</h2>") : titled(i);
        return page;
    };
    struct Case {
        const char* what;
        std::string page;
        std::vector<std::string> titles;
    };
    // At most six items are kept, and items without a title don't count toward them: eight(2)
    // skips N2 and so reaches N7. An unclosed item runs to the next `</li>`. In "swallows", item A
    // spans titled(2) and takes A, its first title, and then titled(3) gives N3.
    const std::vector<Case> cases = {
        {"eight items give the first six", eight(0), {"N1", "N2", "N3", "N4", "N5", "N6"}},
        {"an item without a title does not count", eight(2), {"N1", "N3", "N4", "N5", "N6", "N7"}},
        {"only the exact opening tag opens an item",
         "<li class=\"novedad destacada\">" + title("/a", "A") + "</li>" +
             "<li class=\"destacada novedad\">" + title("/b", "B") + "</li>" +
             "<li  class=\"novedad\">" + title("/c", "C") + "</li>" +
             "<LI class=\"novedad\">" + title("/d", "D") + "</LI>" +
             "<li class='novedad'>" + title("/e", "E") + "</li>" +
             "<li class=\"novedad\" >" + title("/f", "F") + "</li>" + titled(7),
         {"N7"}},
        {"a nested list cuts the item at its first </li>",
         item("<ul><li>uno</li></ul>" + title("/a", "A")) + titled(2), {"N2"}},
        {"an unclosed item swallows the next one",
         "<li class=\"novedad\">" + title("/a", "A") + titled(2) + titled(3), {"A", "N3"}},
        {"an unclosed item without a title takes the next one's",
         "<li class=\"novedad\"><p>Aviso</p>" + titled(2) + titled(3), {"N2", "N3"}},
        {"an opening after the last </li> is no item", titled(1) + "<li class=\"novedad\">" + title("/b", "B"), {"N1"}},
        {"a closing tag before the first item changes nothing", "</li></li>" + titled(1) + titled(2), {"N1", "N2"}},
        {"title link with another attribute", item("<h2 class=\"novedad-titulo\"><a href=\"/a\" rel=\"x\">A</a></h2>") + titled(2), {"N2"}},
        {"title link with href not first", item("<h2 class=\"novedad-titulo\"><a class=\"x\" href=\"/a\">A</a></h2>") + titled(2), {"N2"}},
        {"title link with an empty href", item(title("", "A")) + titled(2), {"N2"}},
        {"title link with single quotes", item("<h2 class=\"novedad-titulo\"><a href='/a'>A</a></h2>") + titled(2), {"N2"}},
        {"title class with another class", item("<h2 class=\"novedad-titulo grande\"><a href=\"/a\">A</a></h2>") + titled(2), {"N2"}},
        {"title link without </a> in the item", item("<h2 class=\"novedad-titulo\"><a href=\"/a\">A</h2>") + titled(2), {"N2"}},
        {"Unicode white space before the link",
         item("<h2 class=\"novedad-titulo\">\n\t\u00A0\u3000<a href=\"/a\">A</a></h2>"), {"A"}},
        {"the title is the first link after the title class",
         item("<a href=\"/otro\">Otro</a>" + title("/a", "A") + "<a href=\"/b\">B</a>"), {"A"}},
    };
    // Each case names itself in the failure message, since EXPECT_EQ does not stop the loop.
    for (const auto& c : cases) EXPECT_EQ(titles(parse(c.page)), c.titles) << c.what;
}

// Noticia is listed as fecha, fecha_txt, titulo, resumen, url. Markup is stripped and entities
// decoded in the text fields, while fecha and url stay as written. The summary is the first
// paragraph of the prosa block.
TEST(NewsParse, WhatEachFieldTakes) {
    struct Case {
        const char* what;
        std::string block;
        Noticia expected;
    };
    // The smallest title, shared by most cases.
    const std::string t = title("/n/1", "Uno");
    const std::vector<Case> cases = {
        {"every field, nested markup",
         "<article><time class=\"f\" datetime=\"2025-03-14\" title=\"t\">14 <b>de</b>\nmarzo</time>"
         "<h2 class=\"novedad-titulo\">\n  <a href=\"/n/1\">Parche <em>nuevo</em> &amp; más</a></h2>"
         "<div class=\"prosa\">\n  <p>Primer <a href=\"/x\">párrafo</a>.</p><p>Segundo.</p></div></article>",
         {"2025-03-14", "14 de marzo", "Parche nuevo & más", "Primer párrafo.", "/n/1"}},
        {"no time element", t, {"", "", "Uno", "", "/n/1"}},
        {"an empty datetime is no time", "<time datetime=\"\">hoy</time>" + t, {"", "", "Uno", "", "/n/1"}},
        {"a time without datetime is no time", "<time>hoy</time>" + t, {"", "", "Uno", "", "/n/1"}},
        {"a '>' in the datetime value is kept", "<time datetime=\"a>b\">hoy</time>" + t, {"a>b", "hoy", "Uno", "", "/n/1"}},
        {"a later time with a datetime is used",
         "<time datetime=\"\">hoy</time><time datetime=\"2025-01-02\">ayer</time>" + t, {"2025-01-02", "ayer", "Uno", "", "/n/1"}},
        {"fecha and url are taken as written",
         "<time datetime=\" 2025-01-02 &amp; \">x</time><h2 class=\"novedad-titulo\"><a href=\"/n?a=1&amp;b=%20 \">T</a></h2>",
         {" 2025-01-02 &amp; ", "x", "T", "", "/n?a=1&amp;b=%20 "}},
        {"the title ends at the first </a>",
         "<h2 class=\"novedad-titulo\"><a href=\"/n/1\">Uno <a>dos</a> tres</a></h2>", {"", "", "Uno dos", "", "/n/1"}},
        {"text block without <p>", t + "<div class=\"prosa\">  Texto suelto</p>", {"", "", "Uno", "Texto suelto", "/n/1"}},
        {"paragraph with attributes", t + "<div class=\"prosa\"><p class=\"x\">Hola</p>", {"", "", "Uno", "Hola", "/n/1"}},
        {"text block without </p> in the item", t + "<div class=\"prosa\"><p>Sin cierre</div>", {"", "", "Uno", "", "/n/1"}},
        {"the text block may come first", "<div class=\"prosa\"><p>Antes</p></div>" + t, {"", "", "Uno", "Antes", "/n/1"}},
        {"an empty title is still an item", title("/n/1", "<img src=\"x.png\">"), {"", "", "", "", "/n/1"}},
    };
    for (const auto& c : cases) {
        // Each block is wrapped in one item; ASSERT ends the test at the first block that does not
        // give exactly one item.
        auto p = parse(item(c.block));
        ASSERT_EQ(p.noticias.size(), 1u) << c.what;
        EXPECT_EQ(p.noticias[0], c.expected) << c.what;
    }
    // The summary's </p> lies in the next item: this item has none of its own.
    auto p = parse(item(t + "<div class=\"prosa\"><p>Sigue") + item(title("/n/2", "Dos") + "<p>fin</p>"));
    // Both items are still read. The missing `</p>` costs the first only its summary, and the
    // second's `<p>fin</p>` has no prosa block before it, so neither has a summary.
    ASSERT_EQ(p.noticias.size(), 2u);
    EXPECT_EQ(p.noticias[0].resumen, "");
    EXPECT_EQ(p.noticias[1].resumen, "");
}

// The class string must be exactly "estado-mundo es-arriba" (true) or "estado-mundo" (false). Any
// other string is skipped, and the first readable marker decides.
TEST(NewsParse, WorldStatus) {
    struct Case {
        const char* what;
        std::string page;
        std::optional<bool> en_linea;
    };
    const std::vector<Case> cases = {
        {"up", "<span class=\"estado-mundo es-arriba\"></span>", true},
        {"down", "<span class=\"estado-mundo\"></span>", false},
        {"no marker", "<span class=\"mundo\"></span>", std::nullopt},
        {"another class", "<span class=\"estado-mundo es-abajo\"></span>", std::nullopt},
        {"another order", "<span class=\"es-arriba estado-mundo\"></span>", std::nullopt},
        {"two spaces", "<span class=\"estado-mundo  es-arriba\"></span>", std::nullopt},
        {"a third class", "<span class=\"estado-mundo es-arriba grande\"></span>", std::nullopt},
        {"single quotes", "<span class='estado-mundo'></span>", std::nullopt},
        {"the first marker counts", "<i class=\"estado-mundo\"></i><i class=\"estado-mundo es-arriba\"></i>", false},
        {"an unreadable marker does not hide a later one", "<i class=\"estado-mundo x\"></i><i class=\"estado-mundo es-arriba\"></i>", true},
        {"inside an item", item(title("/a", "A") + "<i class=\"estado-mundo es-arriba\"></i>"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.page).en_linea, c.en_linea) << c.what;
}

TEST(NewsParse, PlayerCount) {
    // Builds the term and its value with nothing between them, as the parser expects.
    auto dd = [](const std::string& value) { return "<dl><dt>Jugadores ahora</dt><dd>" + value + "</dd></dl>"; };
    struct Case {
        const char* what;
        std::string page;
        std::optional<std::uint32_t> jugadores;
    };
    // Only ASCII digits are read, into a u32: "4294967295" fits, and "4294967296" overflows to no
    // count. The digits stop at other ASCII characters ("1.234" gives 1). Non-ASCII digits give no
    // count even after ASCII ones ("12٣"). A value with no digits is passed over for the next
    // term. A value of non-ASCII digits ends the search instead.
    const std::vector<Case> cases = {
        {"plain", dd("1234"), 1234},
        {"zero", dd("0"), 0},
        {"leading zeros", dd("007"), 7},
        {"many leading zeros", dd("000000000000000000042"), 42},
        {"the largest u32", dd("4294967295"), 4294967295u},
        {"one above", dd("4294967296"), std::nullopt},
        {"far above", dd("99999999999999999999999999"), std::nullopt},
        {"the digits stop at a point", dd("1.234"), 1},
        {"Arabic-Indic digits", dd("\u0661\u0662\u0663"), std::nullopt},
        {"ASCII then Arabic-Indic", dd("12\u0663"), std::nullopt},
        {"full-width digits", dd("\uFF11\uFF12"), std::nullopt},
        {"no digits", dd("muchos"), std::nullopt},
        {"sign", dd("-5"), std::nullopt},
        {"no term", "<dl><dt>Jugadores</dt><dd>12</dd></dl>", std::nullopt},
        {"term in lower case", "<dl><dt>jugadores ahora</dt><dd>12</dd></dl>", std::nullopt},
        {"white space and attributes",
         "<dt>Jugadores ahora</dt>\n  <dd class=\"cifra\" title=\"x\">\n\u00A0 312 </dd>", 312},
        {"something between term and value", "<dt>Jugadores ahora</dt><!-- x --><dd>12</dd>", std::nullopt},
        {"the first term counts", dd("1") + dd("2"), 1},
        {"a term without digits is passed over", dd("n/d") + dd("2"), 2},
        {"the first match is read even when it does not fit", dd("\u0661") + dd("2"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.page).jugadores, c.jugadores) << c.what;
}

TEST(NewsParse, PagesThatSayNothingGiveTheEmptyFrontPage) {
    // The last page holds control bytes, invalid UTF-8 and an item never closed by `</li>`, so no
    // item is read.
    const std::vector<std::string> pages = {
        "",
        "hola",
        "{\"noticias\":[]}",
        "<html><body><ul><li>uno</li></ul></body></html>",
        std::string("\0\x01", 2) + "\xff\xfe<li class=\"novedad\">\x80<h2 class=\"novedad-titulo\"><a href=\"/a\">A</a>",
    };
    for (const auto& page : pages) EXPECT_EQ(parse(page), EMPTY) << page;
}

TEST(NewsParse, InvalidUtf8IsReadWithReplacementCharacters) {
    // Invalid bytes in the datetime, the href and the title each become U+FFFD. The status marker
    // after the item still reads as false.
    auto p = parse(item("<time datetime=\"2025\xFF\">hoy</time><h2 class=\"novedad-titulo\"><a href=\"/caf\xE9\">Caf\xE9</a></h2>") +
                   "<span class=\"estado-mundo\"></span>");
    ASSERT_EQ(p.noticias.size(), 1u);
    EXPECT_EQ(p.noticias[0], (Noticia{"2025\uFFFD", "hoy", "Caf\uFFFD", "", "/caf\uFFFD"}));
    EXPECT_EQ(p.en_linea, false);
}

TEST(NewsJson, CompactInMemberOrderWithEveryField) {
    // Members are written in declaration order and unset optionals as null.
    EXPECT_EQ(to_compact(EMPTY), R"({"noticias":[],"en_linea":null,"jugadores":null})");

    Portada p;
    // Quotes and backslashes are escaped, while "&amp;" stays as written. A default Noticia writes
    // every field as an empty string.
    p.noticias.push_back({"2025-03-14", "14 de marzo", "Dijo \"hola\"", "a\\b", "/n?a=1&amp;b=2"});
    p.noticias.push_back({});
    p.en_linea = true;
    p.jugadores = 4294967295u;
    EXPECT_EQ(to_compact(p),
              R"({"noticias":[{"fecha":"2025-03-14","fecha_txt":"14 de marzo","titulo":"Dijo \"hola\"","resumen":"a\\b",)"
              R"("url":"/n?a=1&amp;b=2"},{"fecha":"","fecha_txt":"","titulo":"","resumen":"","url":""}],)"
              R"("en_linea":true,"jugadores":4294967295})");

    // False and 0 are written as values, so a set zero stays distinct from an unset count.
    p.noticias.clear();
    p.en_linea = false;
    p.jugadores = 0;
    EXPECT_EQ(to_compact(p), R"({"noticias":[],"en_linea":false,"jugadores":0})");
}

TEST(NewsParse, WhiteSpaceIsTheUnicodeWhiteSpaceSet) {
    // Where the patterns allow white space, every character with the
    // Unicode White_Space property fits, and nothing else: U+180E (the
    // Mongolian vowel separator) left the set in Unicode 6.3.
    struct Case {
        // `gap` is the text placed wherever the patterns allow white space; `white` says whether
        // it should match.
        const char* what;
        std::string gap;
        bool white;
    };
    const std::vector<Case> cases = {
        {"tab, line feed, vertical tab, form feed, return", "\t\n\v\f\r", true},
        {"space", " ", true},
        {"next line U+0085", "\xC2\x85", true},
        {"no-break space U+00A0", "\xC2\xA0", true},
        {"ogham space mark U+1680", "\xE1\x9A\x80", true},
        {"en quad to hair space U+2000..U+200A", "\xE2\x80\x80\xE2\x80\x8A", true},
        {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", true},
        {"narrow no-break space U+202F", "\xE2\x80\xAF", true},
        {"medium mathematical space U+205F", "\xE2\x81\x9F", true},
        {"ideographic space U+3000", "\xE3\x80\x80", true},
        {"Mongolian vowel separator U+180E", "\xE1\xA0\x8E", false},
        {"zero width space U+200B", "\xE2\x80\x8B", false},
        {"zero width no-break space U+FEFF", "\xEF\xBB\xBF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same gap goes in four places: before the title link, before the paragraph, between
        // dt and dd, and before the digits. A character outside the set removes both the item and
        // the count.
        auto p = parse(item("<h2 class=\"novedad-titulo\">" + c.gap + "<a href=\"/n/1\">Uno</a></h2>"
                            "<div class=\"prosa\">" + c.gap + "<p>Texto</p>") +
                       "<dl><dt>Jugadores ahora</dt>" + c.gap + "<dd>" + c.gap + "12</dd></dl>");
        EXPECT_EQ(p.noticias.size(), c.white ? 1u : 0u);
        // Guarded so that a wrong item count does not index an empty vector.
        if (c.white && !p.noticias.empty()) {
            EXPECT_EQ(p.noticias[0].resumen, "Texto");
        }
        EXPECT_EQ(p.jugadores, c.white ? std::optional<std::uint32_t>(12) : std::nullopt);
    }
}
