// The time pattern matched by hand, with PCRE2's answer:
//
//   (?s)<time[^>]*datetime="([^"]+)"[^>]*>(.*?)</time>
//
// Only ASCII is significant ('<', '>', '"' and the literals), and in UTF-8 no
// byte of a longer character is ASCII, so bytes can stand for characters.
//
// What a backtracking search does from a `<time` at s:
// - the first `[^>]*` runs to the first '>' after the `<time` (or the end);
//   call that stretch the tag. `datetime="` holds no '>', so every place where
//   it can follow lies wholly inside the tag, and they are tried from the
//   last one back;
// - once `datetime="` is placed at q, nothing else is left to choose: group 1
//   runs to the first '"' after it (and must not be empty; it may hold '>'),
//   the second `[^>]*>` ends at the first '>' after that quote, and group 2
//   ends at the first "</time>" after that '>'. Whether q succeeds therefore
//   depends on q alone, not on the `<time` it was reached from.
// So from s the match is the one of the last succeeding `datetime="` in the
// tag. A later `<time` inside the same tag sees a tail of the same tag and
// can only fail where the first one failed, so one `<time` per tag is enough.
#include "news/pattern.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace quorvin_lib::news {

namespace {

constexpr std::string_view OPEN = "<time";
constexpr std::string_view ATTR = "datetime=\"";
constexpr std::string_view CLOSE = "</time>";

// The first occurrence of `needle` at or after a position, for positions that
// never decrease: the last answer stands until the position passes it, so
// each stretch of the text is scanned once however often it is asked.
// `text.size()` stands for "none".
class NextFrom {
public:
    NextFrom(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}

    std::size_t operator()(std::size_t from) {
        if (!asked_ || found_ < from) {
            found_ = std::min(text_.find(needle_, from), text_.size());
            asked_ = true;
        }
        return found_;
    }

private:
    std::string_view text_;
    std::string_view needle_;
    std::size_t found_ = 0;
    bool asked_ = false;
};

}  // namespace

std::optional<Match> time_element(std::string_view text) {
    const std::size_t none = text.size();
    // `datetime="` places rise from tag to tag, so the positions asked of
    // these rise too.
    NextFrom quote(text, "\""), gt(text, ">"), close(text, CLOSE);
    for (std::size_t at = 0;;) {
        std::size_t open = text.find(OPEN, at);
        if (open == std::string_view::npos) return std::nullopt;
        std::size_t tag = open + OPEN.size();
        std::size_t tag_end = std::min(text.find('>', tag), none);
        std::string_view inside = text.substr(tag, tag_end - tag);

        // PCRE2's offsets (whole match, group 1, group 2) of the last `datetime="` that succeeds.
        std::array<std::size_t, 6> last{};
        bool found = false;
        for (std::size_t a = inside.find(ATTR); a != std::string_view::npos; a = inside.find(ATTR, a + 1)) {
            std::size_t value = tag + a + ATTR.size();
            std::size_t value_end = quote(value);
            if (value_end == none || value_end == value) continue;  // no closing quote, or an empty value
            std::size_t tag_close = gt(value_end + 1);
            if (tag_close == none) continue;
            std::size_t close_at = close(tag_close + 1);
            if (close_at == none) continue;
            last = {open, close_at + CLOSE.size(), value, value_end, tag_close + 1, close_at};
            found = true;
        }
        if (found) return Match(text, std::vector<std::size_t>(last.begin(), last.end()));
        if (tag_end == none) return std::nullopt;
        at = tag_end + 1;
    }
}

}  // namespace quorvin_lib::news
