#pragma once
// The configuration: checked, and written as a framework::Config.
#include "args.hpp"
#include "literals.hpp"

namespace gen_context {

void emit_configuration(Emitter& body, const Args& args);

}  // namespace gen_context
