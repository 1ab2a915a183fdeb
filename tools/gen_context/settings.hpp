#pragma once
// Settings of the build, checked and substituted into the configuration's texts.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "strict.hpp"

namespace gen_context {

bool is_lower_host(std::string_view host);

bool is_https_origin(std::string_view text);

std::optional<std::string> check_minisign_key(std::string_view value);

struct Setting {
    std::string value;
    bool used = false;
};

std::map<std::string, Setting> read_settings(const std::vector<std::string>& assignments);

void substitute(json& value, std::map<std::string, Setting>& settings, const std::string& file);

}  // namespace gen_context
