#pragma once
// The inputs named on the command line.
#include <string>
#include <vector>

namespace gen_context {

struct Args {
    std::string config, catalogue, icon, out, project_version;
    std::vector<std::string> capabilities, settings;
};

}  // namespace gen_context
