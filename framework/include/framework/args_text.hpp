#pragma once
// The argument object of a page call, taken apart without building a DOM of
// its large members: a page may hand back a document of a few hundred
// megabytes, and its reader wants the text anyway. Every member is kept as the page
// wrote it; the small ones are parsed as well, for the plain accessors.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework {

// Members whose text is at least this long stay text only.
inline constexpr std::size_t large_member_bytes = 64 * 1024;

struct ArgsText {
    struct Member {
        std::string key;
        std::size_t begin = 0, end = 0;  // the value's text in `body`
    };
    std::string body;
    std::vector<Member> members;  // in body order; of repeated keys only the last

    const Member* find(std::string_view key) const;
    std::string_view text(const Member& m) const { return std::string_view(body).substr(m.begin, m.end - m.begin); }
};

struct ReadArgs {
    nlohmann::json small = nlohmann::json::object();  // the members shorter than `large`
    ArgsText text;
};

// The call body as one JSON object. It accepts exactly the texts that
// nlohmann::json::parse accepts as an object (a leading byte-order mark
// included), so a member kept as text is as valid as a parsed one, except
// that a NUL byte is never taken for the end of the text: a body with
// garbage after one is refused. The error says where the text went wrong.
std::expected<ReadArgs, std::string> read_args(std::string body, std::size_t large = large_member_bytes);

// True when `text` is one JSON value (whitespace around it allowed) that
// nlohmann::json::parse would accept, written in ASCII alone: such a text is
// page script as it stands, and nothing in it can end the expression early.
bool is_plain_json(std::string_view text);

}  // namespace framework
