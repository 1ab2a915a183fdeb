#pragma once
// The desktop's opener for addresses and folders.
#include <expected>
#include <string>

#include "framework/error.hpp"

namespace framework::sys {

// Opens `target` (an address, or an absolute folder or file path) with the
// desktop's default handler (GIO's, falling back to xdg-open). In a build
// with QUORVIN_TEST_OPENER (the dev and e2e presets; never a release), when
// the environment variable QUORVIN_OPENER names a program, that program is
// started instead with `target` as its one argument: the tests use it.
std::expected<void, Error> open_with_system(const std::string& target);

}  // namespace framework::sys
