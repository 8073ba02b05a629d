// The daemon body: claims the loopback port, ensures the API token, opens the store, builds
// the long-lived components and starts their tasks in a fixed order, serves until told to
// stop, then stops the tasks in a fixed order. Called by the command line's `run` once the
// logger is started; owns the asynchronous runtime for its whole life.
#pragma once

#include "config/config.hpp"

#include <cstdint>

namespace tolvane::runtime {
class Runtime;
}

namespace tolvane::daemon {

// Runs the daemon in the foreground on 127.0.0.1:`port`; returns the exit status: 0 after a
// shutdown request or when a daemon of this program already holds the port, 1 on a start-up
// failure (port busy or unusable, token, store) or a server failure. Messages of start-up
// failures go to standard error (the one of an already running daemon to standard output).
// When blocking work outlasts the shutdown, the process ends inside `run` (`end_runtime`).
int run(const config::Paths& paths, std::uint16_t port);

// Ends the daemon's runtime (its tasks dropped, kill-on-drop children killed, blocking work
// given `blocking_limit`) and returns `status`. When blocking work outlasts that limit it runs
// on and may still reach any static of the program, so the log is flushed and the process
// ends at once with `status` instead, without destroying anything and without returning.
int end_runtime(runtime::Runtime& rt, int status);

}  // namespace tolvane::daemon
