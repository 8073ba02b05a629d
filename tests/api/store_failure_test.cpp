// The API when the store fails under it: the 500 "internal error" answer and its WARN line for
// every route that reads or writes the store, and a hook whose session row cannot be written,
// whose event row must stay for the Claude Code source to apply later.
#include "api/hook.hpp"
#include "api_fixture.hpp"
#include "db/raw_db.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

using namespace tolvane;
using namespace tolvane::test;

namespace {

// The messages of the API's WARN lines, in order.
std::vector<std::string> api_warnings(LogCapture& logs) {
    return logs.after(" WARN tolvane_core::api: ");
}

constexpr const char* internal_error_body = R"({"error":"internal error"})";

// Every route that touches the store answers 500 with the translated "internal error" and logs
// one WARN line with the store's error; a failed hook leaves nothing behind.
TEST(ApiStoreFailure, StoreFailuresAnswer500WithAWarning) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        const char* sabotage;  // SQL run on the store file through another connection
        const char* error;     // the store's error, as the WARN line carries it
    };
    const Case cases[] = {
        {"sessions", "GET", "/sessions", "DROP TABLE sessions", "no such table: sessions"},
        {"search", "GET", "/search?q=word", "DROP TABLE items_fts", "no such table: items_fts"},
        {"timeline", "GET", "/timeline?since=0", "DROP TABLE items", "no such table: items"},
        {"timeline, unreadable row", "GET", "/timeline?since=0",
         "INSERT INTO items(id, source, kind, title, at) VALUES ('x', 's', 'k', x'00', 1)",
         "unexpected value type in column title"},
        {"events", "POST", "/events", "DROP TABLE events", "no such table: events"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApiServer s;
        RawDb(s.paths().db_file).exec(c.sabotage);
        auto published = s.state().events.subscribe();

        LogCapture logs;
        auto r = std::string_view(c.method) == "GET"
                     ? s.get(c.target)
                     : s.post(c.target, R"({"hook_event_name":"Stop","session_id":"s1"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r.response->status, 500u);
        EXPECT_EQ(r.response->body, internal_error_body);
        EXPECT_EQ(api_warnings(logs),
                  std::vector<std::string>{std::string("API error: ") + c.error});
        // Nothing half done: no session row, no publication.
        EXPECT_FALSE(s.db().session("s1"));
        EXPECT_FALSE(published.try_recv());
        // The server goes on.
        EXPECT_EQ(s.get("/health").response->status, 200u);
    }
}

// Claude Code never sends a hook twice: when the session row cannot be written, the event row
// stays (the next pass of the Claude Code source applies it), the answer is still 500, and
// nothing is published.
TEST(ApiStoreFailure, HookEventIsKeptWhenItsSessionRowFails) {
    ApiServer s;
    // A live session in Claude Code's registry (this process), so that events change its state.
    write_file(
        s.paths().claude_dir / "sessions" / "1.json",
        fmt::format(R"({{"pid":{},"sessionId":"sess-1","cwd":"/w/proj","statusUpdatedAt":0}})",
                    ::getpid()));
    RawDb raw(s.paths().db_file);
    auto published = s.state().events.subscribe();
    auto hook_rows = [&](const std::string& session) {
        return raw.scalar("SELECT count(*) FROM events WHERE kind = 'hook' AND session = '" +
                          session + "'");
    };
    const std::string stop = R"({"hook_event_name":"Stop","session_id":"sess-1"})";
    const std::string notification =
        R"({"hook_event_name":"Notification","session_id":"sess-1","message":"Allow?"})";

    // A new session: its row cannot be inserted.
    raw.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END");
    {
        LogCapture logs;
        auto answer = api::handle_event(s.state(), stop);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), (api::ApiError{500, "core.api.internal"}));
        EXPECT_EQ(api_warnings(logs), std::vector<std::string>{"API error: no"});
    }
    EXPECT_EQ(hook_rows("sess-1"), "1");
    EXPECT_EQ(s.db().last_hook_event("sess-1")->event, "Stop");
    EXPECT_FALSE(s.db().session("sess-1"));
    EXPECT_FALSE(published.try_recv());

    // The trigger gone, the next hook writes both rows and publishes.
    raw.exec("DROP TRIGGER refuse");
    auto ok = api::handle_event(s.state(), stop);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), 204u);
    auto stored = s.db().session("sess-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, "done");
    EXPECT_TRUE(published.try_recv());

    // An existing session: its row cannot be updated; the row stays as it was.
    raw.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END");
    {
        LogCapture logs;
        auto r = s.post("/events", notification);
        ASSERT_TRUE(r);
        EXPECT_EQ(r.response->status, 500u);
        EXPECT_EQ(r.response->body, internal_error_body);
        EXPECT_EQ(api_warnings(logs), std::vector<std::string>{"API error: no"});
    }
    EXPECT_EQ(hook_rows("sess-1"), "3");
    EXPECT_EQ(s.db().last_hook_event("sess-1")->message, "Allow?");
    EXPECT_EQ(s.db().session("sess-1"), stored);
    EXPECT_FALSE(published.try_recv());

    raw.exec("DROP TRIGGER refuse");
    EXPECT_EQ(s.post("/events", notification).response->status, 204u);
    EXPECT_EQ(hook_rows("sess-1"), "4");
    EXPECT_EQ(s.db().session("sess-1")->state, "waiting");
    EXPECT_EQ(s.db().session("sess-1")->note, "Allow?");
    EXPECT_TRUE(published.try_recv());
}

}  // namespace
