#pragma once
// How long a test lets a time-out that must fire take before it calls the
// time-out missed. The limits under test are a second or two; CI runs the
// suite on machines loaded many times over their cores, where a thread may
// wait tens of seconds for its turn, so the bound sits far above the limits
// and below the 120 s each case has in ctest. A server that holds an answer
// to provoke a time-out holds it long enough that a limit that never fired
// ends in another result, not in a late pass.
#include <chrono>

namespace test_support {

inline constexpr std::chrono::seconds kTimeOutMargin{60};

}  // namespace test_support
