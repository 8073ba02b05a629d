// The daemon's time limits at shutdown, and the longest a whole shutdown may take once a
// shutdown request has been accepted. The daemon body and its HTTP server apply them; `stop`
// waits for the daemon's process at least that long. Kept here alone, so that the daemon and
// the command line that waits for it cannot disagree.
#pragma once

#include <chrono>

namespace tolvane::daemon {

// Requests in progress get this long to finish before their connections are closed.
inline constexpr std::chrono::milliseconds request_grace = std::chrono::seconds(2);
// Then closed connections get this long to unwind (one held by a blocking call is given up).
inline constexpr std::chrono::milliseconds connection_margin = std::chrono::seconds(1);
// The announcer gets this long to stop.
inline constexpr std::chrono::milliseconds announcer_limit = std::chrono::seconds(1);
// Work still running on the blocking threads gets this long before it is abandoned.
inline constexpr std::chrono::milliseconds blocking_limit = std::chrono::seconds(3);

// The sum of the waits above: from an accepted shutdown request to the end of the process,
// apart from the short steps between the waits.
inline constexpr std::chrono::milliseconds shutdown_worst_case =
    request_grace + connection_margin + announcer_limit + blocking_limit;

}  // namespace tolvane::daemon
