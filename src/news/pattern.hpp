#pragma once
// The news reader's regular expressions: fixed patterns matched with PCRE2 on
// valid UTF-8 text, with Unicode classes (`\s`, `\d`) and PCRE2's leftmost,
// ordered backtracking; the time element's pattern by hand, with PCRE2's answers.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin_lib::news {

class Match {
public:
    Match(std::string_view subject, std::vector<std::size_t> offsets)
        : subject_(subject), offsets_(std::move(offsets)) {}

    // Whether capture group `group` took part in the match.
    bool took_part(int group) const;
    // The text of capture group `group`; "" when it took no part.
    std::string_view group(int group) const;
    // Offsets of the whole match: where it starts, and just past its end.
    std::size_t begin() const { return offsets_[0]; }
    std::size_t end() const { return offsets_[1]; }

private:
    std::string_view subject_;
    std::vector<std::size_t> offsets_;  // start/end pairs, PCRE2's ovector
};

class Pattern {
public:
    // `source` is one of the reader's own literal patterns: one that does not
    // compile is a bug in this program, never a matter of the page.
    explicit Pattern(std::string_view source, bool jit = true);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The leftmost match in `subject` that starts at `from` or later.
    // `subject` must be valid UTF-8 (callers repair it first).
    std::optional<Match> find(std::string_view subject, std::size_t from = 0);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `text` itself when it is valid UTF-8, else a repaired copy (each invalid
// sequence U+FFFD) kept in `storage`.
std::string_view valid_utf8(std::string_view text, std::string& storage);

// `text` up to and including the last occurrence of `closing` ("" without
// one). A pattern whose every match ends in `closing` matches there exactly as
// in the whole text, but an opening that is never closed then fails at the
// last closing instead of scanning the rest of the page for every attempt.
std::string_view through_last(std::string_view text, std::string_view closing);

// The item's time element, as the reader defines it.
inline constexpr std::string_view TIME_PATTERN = R"re((?s)<time[^>]*datetime="([^"]+)"[^>]*>(.*?)</time>)re";

// The first match of TIME_PATTERN in `text`: the same start, end and groups 1
// and 2 as PCRE2 gives, or none when PCRE2 finds none, in time linear in the
// text. PCRE2 itself backtracks from every `<time` over every later
// `datetime="` up to the tag's '>', so a block of openings that never close
// costs it the square of its size.
std::optional<Match> time_element(std::string_view text);

}  // namespace quorvin_lib::news
