#pragma once
// UTF-8 validity and lossy repair (every invalid byte sequence becomes U+FFFD).
#include <string>
#include <string_view>

namespace quorvin_lib::utf8 {

bool valid(std::string_view s);
// `s` unchanged when valid; otherwise each maximal invalid subpart replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace quorvin_lib::utf8
