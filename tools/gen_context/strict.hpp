/*
 * Node pairs a borrowed JSON value with its file and a path, so each accessor can check the
 * value's kind and stop the build naming exactly where it failed. Callers step down with at() and
 * then read with string, boolean, number, strings or object. The value is held by reference, so
 * the json it views must outlive the Node.
 */
#pragma once
// Strict reading of the JSON inputs: one place in one file, with a path for
// messages; any fault stops the build with that place.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace gen_context {

using json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& where, const std::string& what);

std::string read_file(const std::string& path);

json load_json(const std::string& path);

struct Node {
    const json& value;
    std::string file;
    std::string path;  // "windows[0].width"

    // An empty path means the top value, reported as "(top)".
    [[noreturn]] void fail_here(const std::string& what) const { fail(file + ": " + (path.empty() ? "(top)" : path), what); }

    // The library's at() throws on a missing key or index instead of failing with a place, so
    // check has() or the size first.
    Node at(const std::string& key) const {
        return {value.at(key), file, path.empty() ? key : path + "." + key};
    }
    // An index adds "[i]" with no dot, e.g. "windows" and 0 give "windows[0]".
    Node at(std::size_t index) const { return {value.at(index), file, path + "[" + std::to_string(index) + "]"}; }

    bool has(const std::string& key) const { return value.contains(key); }

    const json& object(std::initializer_list<std::string_view> allowed, std::initializer_list<std::string_view> required = {}) const {
        if (!value.is_object()) fail_here("expected an object");
        // Unknown keys are reported before missing ones, so a misspelt required key shows up as
        // unknown.
        for (const auto& [key, _] : value.items()) {
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) fail_here("unknown key \"" + key + "\"");
        }
        for (auto key : required) {
            if (!value.contains(std::string(key))) fail_here("the key \"" + std::string(key) + "\" is missing");
        }
        return value;
    }
    std::string string() const {
        if (!value.is_string()) fail_here("expected a text");
        return value.get<std::string>();
    }
    bool boolean() const {
        if (!value.is_boolean()) fail_here("expected true or false");
        return value.get<bool>();
    }
    double number() const {
        if (!value.is_number()) fail_here("expected a number");
        double n = value.get<double>();
        if (!std::isfinite(n)) fail_here("expected a finite number");
        return n;
    }
    std::vector<std::string> strings() const {
        if (!value.is_array()) fail_here("expected a list of texts");
        std::vector<std::string> out;
        // Each item gets its own indexed path, so a bad item is named as "list[2]".
        for (std::size_t i = 0; i < value.size(); ++i) out.push_back(at(i).string());
        return out;
    }
};

}  // namespace gen_context
