#pragma once
// The web pages compiled into the executable: the asset table generated at
// build time from the page build (every file one Brotli stream, the script
// hashes, the per-page inline-script lists).
#include "framework/assets.hpp"

namespace quorvin_lib {

framework::assets::Table embedded_assets();

}  // namespace quorvin_lib
