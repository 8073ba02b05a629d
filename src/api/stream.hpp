// GET "/stream": the core events as server-sent events on one connection, with a keep-alive
// comment after each quiet period, until the shutdown flag is set, the event channel closes
// or the client goes away. Called by the server once the token was checked.
#pragma once

#include "api/api.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::api {

inline constexpr std::chrono::milliseconds default_keep_alive = std::chrono::seconds(15);

// One server-sent event: "event: <type>\ndata: <compact JSON>\n\n"; the name is the "type"
// text of the event's JSON form ("message" when it has none). Absent when the JSON cannot be
// made.
std::optional<std::string> event_text(const events::CoreEvent& event);

// Writes all of its bytes to the client; false when the write failed (the connection's own
// time limit included).
using StreamWrite = std::function<boost::asio::awaitable<bool>(std::string_view bytes)>;

// Completes once the client has closed its end of the connection (or the connection failed).
using ClientGone = std::function<boost::asio::awaitable<void>()>;

// The head of the stream's answer: chunked for HTTP/1.1, raw until close for HTTP/1.0, which
// therefore always says "connection: close"; `closes` says it in an HTTP/1.1 head too, for the
// head of a HEAD request after which the connection ends.
std::string stream_head(bool http10, bool closes);

// Subscribes to the events and the shutdown flag, writes the response head (`stream_head`)
// through `write`, then streams until the shutdown flag is set, the channel closes or `gone`
// completes. A receiver that fell behind logs WARN "stream subscriber lagging: N events
// missed" and goes on. An HTTP/1.1 stream ends with the last chunk, except after a failed or
// cancelled write or once the client has gone: then nothing more is written. Never throws for
// I/O failures; the caller closes the connection afterwards. A HEAD request is no stream: the
// caller answers it with `stream_head` alone.
boost::asio::awaitable<void> serve_stream(const StreamWrite& write, const ClientGone& gone,
                                          const AppState& state,
                                          std::chrono::milliseconds keep_alive, bool http10);

}  // namespace tolvane::api
