/*
 * Turns values into C++ source text: quoted strings, floating-point numbers, braced string lists,
 * nlohmann::json constructor expressions and braced JSON lists. cpp_json recurses through arrays
 * and objects and uses cpp_string and cpp_number for leaves.
 */
#include "literals.hpp"

#include <cstdio>

namespace gen_context {

// Escapes quote and backslash, and writes each byte below 0x20 or from 0x7f up as three octal
// digits, so the UTF-8 bytes 0xC3 0xA9 become \303\251. 0xff is 377, so buf's five bytes always
// fit.
std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Octal escapes end after three digits, so a following digit can't extend them.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Seventeen significant digits let the text read back as the same double. Text with no '.' or 'e'
// gets ".0", so 800 becomes "800.0" and stays a floating literal.
std::string cpp_number(double n) {
    std::ostringstream out;
    out.precision(17);
    out << n;
    std::string text = out.str();
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string cpp_strings(const std::vector<std::string>& list) {
    std::string out = "{";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + cpp_string(list[i]);
    return out + "}";
}

std::string cpp_json(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "nlohmann::json()";
    case json::value_t::boolean: return value.get<bool>() ? "nlohmann::json(true)" : "nlohmann::json(false)";
    // The u suffix and the std::int64_t wrapper keep the generated json's number kind the same as
    // the source value's.
    case json::value_t::number_unsigned: return "nlohmann::json(std::uint64_t{" + value.dump() + "u})";
    case json::value_t::number_integer: return "nlohmann::json(std::int64_t{" + value.dump() + "})";
    case json::value_t::number_float: return "nlohmann::json(" + cpp_number(value.get<double>()) + ")";
    case json::value_t::string: return "nlohmann::json(std::string(" + cpp_string(value.get<std::string>()) + "))";
    case json::value_t::array: {
        if (value.empty()) return "nlohmann::json::array()";
        std::string out = "nlohmann::json::array({";
        for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + cpp_json(value[i]);
        return out + "})";
    }
    case json::value_t::object: {
        if (value.empty()) return "nlohmann::json::object()";
        // Each member becomes a {key, value} pair inside object({...}).
        std::string out = "nlohmann::json::object({";
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            out += (first ? "{" : ", {") + cpp_string(key) + ", " + cpp_json(member) + "}";
            first = false;
        }
        return out + "})";
    }
    default: break;
    }
    fail("(internal)", "a JSON value of an unexpected kind");
}

// A braced list of JSON values, for a std::vector<nlohmann::json>.
std::string cpp_json_list(const json& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + cpp_json(items[i]);
    return out + "}";
}

}  // namespace gen_context
