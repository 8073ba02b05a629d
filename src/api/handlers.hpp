// The route handlers of the API behind the frame: each takes the request's copy of the state
// and gives a Reply (errors as replies carrying their key). Store calls go to the runtime's
// blocking pool. Called by the server once the route matched, the token was checked and the
// body (for the routes that read one) was read.
#pragma once

#include "api/api.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace tolvane::api {

// Runs the handler of `match.route` (present) with the raw query string and the body read
// (empty for the routes that read none). GET "/stream" gives a reply marked `event_stream`,
// which the server serves itself (api/stream.hpp). Never throws: unexpected failures become
// 500 "core.api.internal".
boost::asio::awaitable<Reply> dispatch(const AppState& state, const Match& match,
                                       std::string_view query, std::string body);

// The JSON bodies of "/health" and "/ping" (no store, no token file).
std::string health_body(const AppState& state);
std::string ping_body(const AppState& state);

// The session list's order: waiting, working, done, idle, then everything else; within a rank
// the latest `updated` first; a stable sort.
void sort_sessions(std::vector<db::SessionRow>& rows);

// One row of GET "/sessions" as JSON (keys in byte order, non-finite reals as null).
boost::json::value session_json(const db::SessionRow& row);
// One hit of GET "/search" as JSON.
boost::json::value hit_json(const db::Hit& hit);

}  // namespace tolvane::api
