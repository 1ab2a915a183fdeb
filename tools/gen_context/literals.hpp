#pragma once
// C++ literals of texts, numbers and JSON values, and the lines of the
// generated function.
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "strict.hpp"

namespace gen_context {

std::string cpp_string(std::string_view text);

std::string cpp_number(double n);

std::string cpp_strings(const std::vector<std::string>& list);

std::string cpp_json(const json& value);

std::string cpp_json_list(const json& items);

struct Emitter {
    std::ostringstream out;
    void line(const std::string& text) { out << (text.empty() ? "" : "    ") << text << "\n"; }
};

}  // namespace gen_context
