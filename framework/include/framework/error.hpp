#pragma once
// The framework's own small error: a text meant for a developer or, where a
// caller passes it on, for the page.
#include <string>

namespace framework {

struct Error {
    std::string message;
};

}  // namespace framework
