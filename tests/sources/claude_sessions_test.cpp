// The session step and the whole pass: derived states from registry entries and hook events
// (stored and files), titles, the sessions passed over, and the events queued.
#include "sources/claude_fixture.hpp"

#include "log/log.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace tolvane::sources::claude {
namespace {

using test::write_file;

// The test process's own pid is alive, so registry entries that use it count as running sessions.
const auto self_pid = static_cast<std::uint32_t>(::getpid());

// Each hook gets cwd "/hook/cwd", which a session with no cwd of its own takes as its folder.
states::HookEvent hook(std::string_view session, std::string_view event, double at,
                       std::optional<std::string> message = std::nullopt) {
    states::HookEvent h;
    h.session_id = session;
    h.cwd = "/hook/cwd";
    h.event = event;
    h.at = at;
    h.message = std::move(message);
    return h;
}

// Keeps only the SessionState events, dropping ItemsIndexed and the others.
std::vector<events::SessionState> session_events(const std::vector<events::CoreEvent>& all) {
    std::vector<events::SessionState> out;
    for (const auto& e : all)
        if (const auto* s = std::get_if<events::SessionState>(&e)) out.push_back(*s);
    return out;
}

// How stored and file hook events combine with the registry into a state. Registry "busy" gives
// working, and "waiting" beats a Stop hook. A Notification at 8000 against statusUpdatedAt 10000
// gives waiting, but at 7999 it stays working. A file hook wins only when strictly newer than the
// stored one: at equal times the stored Stop gives done.
TEST_F(ClaudeFixture, DerivedStates) {
    struct Case {
        std::string id;
        std::string registry;  // extra registry keys; "-" for no entry
        std::optional<states::HookEvent> stored;
        std::optional<states::HookEvent> file;
        std::string state;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"closed", "-", hook("closed", "Stop", 1000), std::nullopt, "closed", ""},
        {"idle", "", std::nullopt, std::nullopt, "idle", ""},
        {"working", R"("status":"busy")", std::nullopt, std::nullopt, "working", ""},
        {"asks", R"("status":"busy","statusUpdatedAt":10000)",
         hook("asks", "Notification", 8000, "Allow?"), std::nullopt, "waiting", "Allow?"},
        {"asks-late", R"("status":"busy","statusUpdatedAt":10000)",
         hook("asks-late", "Notification", 7999, "Allow?"), std::nullopt, "working", ""},
        {"blocked", R"("status":"waiting")", hook("blocked", "Stop", 1000), std::nullopt, "waiting",
         ""},
        {"done", "", hook("done", "Stop", 1000), std::nullopt, "done", ""},
        {"file-newer", "", hook("file-newer", "Stop", 1000),
         hook("file-newer", "Notification", 2000, "From file"), "waiting", "From file"},
        {"file-equal", "", hook("file-equal", "Stop", 2000),
         hook("file-equal", "Notification", 2000, "From file"), "done", ""},
        {"file-older", "", hook("file-older", "Notification", 2000, "Stored"),
         hook("file-older", "Stop", 1000), "waiting", "Stored"},
        {"file-only", "", std::nullopt, hook("file-only", "Stop", 1000), "done", ""},
    };
    for (const auto& c : cases) {
        // "-" writes only a transcript, so that session has no live entry and comes out closed
        // without a pid.
        if (c.registry != "-")
            write_registry(c.id + ".json", self_pid, c.id, "/p/" + c.id, c.registry);
        else
            write_file(transcript(c.id), user("a prompt"));
        // Stored hooks go through db->log_event, and file hooks go under app_dir/state.
        if (c.stored) db->log_event("hook", c.id, states::write_hook_event(*c.stored));
        if (c.file) write_hook_file(c.id + ".hook", *c.file);
    }
    auto src = source();
    src.reindex(*db, {});
    for (const auto& c : cases) {
        auto row = db->session(c.id);
        ASSERT_TRUE(row) << c.id;
        EXPECT_EQ(row->state, c.state) << c.id;
        EXPECT_EQ(row->note, c.note) << c.id;
        if (c.registry == "-") {
            EXPECT_FALSE(row->pid) << c.id;
        } else {
            EXPECT_EQ(row->pid, self_pid) << c.id;
            EXPECT_EQ(row->cwd, "/p/" + c.id) << c.id;
        }
    }
}

TEST_F(ClaudeFixture, RowFieldsAndTitles) {
    // Live with a name and no title record: the name; a custom title later takes over.
    write_registry("named.json", self_pid, "named", "/p/named",
                   R"("name":"Registry name","statusUpdatedAt":5000000)");
    write_file(transcript("named"),
               user("prompt of named") + record("cost-state", {{"totalCostUSD", 0.75}}));
    // Live without title, name or prompt: the id's first 8 characters; its folder from the hook.
    write_registry("bare.json", self_pid, "bareSessionId", "", R"("statusUpdatedAt":4000000)");
    db->log_event("hook", "bareSessionId",
                  states::write_hook_event(hook("bareSessionId", "Stop", 6000000)));
    // Dead with a long first prompt: cut to 60 characters.
    std::string long_prompt = std::string(70, 'p');
    write_file(transcript("dead"), user(long_prompt));
    // Dead without a counted prompt: no row.
    write_file(transcript("silent"), answer("only an answer"));

    auto src = source();
    // 3 rows: named, bare and dead. The transcript of "silent" has no counted prompt, so it gets
    // none.
    EXPECT_EQ(src.reindex(*db, {}), 3u);

    auto named = db->session("named");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->title, "Registry name");
    EXPECT_EQ(named->cwd, "/p/named");
    EXPECT_EQ(named->prompts, 1);
    EXPECT_EQ(named->cost, 0.75);
    EXPECT_FALSE(named->title_custom);
    EXPECT_GT(named->updated, 5000.0);  // the transcript's time is later

    auto bare = db->session("bareSessionId");
    ASSERT_TRUE(bare);
    // No title, name or prompt, so the title is the first 8 characters of "bareSessionId".
    EXPECT_EQ(bare->title, "bareSess");
    EXPECT_EQ(bare->cwd, "/hook/cwd");
    // The hook at 6000000 is later than statusUpdatedAt 4000000, so it sets updated (6000.0), the
    // state and the folder.
    EXPECT_EQ(bare->updated, 6000.0);
    EXPECT_EQ(bare->state, "done");

    auto dead = db->session("dead");
    ASSERT_TRUE(dead);
    // The 70-character first prompt is cut to 60.
    EXPECT_EQ(dead->title, std::string(60, 'p'));
    EXPECT_EQ(dead->state, "closed");
    EXPECT_EQ(dead->cwd, "/home/u/proj");
    EXPECT_FALSE(db->session("silent"));

    // A custom-title record appended later replaces the registry name and sets title_custom.
    append(transcript("named"), record("custom-title", {{"customTitle", "My title"}}));
    src.reindex(*db, {});
    EXPECT_EQ(db->session("named")->title, "My title");
    EXPECT_TRUE(db->session("named")->title_custom);
}

// A cwd under the admin dir (here with a trailing slash, or upper-cased) or under app_dir/internal
// gets no row and no event. Only "kept" shows up.
TEST_F(ClaudeFixture, OwnSessionsGetNoRow) {
    const fs::path admin = tmp.path() / "admin";
    write_registry("a.json", self_pid, "admin-live", (admin.string() + "/"));
    write_file(transcript("admin-dead", "elsewhere"),
               user("x", {{"cwd", text::upper(admin.string())}}));
    write_file(transcript("internal-dead", "elsewhere"),
               user("x", {{"cwd", (paths.app_dir / "internal" / "job").string()}}));
    write_file(transcript("kept"), user("x"));
    auto src = source(admin);
    src.reindex(*db, {});
    EXPECT_FALSE(db->session("admin-live"));
    EXPECT_FALSE(db->session("admin-dead"));
    EXPECT_FALSE(db->session("internal-dead"));
    EXPECT_TRUE(db->session("kept"));
    auto states = session_events(src.take_events());
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].id, "kept");
}

TEST_F(ClaudeFixture, EventsOnStateChangesOnly) {
    write_registry("s.json", self_pid, "s1", "/home/u/proj", R"("status":"busy")");
    write_file(transcript("s1"), user("Hello there"));
    // A state already stored before the start is not announced again.
    db->upsert_session({"s0", "/p", "t", "working", std::nullopt, 0, 0, 1, "", false});
    write_registry("s0.json", self_pid, "s0", "/p", R"("status":"busy")");

    auto src = source();
    // One item from s1's prompt; the state event comes before ItemsIndexed.
    EXPECT_EQ(src.reindex(*db, {}), 1u);
    auto events = src.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<events::SessionState>(events[0]),
              (events::SessionState{"s1", "working", "Hello there", "proj"}));
    EXPECT_EQ(std::get<events::ItemsIndexed>(events[1]), (events::ItemsIndexed{"claude", 1}));
    EXPECT_TRUE(src.take_events().empty());

    // Unchanged: rows written again, nothing announced.
    EXPECT_EQ(src.reindex(*db, {}), 0u);
    EXPECT_TRUE(src.take_events().empty());

    // A change gives one event, once.
    write_registry("s.json", self_pid, "s1", "/home/u/proj", R"("status":"needs_input")");
    src.reindex(*db, {});
    auto changed = session_events(src.take_events());
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].state, "waiting");
    src.reindex(*db, {});
    EXPECT_TRUE(src.take_events().empty());

    // The session ends: its registry file stays but the process is gone.
    write_registry("s.json", dead_pid(), "s1", "/home/u/proj");
    src.reindex(*db, {});
    changed = session_events(src.take_events());
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].state, "closed");
    EXPECT_FALSE(db->session("s1")->pid);
}

// A session that was written live and then ended without a recent counted prompt is visited
// by no later pass; its row is closed all the same, keeping what it knew.
TEST_F(ClaudeFixture, EndedSessionsAreClosed) {
    struct Case {
        std::string id;
        std::string registry;  // extra registry keys
        std::string transcript;
        double transcript_age = 0;
        bool dies_in_place = false;  // the registry file stays, its process gone
    };
    // The cases are: no transcript; an answer only, with no counted prompt; a prompt four days old
    // (aged 4 * 86400 s); and a session asking, whose process dies with its registry file in
    // place.
    const std::vector<Case> cases = {
        {"no-transcript", "", ""},
        {"answer-only", R"("name":"Named")", answer("only an answer")},
        {"old-prompts", "", user("an old prompt"), 4 * 86400.0},
        {"asking", R"("status":"busy","statusUpdatedAt":10000)", "", 0, true},
    };
    db->log_event("hook", "asking",
                  states::write_hook_event(hook("asking", "Notification", 8000, "Allow?")));
    for (const auto& c : cases) {
        // Every case first runs with the test's own pid, so each gets a live row.
        write_registry(c.id + ".json", self_pid, c.id, "/p/" + c.id, c.registry);
        if (!c.transcript.empty()) {
            write_file(transcript(c.id),
                       c.transcript + record("cost-state", {{"totalCostUSD", 2.5}}));
            if (c.transcript_age > 0) age(transcript(c.id), c.transcript_age);
        }
    }
    // Rows that stay as they are: a live session, and a session closed before.
    write_registry("stays.json", self_pid, "stays", "/p/stays");
    // A row that is already closed must come out of the pass exactly as stored.
    const db::SessionRow closed_before{
        "closed-before", "/p/c", "Old", "closed", std::nullopt, 123, 1, 1, "", false};
    db->upsert_session(closed_before);
    // A session that never had a row gets none.
    write_file(transcript("never"), answer("nobody asked"));

    auto src = source();
    src.reindex(*db, {});
    std::map<std::string, db::SessionRow> live;
    for (const auto& c : cases) {
        auto row = db->session(c.id);
        ASSERT_TRUE(row && row->pid) << c.id;
        live[c.id] = *row;
    }
    EXPECT_EQ(live["asking"].note, "Allow?");
    src.take_events();

    // The sessions end: their files go, or stay with a process that is gone.
    const std::uint32_t gone = dead_pid();
    for (const auto& c : cases) {
        if (c.dies_in_place)
            write_registry(c.id + ".json", gone, c.id, "/p/" + c.id, c.registry);
        else
            fs::remove(paths.claude_dir / "sessions" / (c.id + ".json"));
    }
    // Taken before the closing pass: each closed row's updated must be at least this, so it is set
    // when the row is closed.
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    src.reindex(*db, {});
    auto events = session_events(src.take_events());
    ASSERT_EQ(events.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto row = db->session(c.id);
        ASSERT_TRUE(row);
        // The expected row is the live row with only state, pid and note changed. updated is
        // compared separately, against before.
        db::SessionRow want = live[c.id];
        want.state = "closed";
        want.pid.reset();
        want.note.clear();
        want.updated = row->updated;
        EXPECT_EQ(*row, want);
        EXPECT_GE(row->updated, before);
        // The event's last field is c.id, the final component of the cwd "/p/<id>".
        EXPECT_NE(std::find(events.begin(), events.end(),
                            events::SessionState{c.id, "closed", want.title, c.id}),
                  events.end());
    }
    EXPECT_TRUE(db->session("stays")->pid);
    EXPECT_EQ(db->session("closed-before"), closed_before);
    EXPECT_FALSE(db->session("never"));

    // Closed once: the next pass announces nothing.
    src.reindex(*db, {});
    EXPECT_TRUE(src.take_events().empty());
}

// After a restart, a row written live before the stop whose session ended meanwhile is
// closed at the first pass, and its change of state announced.
TEST_F(ClaudeFixture, SessionsEndedWhileStoppedAreClosedAtTheFirstPass) {
    // A row with a reaped pid stands for a session that was live before a restart.
    db::SessionRow stored{"ended", "/p/ended", "Work", "working", dead_pid(), 50, 1.5, 2, "", true};
    db->upsert_session(stored);
    auto src = source();
    src.reindex(*db, {});
    auto row = db->session("ended");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "closed");
    EXPECT_FALSE(row->pid);
    // Only the state, the pid and updated change; title, cost, prompts and title_custom are kept.
    EXPECT_GT(row->updated, 50.0);
    EXPECT_EQ(row->title, "Work");
    EXPECT_EQ(row->cost, 1.5);
    EXPECT_EQ(row->prompts, 2);
    EXPECT_TRUE(row->title_custom);
    auto events = session_events(src.take_events());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (events::SessionState{"ended", "closed", "Work", "ended"}));
}

TEST_F(ClaudeFixture, FailedRowWriteIsLoggedAndRetried) {
    write_file(transcript("s1"), user("x"));
    auto exec = [&](const char* sql) {
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open(paths.db_file.c_str(), &conn), SQLITE_OK);
        sqlite3_busy_timeout(conn, 5000);
        EXPECT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(conn);
    };
    // The trigger is added through a separate connection with a busy timeout, and it aborts every
    // insert into sessions.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END");
    std::vector<std::string> logged;
    log::set_capture([&](std::string_view line) { logged.emplace_back(line); });
    auto src = source();
    // The transcript item is still written and counted, even though the session row fails.
    EXPECT_EQ(src.reindex(*db, {}), 1u);
    log::set_capture({});
    auto events = src.take_events();
    // The row was not stored, so no SessionState is queued.
    ASSERT_EQ(events.size(), 1u);  // only items_indexed
    bool warned = false;
    for (const auto& l : logged)
        warned |= l.find("session s1: ") != std::string::npos;
    EXPECT_TRUE(warned);

    exec("DROP TRIGGER refuse");
    // With the trigger dropped, the row is written and its state announced, so the failed write
    // was not treated as stored. With no registry entry, the state is closed.
    src.reindex(*db, {});
    EXPECT_EQ(session_events(src.take_events()).size(), 1u);
    EXPECT_EQ(db->session("s1")->state, "closed");
}

}  // namespace
}  // namespace tolvane::sources::claude
