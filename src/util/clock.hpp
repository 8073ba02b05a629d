// The wall clock as the store, the sources and the API keep time: UNIX seconds with their
// fraction.
#pragma once

#include <chrono>

namespace tolvane::util {

// Now in UNIX seconds with nanoseconds; 0 when the clock is set before 1970.
inline double unix_now() {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    if (ns < 0) return 0;
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace tolvane::util
