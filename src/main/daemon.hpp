// The daemon body: claims the loopback port, ensures the API token, opens the store, builds
// the long-lived components and starts their tasks in a fixed order, serves until told to
// stop, then stops the tasks in a fixed order. Called by the command line's `run` once the
// logger is started; owns the asynchronous runtime for its whole life.
#pragma once

#include "config/config.hpp"

#include <cstdint>

namespace tolvane::daemon {

// Runs the daemon in the foreground on 127.0.0.1:`port`; returns the exit status: 0 after a
// shutdown request or when a daemon of this program already holds the port, 1 on a start-up
// failure (port busy or unusable, token, store) or a server failure. Messages of start-up
// failures go to standard error (the one of an already running daemon to standard output).
int run(const config::Paths& paths, std::uint16_t port);

}  // namespace tolvane::daemon
