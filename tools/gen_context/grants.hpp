#pragma once
// Grants: the windows' permission files resolved against the catalogue, and
// the permission data written for the authority.
#include "args.hpp"
#include "literals.hpp"

namespace gen_context {

void emit_grants(Emitter& body, const Args& args);

}  // namespace gen_context
