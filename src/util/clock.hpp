// The two clocks of the daemon: the wall clock, as the store, the sources and the API keep
// time (UNIX seconds with their fraction), and a steady clock for intervals held only in
// memory, which must not stretch or shrink when someone sets the wall clock.
#pragma once

#include <chrono>
#include <functional>

namespace tolvane::util {

// Now in UNIX seconds with nanoseconds; 0 when the clock is set before 1970.
inline double unix_now() {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    if (ns < 0) return 0;
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Seconds from an arbitrary origin on a clock that is never set back. Only differences of two
// readings mean anything, and never against a stored time.
inline double steady_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The clocks a long-lived task reads, so that tests can set the wall clock back while the
// steady clock moves on. Times that are stored or compared with stored ones come from `wall`;
// intervals held only in memory from `steady`.
struct Clocks {
    std::function<double()> wall = unix_now;
    std::function<double()> steady = steady_now;
};

}  // namespace tolvane::util
