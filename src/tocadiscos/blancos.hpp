#pragma once
// White space in the Unicode sense, as the game's files may carry it.
#include <string_view>

namespace quorvin_lib::tocadiscos {

// `texto` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view recortar(std::string_view texto);

}  // namespace quorvin_lib::tocadiscos
