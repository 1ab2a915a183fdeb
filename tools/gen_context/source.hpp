#pragma once
// The generated source: its frame around the statements, written whole
// beside its place and renamed over it.
#include <vector>

#include "args.hpp"
#include "literals.hpp"

namespace gen_context {

void write_source(const Args& args, const Emitter& body, const std::vector<unsigned char>& icon);

}  // namespace gen_context
