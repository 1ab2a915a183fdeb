#pragma once
// A reader for the plain form of the records that this launcher writes: no
// escapes in strings, numbers as plain whole decimals, members of the
// records' own in the records' own order. It reads such a text without a DOM,
// at the speed of a scan; on anything else it says "not this form" (false)
// and the caller hands the whole text to the strict reader, which decides
// and gives the error. So for every text it accepts it must give what the
// strict reader gives: it never guesses, it declines.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvin_lib::json {

class OwnForm {
public:
    explicit OwnForm(std::string_view text) : b_(text) {}

    // The next token is `c` (after whitespace); taken.
    bool take(char c) {
        space();
        if (i_ >= b_.size() || b_[i_] != c) return false;
        ++i_;
        return true;
    }
    // The next token is `c`; left in place.
    bool next_is(char c) {
        space();
        return i_ < b_.size() && b_[i_] == c;
    }
    // A string without escapes or control characters, valid UTF-8; taken.
    bool text(std::string& out);
    bool text(std::string_view& out);
    // The member name `name` and its colon; taken only when it is that name.
    // `name` is plain ASCII with nothing to escape, as the records' names are.
    bool key(std::string_view name);
    // A whole number from 0 to 2^64 - 1: digits only, no leading zero, no
    // fraction or exponent after it.
    bool whole(std::uint64_t& out);
    // Exactly the bytes of the string literal `s` come next, with no
    // whitespace before them; taken. (Its length known here, the comparison
    // is a few word loads.)
    template <std::size_t N>
    bool literal(const char (&s)[N]) {
        constexpr std::size_t n = N - 1;
        if (b_.size() - i_ < n || std::memcmp(b_.data() + i_, s, n) != 0) return false;
        i_ += n;
        return true;
    }
    // Where the reader stands, to come back to when a reading is given up.
    std::size_t mark() const { return i_; }
    void back_to(std::size_t mark) { i_ = mark; }
    // How many bytes of the text are still to read.
    std::size_t left() const { return b_.size() - i_; }
    // Nothing but whitespace is left.
    bool at_end() {
        space();
        return i_ == b_.size();
    }

private:
    void space() {
        while (i_ < b_.size() && (b_[i_] == ' ' || b_[i_] == '\n' || b_[i_] == '\r' || b_[i_] == '\t')) ++i_;
    }
    std::string_view b_;
    std::size_t i_ = 0;
};

}  // namespace quorvin_lib::json
