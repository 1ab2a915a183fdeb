#pragma once
// The default window icon: the first 16-by-16 image of the icon file.
#include <sstream>
#include <string>
#include <vector>

namespace gen_context {

std::vector<unsigned char> icon_rgba16(const std::string& path);

void emit_icon_array(std::ostringstream& out, const std::vector<unsigned char>& rgba);

}  // namespace gen_context
