// The HTTP server of the API on the daemon's loopback listener: accepts connections and
// spreads them over the runtime's io_contexts, one coroutine per connection (keep-alive,
// pipelining, "Expect: 100-continue", chunked bodies, 1 MiB body limit, at most 64 KiB held
// unparsed, so a chunk line or trailer field past that is refused with 400, time limits on
// what a peer must send or read, a cap on connections), routes through the frame of api.hpp,
// and stops gracefully once the shutdown notification fires. The daemon body calls `serve`;
// Beast stays inside server.cpp.
#pragma once

#include "api/api.hpp"
#include "main/shutdown_limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::runtime {
class Runtime;
}

namespace tolvane::api {

// How long a peer may keep a connection without moving it on, in figures of the kind mature
// servers use: long enough for any client that works, short enough that connections left
// behind (a leaking client, a head or body never finished, an answer never read) do not pile
// up until no descriptor is left for the token holder.
inline constexpr std::chrono::milliseconds default_head_limit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds default_body_stall = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds default_write_stall = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds default_discard_limit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds default_accept_log_interval = std::chrono::seconds(10);
inline constexpr std::size_t default_reserve = 8;

struct ServeOptions {
    // Quiet time after which an event stream sends a keep-alive comment (tests shorten it).
    std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
    // At shutdown, the time requests in progress get to finish before their connections
    // are closed.
    std::chrono::milliseconds grace = daemon::request_grace;
    // Then the time closed connections get to notice and unwind.
    std::chrono::milliseconds close_margin = daemon::connection_margin;
    // A whole request head must have come within this, counted from the connection's open or
    // the end of its previous answer (so an idle keep-alive connection ends after it too).
    std::chrono::milliseconds head_limit = default_head_limit;
    // A body that stops coming for this long ends its connection.
    std::chrono::milliseconds body_stall = default_body_stall;
    // A write (an answer, a refusal, a stream's chunk) whose peer takes nothing of what was
    // written for this long ends its connection, however long a single write call waits.
    std::chrono::milliseconds write_stall = default_write_stall;
    // A body that no handler will read (a refused request's, or one sent to a route that takes
    // none) is read and dropped for at most this long in all; then the connection ends.
    std::chrono::milliseconds discard_limit = default_discard_limit;
    // The most connections served at once; 0: what the descriptor limit leaves room for
    // (`connection_cap`).
    std::size_t max_connections = 0;
    // Places beyond the cap for when none can be made in it: each serves one request that is
    // not a stream, so that the command line and the token holder's hooks still get through
    // while streams and requests being served fill the cap.
    std::size_t reserve = default_reserve;
    // Failures to accept are logged at most once per this period, with their number.
    std::chrono::milliseconds accept_log_interval = default_accept_log_interval;
};

// The connections a process whose descriptor limit is `descriptor_limit` can serve at once
// and still open its store, watchers, children's pipes and logs: the limit less a reserve,
// half of it when the limit is small, and never more than 1024.
std::size_t connection_cap(std::uint64_t descriptor_limit);

// Serves the API on `listener` (bound and listening) until `state.shutdown_notify` fires.
// A request that comes without a valid token (a refusal, "/health", a path outside the table)
// gets one answer, "connection: close", and nothing after it is read.
// At the connection cap, a new connection closes the one that has waited longest while doing
// nothing for a request that passed the token check: waiting for a whole head (an idle
// keep-alive connection or a partial head), sending a body that no handler will read (a
// refused request's, or one sent to a route that takes none), being written the answer to a
// request without a valid token, or lingering after it.
// With none such, it takes one of `options.reserve` places beyond the cap, made the same way,
// which serves one request that is not a stream (a stream there is answered 503); with none of
// those either, the new connection is closed. A stream, a request that passed the token check,
// or an answer to it being written is never closed to make room. A stream ends as soon as its
// client closes the connection. Failures to accept (out of descriptors) are counted in a line
// at most once per `options.accept_log_interval`, and accepting goes on.
// Once the notification fires, it stops accepting, ends the event streams (the shutdown flag is
// set), closes idle keep-alive connections and lets the requests in progress finish within
// `options.grace`. After it, every connection still open is closed, whatever its client does;
// `serve` returns once all are closed, and at most `options.close_margin` later (WARN
// "connections still busy at shutdown, given up" when a handler's blocking call still holds
// one, which ends on its own). Returns none after that stop, or the text of the error that
// ended the listener.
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
