// JSON strings byte by byte: the writer and the own-form reader scan words of
// eight bytes, so both are held to a byte-at-a-time reference on awkward
// texts, with the awkward byte at every offset of a word.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "json/own_form.hpp"
#include "json/write.hpp"

namespace {

namespace json = quorvin_lib::json;
namespace utf8 = quorvin_lib::utf8;
using namespace std::string_literals;

// The writer's rule spelled out one byte at a time: invalid UTF-8 repaired
// first, then the two-character escapes where JSON has them, \u00XX for the
// other control bytes, every other byte as it is.
std::string reference_quoted(std::string_view s) {
    static const std::map<unsigned char, std::string> short_escapes = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
    std::string out = "\"";
    for (char ch : utf8::lossy(s)) {
        const auto c = static_cast<unsigned char>(ch);
        if (auto e = short_escapes.find(c); e != short_escapes.end()) {
            out += e->second;
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += ch;
        }
    }
    return out + '"';
}

// What the own form holds as a string: no escape, no control byte, valid UTF-8.
bool reference_plain(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c < 0x20) return false;
    }
    return utf8::valid(s);
}

// Texts around the awkward pieces: each piece alone, then inside plain runs
// of every length from 0 to 17 on either side, so it falls at every offset
// of a word and on both sides of a word's end.
std::vector<std::string> awkward_texts() {
    const std::vector<std::string> pieces = {
        "\"", "\\", "\b", "\f", "\n", "\r", "\t", "\0"s, "\x01", "\x1f", "\x7f", " ", "/",
        "\xC3\xB1",          // ñ
        "\xE2\x82\xAC",      // €
        "\xF0\x9F\x98\x80",  // four bytes
        "\xE2\x80\xA8",      // U+2028
        "\xEF\xBB\xBF",      // a BOM inside a text is just a character
        "\x80", "\xFF", "\xC3", "\xC0\xAF",  // stray, impossible, cut short, overlong
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xE2\x82",          // cut short before the end
        "\xC3\xB1\"",        // a high byte, then a quotation mark
        "\xC3\xB1\\n\x01",
    };
    std::vector<std::string> out = {""};
    for (const auto& p : pieces) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {0, 1, 7, 8, 9, 17}) {
                out.push_back(std::string(before, 'a') + p + std::string(after, 'z'));
            }
        }
    }
    // And texts of random awkward bytes, long enough to span several words.
    std::mt19937_64 rng(13);
    const std::string alphabet = "aZ09/ .\"\\\n\x01\x1f\x7f\x80\xBF\xC3\xB1\xE2\x82\xAC\xED\xF0\x9F\xFF"s;
    for (int k = 0; k < 2000; ++k) {
        std::string t(rng() % 40, 'a');
        for (char& c : t) {
            if (rng() % 3 == 0) c = alphabet[rng() % alphabet.size()];
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::string printable(std::string_view s) {
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += ch;
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

TEST(JsonText, WriterGivesTheReferenceBytes) {
    for (const auto& t : awkward_texts()) {
        SCOPED_TRACE(printable(t));
        EXPECT_EQ(json::quoted(t), reference_quoted(t));
        // write_string appends to what is there.
        std::string out = "x";
        json::write_string(out, t);
        EXPECT_EQ(out, "x" + reference_quoted(t));
    }
}

// The repair by itself, byte for byte: each maximal invalid subpart becomes
// one U+FFFD, also past the first word of a text.
TEST(JsonText, InvalidUtf8IsRepaired) {
    const std::string r = "\uFFFD";
    const std::string lead(9, 'a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC0\xAF", r + r},                        // overlong: both bytes stray
        {"\xE2\x82", r},                            // cut short: one subpart
        {"\xED\xA0\x80", r + r + r},                // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
        {"\xC3\xB1\xC3", "\xC3\xB1" + r},           // valid, then cut short
        {"\x80\"", r + "\\\""},                    // repaired, then escaped
    };
    for (const auto& [text, json] : cases) {
        SCOPED_TRACE(printable(text));
        EXPECT_EQ(json::quoted(text), "\"" + json + "\"");
        EXPECT_EQ(json::quoted(lead + text), "\"" + lead + json + "\"");
        EXPECT_FALSE(utf8::valid(lead + text));
    }
    EXPECT_TRUE(utf8::valid(lead + "\xC3\xB1" + lead + "\xF0\x9F\x98\x80"));
}

TEST(JsonText, OwnFormTakesExactlyThePlainStrings) {
    for (const auto& t : awkward_texts()) {
        SCOPED_TRACE(printable(t));
        // As a string inside a larger text, then as the text's very end
        // (no closing quotation mark, which the reader must not run past).
        // A quotation mark inside `t` ends the string there.
        const std::string inside = "\"" + t + "\",";
        const std::string_view string = std::string_view(t).substr(0, t.find('"'));
        json::OwnForm in(inside);
        std::string got;
        ASSERT_EQ(in.text(got), reference_plain(string));
        if (reference_plain(string)) {
            EXPECT_EQ(got, string);
            if (string.size() == t.size()) {
                EXPECT_TRUE(in.take(','));
                EXPECT_TRUE(in.at_end());
            }
        }
        const bool plain = reference_plain(t);
        const std::string unclosed = "\"" + t;
        json::OwnForm open(unclosed);
        std::string_view ignored;
        EXPECT_EQ(open.text(ignored), string.size() < t.size() && reference_plain(string));
        // What the writer writes for a plain text is the text between quotation marks.
        if (plain) {
            EXPECT_EQ(json::quoted(t), "\"" + t + "\"");
        }
    }
}

TEST(JsonText, OwnFormKeyIsTheWholeName) {
    struct Case {
        const char* text;
        bool taken;
    };
    const Case cases[] = {
        {R"("path":)", true},   {R"(  "path" : )", true}, {R"("path")", false},   {R"("pat":)", false},
        {R"("paths":)", false}, {R"("pathX":)", false},  {R"(path:)", false},    {R"("pa\th":)", false},
        {R"("Path":)", false},  {R"("":)", false},       {R"("path",)", false},  {R"("pat)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json::OwnForm in(c.text);
        EXPECT_EQ(in.key("path"), c.taken);
        // Declined, it leaves the text as it was for the next reading.
        if (!c.taken) {
            json::OwnForm fresh(c.text);
            std::string_view a, b;
            EXPECT_EQ(in.text(a), fresh.text(b));
            EXPECT_EQ(a, b);
        }
    }
}

}  // namespace
