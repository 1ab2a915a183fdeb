#pragma once
// The permission catalogue: every manifest's commands, permissions and default set.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "strict.hpp"

namespace gen_context {

struct Permission {
    std::vector<std::string> allow, deny;
    std::optional<json> scope_allow, scope_deny;
};

struct Manifest {
    std::string group;  // "window" for "core:window", the plugin's name otherwise
    std::vector<std::string> default_set;
    std::map<std::string, Permission> permissions;
};

using Catalogue = std::map<std::string, Manifest>;

Catalogue read_catalogue(const Node& root);

}  // namespace gen_context
