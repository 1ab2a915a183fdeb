// Build-time generator of the application context: reads the configuration,
// the permission catalogue, the windows' permission files and the application
// icon, checks them, resolves the grants, and writes one C++ source defining
// `framework::Context quorvin_lib::run_context::inner(framework::assets::Table)`.
// Nothing of these inputs is read by the launcher at run time.
//
//   gen_context --config launcher.json --catalogue catalogue.json
//               --capability main.json [--capability …] --icon icon.ico
//               --project-version 0.3.1 [--set NAME=VALUE …] --out context.cpp
//
// Any fault in the inputs stops the build with the file, the place in it and
// what is wrong; nothing is written then.
#include <vector>

#include "args.hpp"
#include "config.hpp"
#include "grants.hpp"
#include "icon.hpp"
#include "literals.hpp"
#include "source.hpp"
#include "strict.hpp"

namespace gen_context {
namespace {

Args parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc) fail("arguments", flag + " needs a value");
        std::string value = argv[++i];
        if (flag == "--config") args.config = value;
        else if (flag == "--catalogue") args.catalogue = value;
        else if (flag == "--capability") args.capabilities.push_back(value);
        else if (flag == "--icon") args.icon = value;
        else if (flag == "--out") args.out = value;
        else if (flag == "--project-version") args.project_version = value;
        else if (flag == "--set") args.settings.push_back(value);
        else fail("arguments", "unknown option " + flag);
    }
    if (args.config.empty() || args.catalogue.empty() || args.capabilities.empty() || args.icon.empty() ||
        args.out.empty() || args.project_version.empty())
        fail("arguments", "needs --config, --catalogue, --capability, --icon, --project-version and --out");
    return args;
}

}  // namespace
}  // namespace gen_context

int main(int argc, char** argv) {
    using namespace gen_context;
    Args args = parse_args(argc, argv);
    Emitter body;
    emit_configuration(body, args);
    emit_grants(body, args);
    auto icon = icon_rgba16(args.icon);
    write_source(args, body, icon);
    return 0;
}
