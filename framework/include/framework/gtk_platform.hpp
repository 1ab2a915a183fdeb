#pragma once
// The GTK 3 + WebKitGTK backend, for code that builds on it explicitly
// (Builder::build(Context) uses it on its own). No GTK header here.
#include <memory>

#include "framework/platform.hpp"

namespace framework {

std::unique_ptr<Platform> make_gtk_platform();

}  // namespace framework
