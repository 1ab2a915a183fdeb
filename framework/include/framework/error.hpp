#pragma once
// The framework's own small error: a text meant for a developer or, where a
// caller passes it on, for the page.
#include <string>

namespace framework {

struct Error {
    std::string message;
    // The operating system's (or desktop's) own description of the failure
    // alone, when it came from one: what a caller that words its own text
    // around it shows, without our developer-facing words.
    std::string system_text = {};
};

}  // namespace framework
