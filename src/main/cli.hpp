// The command line: parses the arguments and runs one subcommand (run, status, stop, token,
// install, uninstall). Called by main; `probe` and `stop` are also used by the daemon body and
// the autostart installer.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>

namespace tolvane::cli {

// Runs the program; returns the exit status (0, 1, 2 or 3).
int main(int argc, char** argv);

// The /health answer of a daemon of this program on 127.0.0.1:port, or none (2 s limit).
std::optional<boost::json::object> probe(std::uint16_t port);

// Stops the daemon on the configured port; returns true when it failed.
bool stop();

}  // namespace tolvane::cli
