// The HTTP API's shared application state and the route table. The daemon body builds one
// AppState and hands it to `serve` (api/server.hpp); every request gets its own copy (copies
// share every handle). The handlers live in handlers.cpp, hook.cpp and stream.cpp; no HTTP
// library appears in this header.
#pragma once

#include "api/errors.hpp"
#include "api/params.hpp"
#include "api/token.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "events/core_event.hpp"
#include "jobs/runner.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/notify.hpp"
#include "runtime/queue.hpp"
#include "runtime/watched.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::api {

using EventSender = runtime::Broadcast<events::CoreEvent>::Sender;
using JobSender = runtime::Queue<JobRequest>::Sender;

// Everything the handlers need; fields in the order the daemon body fills them.
struct AppState {
    std::shared_ptr<db::Db> db;                      // sessions, search, timeline, hook events
    EventSender events;                              // hook events publish, streams subscribe
    std::shared_ptr<TokenCheck> token_check;         // the guarded routes
    std::shared_ptr<jobs::SpeechControl> speech;     // ping, health, silence
    std::shared_ptr<const std::string> started;      // start time, RFC 3339 local (health)
    runtime::Notify shutdown_notify;                 // fired by POST "/shutdown"; `serve` awaits it
    runtime::Watched<bool> shutdown;                 // set by POST "/shutdown"; ends every stream
    config::Paths paths;                             // error language, hook events
    std::optional<std::filesystem::path> admin_dir;  // the desktop application's own sessions
    JobSender jobs;                                  // POST "/jobs/{name}" (capacity 32)
};

// `t` as RFC 3339 text in local time: seconds with no fraction or with 3, 6 or 9 digits
// (the shortest exact form), and the offset as a sign, hours, ":" and minutes.
std::string rfc3339_local(std::chrono::system_clock::time_point t);

// Publishes a core event; a publication without receivers is dropped silently.
void publish(const AppState& state, events::CoreEvent event);

// The routes, in the order of the route table.
enum class Route {
    shutdown,
    ping,
    silence,
    events,
    sessions,
    search,
    timeline,
    stream,
    job,
    health
};

// What the router makes of a method and a path.
struct Match {
    std::optional<Route> route;  // absent: 404 (unknown path) or 405 (known path, other method)
    bool path_known = false;     // with no route: 405 when true, 404 when false
    std::string_view allow;      // the path's methods ("GET,HEAD" or "POST") when known
    std::string name;            // the decoded "{name}" of "/jobs/{name}"
    bool bad_segment = false;    // "{name}" could not be decoded (plain 400 after the token)
};

// Matches the method and path (without query) against the route table; a GET route also
// answers HEAD.
Match match_route(std::string_view method, std::string_view path);

// Every route but GET "/health" needs the bearer token.
bool is_guarded(Route route);

// Whether the route reads the request body (POST "/events", POST "/jobs/{name}" with a known
// name); other bodies are drained or the connection closed by the server.
bool reads_body(Route route, std::string_view name);

// The reply of the 404 and 405 fallbacks (with their error keys and, for 405, Allow).
Reply fallback_reply(const Match& match);

}  // namespace tolvane::api
