// The route table and the handlers of the API: health, ping, silence, shutdown,
// sessions, search, timeline, jobs, and the hand-off of POST "/events" to the
// hook handler. Store work runs on the runtime's blocking pool; sorting,
// cutting and JSON writing on the request's task.
#include "api/handlers.hpp"

#include "api/hook.hpp"
#include "runtime/runtime.hpp"
#include "sources/claude.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace tolvane::api {

namespace bj = boost::json;
using boost::asio::awaitable;

namespace {

// Gives each session state its place in the list order: waiting 0, working 1, done 2, idle 3, and
// 4 for any other text, so unknown states sort after all known ones.
int state_rank(std::string_view state) {
    if (state == "waiting") return 0;
    if (state == "working") return 1;
    if (state == "done") return 2;
    if (state == "idle") return 3;
    return 4;
}

// Runs `fn` on the blocking pool; its exception (a store failure, or the task's
// end) becomes the 500 answer.
template <class Fn>
awaitable<Result<std::invoke_result_t<Fn>>> on_pool(Fn fn) {
    using R = std::invoke_result_t<Fn>;
    // An exception that is not a std::exception is only recorded in its handler and answered after
    // the try, as a 500 with a fixed text instead of the error's own.
    std::exception_ptr failure;
    std::optional<R> value;
    try {
        // `value` is filled only when the await returns normally; both catch paths leave through a
        // co_return, so the final dereference always finds a value.
        value.emplace(co_await runtime::blocking(std::move(fn)));
    } catch (const std::exception& e) {
        co_return Result<R>(internal(e));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return Result<R>(internal("blocking task failed"));
    co_return Result<R>(std::move(*value));
}

// Needs no store access, so it answers on the request's task without the pool.
Reply health(const AppState& state) {
    return json_reply(health_body(state));
}
Reply ping(const AppState& state) {
    return json_reply(ping_body(state));
}

Reply silence(const AppState& state) {
    state.speech->add_silence();
    return empty_reply(204);
}

// Copies the two handles out of the const state so their set and notify can be called.
Reply shutdown(const AppState& state) {
    // The flag first, so that every stream (also one opened from now on) ends;
    // then the notification that the daemon body awaits.
    auto flag = state.shutdown;
    flag.set(true);
    auto notify = state.shutdown_notify;
    notify.notify();
    return empty_reply(200);
}

// The rows come from the pool, but sorting and JSON writing run here; a store failure is already
// the 500 ApiError that on_pool made.
awaitable<Reply> sessions(const AppState& state) {
    auto db = state.db;
    auto call = [db] { return db->sessions(); };
    auto rows = co_await on_pool(std::move(call));
    if (!rows.ok()) co_return error_reply(rows.error());
    sort_sessions(rows.value());
    bj::array out;
    out.reserve(rows.value().size());
    for (const auto& row : rows.value())
        out.push_back(session_json(row));
    co_return json_reply(json::write(out));
}

// `limit` defaults to 20 and is clamped to 1..100, so "limit=0" searches for 1 hit and "limit=500"
// for 100; "limit=abc" answers 400 before the store is touched, and a missing "q" searches with
// empty text.
awaitable<Reply> search(const AppState& state, const QueryMap& query) {
    auto limit = num_param(query, "limit");
    if (!limit.ok()) co_return error_reply(limit.error());
    auto n = bounded(limit.value().value_or(20), 1, 100);
    auto it = query.find("q");
    std::string text = it == query.end() ? std::string{} : it->second;
    auto db = state.db;
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto call = [db, text = std::move(text), n] {
        return db->search(text, static_cast<std::int64_t>(n));
    };
    auto hits = co_await on_pool(std::move(call));
    if (!hits.ok()) co_return error_reply(hits.error());
    bj::array out;
    out.reserve(hits.value().size());
    for (const auto& hit : hits.value())
        out.push_back(hit_json(hit));
    co_return json_reply(json::write(out));
}

awaitable<Reply> timeline(const AppState& state, const QueryMap& query) {
    // Parameters in the order since, limit, body_max, kinds: the first refused
    // one answers.
    double now = util::unix_now();
    // A clock before the epoch is read as 0, so the default "since" is never below -86400.
    auto since = since_param(query, now < 0 ? 0.0 : now);
    if (!since.ok()) co_return error_reply(since.error());
    auto limit = num_param(query, "limit");
    if (!limit.ok()) co_return error_reply(limit.error());
    auto body_max = num_param(query, "body_max");
    if (!body_max.ok()) co_return error_reply(body_max.error());
    auto it = query.find("kinds");
    std::string kinds = it == query.end() ? std::string{} : it->second;

    // `limit` defaults to 100 and is clamped to 1..500.
    auto n = bounded(limit.value().value_or(100), 1, 500);
    auto db = state.db;
    // Everything the pool task needs is captured by value: the kinds text, the clamped count and
    // the already parsed "since".
    auto call = [db, kinds = std::move(kinds), n, s = since.value()] {
        return db->timeline(split_kinds(kinds), static_cast<std::int64_t>(n), s);
    };
    auto items = co_await on_pool(std::move(call));
    if (!items.ok()) co_return error_reply(items.error());

    // `body_max` defaults to 300; an explicit 0 leaves every body whole, since cut_body returns at
    // once on 0.
    auto max = body_max.value().value_or(300);
    for (auto& item : items.value())
        cut_body(item.body, max);
    // The timeline's JSON conversion may throw, and that failure answers as a 500 like a store
    // failure.
    try {
        co_return json_reply(json::write(db::to_json(items.value())));
    } catch (const std::exception& e) {
        co_return error_reply(internal(e));
    }
}

// Checks in order: an unknown name is 404, refused arguments 400, and any send result other than
// `sent` 503; 202 only says the request was queued, not that the job ran.
Reply job(const AppState& state, const std::string& name, std::string_view body) {
    if (!is_known_job(name)) return error_reply(ApiError{404, "core.api.unknown_job"});
    auto args = job_args_from_body(body);
    if (!validate_job_args(name, args)) return error_reply(ApiError{400, "core.api.args_refused"});
    auto sent = state.jobs.try_send(JobRequest{name, std::move(args)});
    if (sent != runtime::SendResult::sent) return error_reply(ApiError{503, "core.api.jobs_full"});
    return empty_reply(202);
}

awaitable<Reply> post_event(const AppState& state, std::string body) {
    // The pool task gets its own copy of the state and owns the body, so nothing it uses refers
    // back to this coroutine's frame.
    AppState copy = state;
    auto call = [copy = std::move(copy), body = std::move(body)] {
        return handle_event(copy, body);
    };
    // Two layers can fail: on_pool's own 500 for a thrown exception, then the ApiError that
    // handle_event returned; on success its status, 204, is the answer.
    auto outcome = co_await on_pool(std::move(call));
    if (!outcome.ok()) co_return error_reply(outcome.error());
    const auto& handled = outcome.value();
    if (!handled.ok()) co_return error_reply(handled.error());
    co_return empty_reply(handled.value());
}

// The query of a route that reads one; a query the framework cannot read is a
// plain 400.
std::optional<QueryMap> read_query(std::string_view raw) {
    return parse_query(raw);
}

// It carries no error key, so translate_errors passes it on unchanged as plain text.
Reply unreadable_query() {
    Reply r;
    r.status = 400;
    r.body = "Failed to deserialize query string";
    r.content_type = "text/plain; charset=utf-8";
    return r;
}

}  // namespace

void publish(const AppState& state, events::CoreEvent event) {
    state.events.send(std::move(event));
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
    // Splits into whole seconds and nanoseconds rounding down: -1.5 s gives secs -1 and nanos
    // -500000000, adjusted to secs -2 and nanos 500000000, so the fraction is never negative.
    auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = total / 1000000000;
    std::int64_t nanos = total % 1000000000;
    if (nanos < 0) {
        nanos += 1000000000;
        --secs;
    }
    std::time_t when = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = date;
    // The fraction uses the shortest of 3, 6 or 9 digits that holds it exactly, and none when it
    // is zero: 250 ms prints ".250", 1500 ns ".000001500".
    if (nanos % 1000000 == 0 && nanos != 0)
        out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0 && nanos != 0)
        out += fmt::format(".{:06}", nanos / 1000);
    else if (nanos != 0)
        out += fmt::format(".{:09}", nanos);
    // `tm_gmtoff` is seconds east of UTC: 3600 prints "+01:00", -16200 "-04:30", and 0 "+00:00".
    long offset = tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
    return out;
}

std::string health_body(const AppState& state) {
    // The keys are inserted in byte order, and boost::json::object writes them in insertion order.
    bj::object o;
    o["pid"] = static_cast<std::int64_t>(::getpid());
    o["service"] = "tolvane-core";
    // An unset start time is written as an empty string, not null.
    o["started"] = state.started ? *state.started : std::string{};
    o["version"] = "0.1.0";
    o["voice_ok"] = state.speech->voice_ok.load();
    return json::write(o);
}

std::string ping_body(const AppState& state) {
    return state.speech->voice_ok.load() ? R"({"ok":true,"voice_ok":true})"
                                         : R"({"ok":true,"voice_ok":false})";
}

void sort_sessions(std::vector<db::SessionRow>& rows) {
    // Example: an idle row updated at 10 and a waiting row updated at 5 give the waiting row
    // first; two working rows updated at 8 and 9 give 9 first. Equal rank and `updated` keep the
    // store's order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        int ra = state_rank(a.state), rb = state_rank(b.state);
        if (ra != rb) return ra < rb;
        return a.updated > b.updated;
    });
}

bj::value session_json(const db::SessionRow& row) {
    bj::object o;
    o["cost"] = row.cost;
    o["cwd"] = row.cwd;
    o["id"] = row.id;
    // "live" is true exactly when a pid is known, and "pid" is then that pid, otherwise null.
    o["live"] = row.pid.has_value();
    o["note"] = row.note;
    if (row.pid)
        o["pid"] = *row.pid;
    else
        o["pid"] = nullptr;
    o["project"] = sources::claude::project_name(row.cwd);
    o["prompts"] = row.prompts;
    o["state"] = row.state;
    o["title"] = row.title;
    o["updated"] = row.updated;
    return o;
}

bj::value hit_json(const db::Hit& hit) {
    bj::object o;
    o["at"] = hit.item.at;
    o["id"] = hit.item.id;
    o["kind"] = hit.item.kind;
    // An absent project or url is written as JSON null, so every hit has the same keys.
    if (hit.item.project)
        o["project"] = *hit.item.project;
    else
        o["project"] = nullptr;
    o["snippet"] = hit.snippet;
    o["source"] = hit.item.source;
    o["title"] = hit.item.title;
    if (hit.item.url)
        o["url"] = *hit.item.url;
    else
        o["url"] = nullptr;
    return o;
}

awaitable<Reply> dispatch(const AppState& state, const Match& match, std::string_view query,
                          std::string body) {
    try {
        // `match.route` must be present; the server only calls this after a route matched. Only
        // search and timeline read the query, so a bad query elsewhere is ignored.
        switch (*match.route) {
            case Route::health:
                co_return health(state);
            case Route::ping:
                co_return ping(state);
            case Route::silence:
                co_return silence(state);
            case Route::shutdown:
                co_return shutdown(state);
            case Route::sessions:
                co_return co_await sessions(state);
            case Route::search: {
                auto q = read_query(query);
                if (!q) co_return unreadable_query();
                co_return co_await search(state, *q);
            }
            case Route::timeline: {
                auto q = read_query(query);
                if (!q) co_return unreadable_query();
                co_return co_await timeline(state, *q);
            }
            case Route::job:
                // A job path whose segment did not decode answers with fallback_reply's plain 400,
                // after the token check that came before.
                if (match.bad_segment) co_return fallback_reply(match);
                co_return job(state, match.name, body);
            case Route::events:
                co_return co_await post_event(state, std::move(body));
            case Route::stream: {
                // The marked reply keeps status 200 and an empty body; the server serves the
                // stream itself.
                Reply r;
                r.event_stream = true;
                co_return r;
            }
        }
    } catch (const std::exception& e) {
        co_return error_reply(internal(e));
    }
    // Reached only when the switch returned nothing, that is for a route value outside its cases.
    co_return error_reply(internal("no handler"));
}

}  // namespace tolvane::api
