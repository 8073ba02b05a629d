// The route table of the API: which route a method and path reach, which routes need the
// token or read a body, and the 404/405 fallbacks. Called by the server for every request.
#include "api/api.hpp"

namespace tolvane::api {

Match match_route(std::string_view method, std::string_view path) {
    struct Entry {
        std::string_view method;
        std::string_view path;
        Route route;
    };
    static constexpr Entry table[] = {
        {"POST", "/shutdown", Route::shutdown}, {"GET", "/ping", Route::ping},
        {"POST", "/silence", Route::silence},   {"POST", "/events", Route::events},
        {"GET", "/sessions", Route::sessions},  {"GET", "/search", Route::search},
        {"GET", "/timeline", Route::timeline},  {"GET", "/stream", Route::stream},
        {"GET", "/health", Route::health},
    };
    Match m;
    bool head = method == "HEAD";
    for (const auto& e : table) {
        if (e.path != path) continue;
        m.path_known = true;
        m.allow = e.method == "GET" ? "GET,HEAD" : "POST";
        if (e.method == method || (head && e.method == "GET")) m.route = e.route;
        return m;
    }
    constexpr std::string_view jobs = "/jobs/";
    if (path.size() > jobs.size() && path.substr(0, jobs.size()) == jobs &&
        path.find('/', jobs.size()) == std::string_view::npos) {
        m.path_known = true;
        m.allow = "POST";
        if (method != "POST") return m;
        // The route matches on the raw segment: the token check comes before the decoding,
        // whose failure the job handler answers with a plain 400.
        m.route = Route::job;
        auto name = decode_segment(path.substr(jobs.size()));
        if (!name) {
            m.bad_segment = true;
            return m;
        }
        m.name = std::move(*name);
    }
    return m;
}

bool is_guarded(Route route) {
    return route != Route::health;
}

bool reads_body(Route route, std::string_view name) {
    return route == Route::events || (route == Route::job && is_known_job(name));
}

Reply fallback_reply(const Match& match) {
    if (match.bad_segment) {
        Reply r;
        r.status = 400;
        r.body = "Invalid URL: cannot parse the path segment";
        r.content_type = "text/plain; charset=utf-8";
        return r;
    }
    if (match.path_known) {
        Reply r = error_reply(ApiError{405, "core.api.method_not_allowed"});
        r.allow = match.allow;
        return r;
    }
    return error_reply(ApiError{404, "core.api.unknown_route"});
}

}  // namespace tolvane::api
