#include "strict.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>

namespace gen_context {

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    std::cerr << "gen_context: " << where << ": " << what << "\n";
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot read the file");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses a JSON file, refusing a key given twice in one object (the parser
// would otherwise keep the last one silently and drop a manifest or a setting).
json load_json(const std::string& path) {
    std::string text = read_file(path);
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open_objects.emplace_back();
        if (event == json::parse_event_t::object_end) open_objects.pop_back();
        if (event == json::parse_event_t::key && !duplicate &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
            duplicate = parsed.get<std::string>();
        }
        return true;
    };
    json value;
    try {
        value = json::parse(text, check);
    } catch (const json::parse_error& e) {  // the library reports syntax errors only this way
        fail(path, std::string("not valid JSON: ") + e.what());
    }
    if (duplicate) fail(path, "the key \"" + *duplicate + "\" is given twice in one object");
    return value;
}

}  // namespace gen_context
