// time_element against PCRE2 on the time pattern: the same first match
// (start, end, groups 1 and 2) or no match for both, on the whole text and on
// the text cut after its last "</time>". The input is first made valid UTF-8,
// as the reader makes the page.
#include <string>

#include "check.hpp"
#include "news/pattern.hpp"

namespace news = quorvin_lib::news;

namespace {

bool same(const std::optional<news::Match>& a, const std::optional<news::Match>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->begin() != b->begin() || a->end() != b->end()) return false;
    for (int g : {1, 2}) {
        if (a->took_part(g) != b->took_part(g)) return false;
        // Both views point into the same text: equal pointers, equal offsets.
        if (a->group(g).data() != b->group(g).data() || a->group(g).size() != b->group(g).size()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    // PCRE2 is quadratic on some of these texts; small ones find a difference
    // as well and many more of them run.
    if (size > 4096) return 0;
    static news::Pattern pcre{news::TIME_PATTERN};
    std::string storage;
    const std::string_view text = news::valid_utf8(fuzz_text(data, size), storage);
    const auto hand = news::time_element(text);
    FUZZ_CHECK(same(hand, pcre.find(text)));
    FUZZ_CHECK(same(hand, pcre.find(news::through_last(text, "</time>"))));
    return 0;
}
