// The HTTP server of the API on the daemon's loopback listener: accepts connections and
// spreads them over the runtime's io_contexts, one coroutine per connection (keep-alive,
// pipelining, "Expect: 100-continue", chunked bodies, 1 MiB body limit, at most 64 KiB held
// unparsed, so a chunk line or trailer field past that is refused with 400), routes through the
// frame of api.hpp, and stops gracefully once the shutdown notification fires. The daemon
// body calls `serve`; Beast stays inside server.cpp.
#pragma once

#include "api/api.hpp"
#include "main/shutdown_limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::runtime {
class Runtime;
}

namespace tolvane::api {

struct ServeOptions {
    // Quiet time after which an event stream sends a keep-alive comment (tests shorten it).
    std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
    // At shutdown, the time requests in progress get to finish before their connections
    // are closed.
    std::chrono::milliseconds grace = daemon::request_grace;
    // Then the time closed connections get to notice and unwind.
    std::chrono::milliseconds close_margin = daemon::connection_margin;
};

// Serves the API on `listener` (bound and listening) until `state.shutdown_notify` fires;
// then stops accepting, ends the event streams (the shutdown flag is set), closes idle
// keep-alive connections and lets the requests in progress finish within `options.grace`.
// After it, every connection still open is closed, whatever its client does; `serve` returns
// once all are closed, and at most `options.close_margin` later (WARN "connections still busy at
// shutdown, given up" when a handler's blocking call still holds one, which ends on its own).
// Returns none after that stop, or the text of the error that ended the listener. Accept
// errors that concern one connection are logged and skipped.
boost::asio::awaitable<std::optional<std::string>> serve(boost::asio::ip::tcp::acceptor listener,
                                                         AppState state, runtime::Runtime& rt,
                                                         ServeOptions options = {});

// The path and query of a request target. The origin form "/path?query" is split at the
// first "?"; the absolute form "http://host:port/path?query" ("http" or "https", in any case)
// loses its scheme and authority first. An empty path is "/"; a fragment is dropped.
struct Target {
    std::string_view path;
    std::string_view query;
};
Target split_target(std::string_view target);

}  // namespace tolvane::api
