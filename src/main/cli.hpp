// The command line: parses the arguments and runs one subcommand (run, status, stop, token,
// install, uninstall). Called by main; `probe` and `stop` are also used by the daemon body and
// the autostart installer. Every message is translated at the moment it is printed.
#pragma once

#include "i18n/i18n.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::cli {

inline constexpr std::string_view version = "0.1.0";

// Runs the program; returns the exit status: 0 success, 1 failure, 2 usage error,
// 3 `status` found no daemon. Ignores SIGPIPE for the whole process.
int main(int argc, char** argv);

// The /health answer of a daemon of this program on 127.0.0.1:port (its "service" is
// "tolvane-core"), or none: no connection, 2 s passed, status >= 400, not a JSON object.
std::optional<boost::json::object> probe(std::uint16_t port);

// Stops the daemon on the configured port (POST /shutdown with the token, else SIGKILL to the
// process named in /health when its name contains "tolvane-core"), printing its messages;
// returns true when it failed. Success means /health went silent within 50 probes 100 ms
// apart, and then the process it named exited within the daemon's worst-case shutdown time
// (shutdown_limits.hpp) and a margin.
bool stop();

// `i18n::t` with freshly detected paths and one named argument.
std::string msg(std::string_view key, const i18n::Arg& arg);

// An RFC 3339 time ("2026-01-31T12:34:56.789+01:00", "...Z") as UNIX seconds; absent when
// the text is not valid.
std::optional<std::time_t> parse_rfc3339(std::string_view text);

// The "since" of `status`: the answer's "started" in local time as "%H:%M", else "?".
std::string since(const boost::json::object& health);

}  // namespace tolvane::cli
