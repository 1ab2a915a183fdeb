// The strict reader's pre-pass, which turns values no parser here can hold (a
// number beyond a double, a lone surrogate escape) into strings before the
// parse: it must never turn text that is not JSON into JSON, and every JSON
// text it touches must still read. Each text is judged whole by both record
// readers, with the value placed in a member that neither record knows.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "json/strict.hpp"
#include "manifest/manifest.hpp"
#include "updater/index.hpp"

namespace {

namespace json = quorvin_lib::json;
namespace mf = quorvin_lib::manifest;
namespace up = quorvin_lib::updater;

std::string in_manifest(const std::string& x) { return R"({"client_version":"1","released_at":"t","x":)" + x + "}"; }
std::string in_index(const std::string& x) { return R"({"files":{},"x":)" + x + "}"; }

// `inner` under `levels` arrays and objects, in turn.
std::string nested(int levels, const std::string& inner) {
    std::string open, close;
    for (int k = 0; k < levels; ++k) {
        open += k % 2 ? R"({"a":)" : "[";
        close.insert(0, k % 2 ? "}" : "]");
    }
    return open + inner + close;
}

const std::string kDigits400(400, '9');

TEST(StrictJson, AHugeNumberWhereNoValueStandsIsRefused) {
    struct Case {
        const char* name;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"a huge number as a key", "{9999E9999:1}"},
        {"400 digits as a key", "{" + kDigits400 + ":1}"},
        {"a negative one as a key", "{-1e400:1}"},
        {"as a key after another member", R"({"a":1,1e400:2})"},
        {"as a key after a member holding an array of one", R"({"a":[1e400],1e400:2})"},
        {"as a key after a member holding an object", R"({"a":{"b":1e400},1e400:2})"},
        {"as a key with space around it", "{ \n1e400\t: 1}"},
        {"as a key without its colon", "{1e400}"},
        {"as a key nested deep", nested(64, "{1e400:0}")},
        {"as a key nested deep, after an array closed", nested(63, R"({"a":[[1e400]],1e400:0})")},
        {"as a key after a name with a lone surrogate", R"({"\ud800":1,1e400:2})"},
        {"as a key before a lone surrogate", R"({1e400:"\udc00"})"},
        {"as a key after an array holding a lone surrogate", R"(["\ud800",{1e400:1}])"},
        {"as a key between lone surrogates", R"({"a":"\udbff",1e400:"\udfff"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string manifest = in_manifest(c.value);
        if (auto m = mf::read_manifest(manifest)) {
            ADD_FAILURE() << "the manifest reader read " << manifest;
        } else {
            // Refused as any other number in a key's place is.
            EXPECT_NE(m.error().message.find("object key - unexpected number literal"), std::string::npos)
                << m.error().message;
        }
        EXPECT_FALSE(up::parse_index(in_index(c.value)).has_value()) << in_index(c.value);
    }
}

TEST(StrictJson, HugeNumbersAndLoneSurrogatesWhereAValueStandsAreRead) {
    struct Case {
        const char* name;
        std::string value;
        std::size_t unreadable;  // how many values the text holds that no record can take
    };
    const std::vector<Case> cases = {
        {"alone", "1e400", 1},
        {"after a comma in an array", "[1,-1e400]", 1},
        {"after a comma in an array, after an object closed", R"([{"b":1},1e400])", 1},
        {"after a comma in an array, after an object that held one", R"([{"b":1e400},1e400])", 2},
        {"after a name, after a member holding an array", R"({"a":[1],"b":1e400})", 1},
        {"with space around it", "[ 1e400 ,\n" + kDigits400 + "\r]", 2},
        {"nested deep", nested(64, "1e400"), 1},
        {"beside lone surrogates", R"({"\ud800":1e400,"b":["\udc00",1e400]})", 3},
        {"a lone surrogate in a name only", R"({"\ud800":0})", 0},
        {"a lone surrogate in a name nested deep", nested(63, R"({"\udfff":0})"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = json::parse_strict(c.value);
        if (!parsed) {
            ADD_FAILURE() << parsed.error().message;
            continue;
        }
        EXPECT_EQ(parsed->repeats.unreadable_count(), c.unreadable);
        auto m = mf::read_manifest(in_manifest(c.value));
        EXPECT_TRUE(m.has_value()) << m.error().message;
        EXPECT_EQ(up::parse_index(in_index(c.value)), std::optional<up::HashIndex>(up::HashIndex{}));
    }
}

// JSON's grammar, for ASCII text, with numbers of any size and any \u escape:
// what the strict reader must take, and all that it may take.
class Grammar {
public:
    explicit Grammar(std::string_view t) : t_(t) {}
    bool text() {
        space();
        if (!value()) return false;
        space();
        return i_ == t_.size();
    }

private:
    bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
    bool digit() const { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; }
    void space() {
        while (at(' ') || at('\t') || at('\n') || at('\r')) ++i_;
    }
    bool value() {
        if (at('{')) return members('}', true);
        if (at('[')) return members(']', false);
        if (at('"')) return string();
        if (at('-') || digit()) return number();
        for (std::string_view word : {"true", "false", "null"}) {
            if (t_.substr(i_).starts_with(word)) {
                i_ += word.size();
                return true;
            }
        }
        return false;
    }
    bool members(char close, bool named) {
        ++i_;
        space();
        if (at(close)) return ++i_, true;
        for (;;) {
            if (named) {
                if (!at('"') || !string()) return false;
                space();
                if (!at(':')) return false;
                ++i_;
                space();
            }
            if (!value()) return false;
            space();
            if (at(close)) return ++i_, true;
            if (!at(',')) return false;
            ++i_;
            space();
        }
    }
    bool string() {
        for (++i_; i_ < t_.size(); ++i_) {
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') return ++i_, true;
            if (c < 0x20 || c >= 0x80) return false;
            if (c != '\\') continue;
            if (++i_ == t_.size()) return false;
            if (t_[i_] == 'u') {
                for (int k = 0; k < 4; ++k) {
                    if (++i_ == t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
                }
            } else if (std::string_view("\"\\/bfnrt").find(t_[i_]) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    bool number() {
        if (at('-')) ++i_;
        if (!digit()) return false;
        if (at('0')) ++i_;
        else while (digit()) ++i_;
        if (at('.')) {
            ++i_;
            if (!digit()) return false;
            while (digit()) ++i_;
        }
        if (at('e') || at('E')) {
            ++i_;
            if (at('+') || at('-')) ++i_;
            if (!digit()) return false;
            while (digit()) ++i_;
        }
        return true;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

// Every text one or two edits away from texts around the rewrites: a byte
// dropped (one or two anywhere), or one byte replaced by one that matters to
// the grammar. The strict reader takes exactly the ones that are JSON.
TEST(StrictJson, TakesExactlyTheTextsThatAreJson) {
    const std::vector<std::string> seeds = {
        R"({"a":1,"1e400":2})",      R"({"a":[1e400],"1e400":0})", R"(["\ud800","1e400",{"b":-1e400}])",
        R"({"\udc00":"1e400"})",     R"([{"\ud800":[1e400]},1])",  R"({"k":"\ud800\udc00","9e999":9e999})",
    };
    const std::string bytes = "{}[],:\" \\u0-1eE+.9d8";
    std::vector<std::string> texts;
    for (const std::string& s : seeds) {
        for (std::size_t a = 0; a < s.size(); ++a) {
            texts.push_back(std::string(s).erase(a, 1));
            for (std::size_t b = a + 1; b < s.size(); ++b) texts.push_back(std::string(s).erase(b, 1).erase(a, 1));
            for (char c : bytes) texts.push_back(std::string(s).replace(a, 1, 1, c));
        }
    }
    int disagreements = 0;
    for (const std::string& t : texts) {
        const bool is_json = Grammar(t).text();
        if (json::parse_strict(t).has_value() != is_json && ++disagreements <= 10) {
            ADD_FAILURE() << (is_json ? "refused JSON: " : "read what is not JSON: ") << t;
        }
    }
    EXPECT_EQ(disagreements, 0) << "of " << texts.size() << " texts";
}

}  // namespace
