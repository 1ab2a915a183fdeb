#pragma once
// For readers made of a short path and the strict reader it stands in for:
// texts a few bytes away from a good one, and the check that the two decide
// a text alike.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace test_support {

// `text` with `edits` bytes dropped, doubled or replaced by one of `bytes`.
inline std::string edited(std::string text, std::mt19937_64& rng, std::string_view bytes, int edits = 1) {
    for (; edits > 0 && !text.empty(); --edits) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
            case 0: text.erase(at, 1); break;
            case 1: text.insert(at, 1, text[at]); break;
            default: text[at] = bytes[rng() % bytes.size()]; break;
        }
    }
    return text;
}

// What `own` (an optional record) accepts, `strict` (an expected record)
// accepts with the same record; and `both`, the reader made of the two,
// gives what `strict` gives, its message included.
template <class Own, class Strict, class Both>
void expect_readers_agree(std::string_view text, Own own, Strict strict, Both both) {
    SCOPED_TRACE(testing::Message() << "input: " << text);
    const auto decided = strict(text);
    if (auto short_read = own(text)) {
        ASSERT_TRUE(decided.has_value()) << "the short reader accepted what the strict reader refuses";
        EXPECT_EQ(*short_read, *decided);
    }
    const auto got = both(text);
    ASSERT_EQ(got.has_value(), decided.has_value());
    if (got) EXPECT_EQ(*got, *decided);
    else EXPECT_EQ(got.error().message, decided.error().message);
}

}  // namespace test_support
