#pragma once
// The application context, generated at build time from config/ (the
// configuration, the permission catalogue, the windows' permission files) and
// the application icon. Nothing of it is read at run time.
#include "framework/assets.hpp"
#include "framework/config.hpp"

namespace quorvin_lib::run_context {

// Builds the context around the embedded asset table. Start-up calls it once,
// on its own thread with an 8 MiB stack. It reads nothing from the
// environment, the disk or the network and cannot fail on its own inputs.
framework::Context inner(framework::assets::Table assets);

}  // namespace quorvin_lib::run_context
