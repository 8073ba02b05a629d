// The two clocks of the daemon: the wall clock, as the store, the sources and the API keep
// time (UNIX seconds with their fraction), and a steady clock for intervals held only in
// memory, which must not stretch or shrink when someone sets the wall clock, nor stop while the
// computer sleeps.
#pragma once

#include <time.h>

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

// Seconds from an arbitrary origin (about the system's start) on a clock that is never set
// back and goes on while the computer sleeps: an hour asleep is an hour gone, as on the wall.
// Only differences of two readings mean anything, and never against a stored time.
// std::chrono::steady_clock will not do: on Linux it is CLOCK_MONOTONIC, which stops while the
// system is suspended, so that a window of an hour held over a night would still be open in
// the morning.
inline double steady_now() {
    timespec ts{};
#if defined(__APPLE__)
    // CLOCK_MONOTONIC of macOS goes on while the computer sleeps (CLOCK_UPTIME_RAW does not).
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
#elif defined(__linux__)
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
#else
#error "no clock that counts the time asleep is known on this system"
#endif
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The clocks a long-lived task reads, so that tests can set the wall clock back while the
// steady clock moves on. Times that are stored or compared with stored ones come from `wall`;
// intervals held only in memory from `steady`.
struct Clocks {
    std::function<double()> wall = unix_now;
    std::function<double()> steady = steady_now;
};

}  // namespace tolvane::util
