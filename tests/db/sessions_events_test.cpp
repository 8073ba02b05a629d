#include "db/db.hpp"
#include "db/raw_db.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace tolvane::db {
namespace {

using test::RawDb;
using test::TempDir;

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class DbState : public ::testing::Test {
  protected:
    TempDir dir_;
    std::filesystem::path file_ = dir_ / "core.db";
    std::shared_ptr<Db> db_ = Db::open(file_);
};

SessionRow row(std::string id, double updated) {
    SessionRow r;
    r.id = std::move(id);
    r.cwd = "/work/p";
    r.title = "Title";
    r.state = "working";
    r.pid = 4242;
    r.updated = updated;
    r.cost = 1.25;
    r.prompts = 3;
    r.note = "";
    r.title_custom = true;
    return r;
}

TEST_F(DbState, SessionRows) {
    EXPECT_TRUE(db_->sessions().empty());
    EXPECT_FALSE(db_->session("s1"));

    SessionRow a = row("s1", 10);
    a.pid.reset();
    db_->upsert_session(a);
    EXPECT_EQ(db_->session("s1"), a);

    // A rewrite replaces every other column, title_custom included.
    SessionRow b{"s1", "/other", "New", "waiting", 7, 20, 0.5, 9, "question?", false};
    db_->upsert_session(b);
    EXPECT_EQ(db_->session("s1"), b);

    db_->upsert_session(row("s2", 30));
    db_->upsert_session(row("s3", 5));
    RawDb raw(file_);
    raw.exec("INSERT INTO sessions(id) VALUES ('bare')");
    auto all = db_->sessions();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].id, "s2");
    EXPECT_EQ(all[1].id, "s1");
    EXPECT_EQ(all[2].id, "s3");
    // A row another tool wrote with NULLs reads as empty texts and zeros.
    EXPECT_EQ(all[3], (SessionRow{"bare", "", "", "", std::nullopt, 0, 0, 0, "", false}));
    // The rows holding a pid, latest first.
    std::vector<std::string> with_pid;
    for (const auto& r : db_->sessions_with_pid())
        with_pid.push_back(r.id);
    EXPECT_EQ(with_pid, (std::vector<std::string>{"s2", "s1", "s3"}));

    // A value of the wrong type: absent for session(), an error for sessions().
    raw.exec("UPDATE sessions SET pid='twelve' WHERE id='s3'");
    EXPECT_FALSE(db_->session("s3"));
    EXPECT_THROW(db_->sessions(), DbError);
    raw.exec("UPDATE sessions SET pid=12, cost='x' WHERE id='s3'");
    EXPECT_FALSE(db_->session("s3"));
    raw.exec("UPDATE sessions SET cost=2, title=x'05' WHERE id='s3'");
    EXPECT_FALSE(db_->session("s3"));
    raw.exec("UPDATE sessions SET title='t', prompts=1.5 WHERE id='s3'");
    EXPECT_FALSE(db_->session("s3"));
    raw.exec("UPDATE sessions SET prompts=1, updated=7 WHERE id='s3'");
    EXPECT_EQ(db_->session("s3")->updated, 7.0);  // an integer reads as a real
    // Reals beyond a double, as earlier versions could store them, read as 0.
    raw.exec("UPDATE sessions SET updated=9e999, cost=-9e999 WHERE id='s3'");
    EXPECT_EQ(db_->session("s3")->updated, 0.0);
    EXPECT_EQ(db_->session("s3")->cost, 0.0);
    raw.exec("UPDATE sessions SET updated=-9e999, cost=9e999 WHERE id='s3'");
    for (const auto& r : db_->sessions()) {
        EXPECT_TRUE(std::isfinite(r.updated)) << r.id;
        EXPECT_TRUE(std::isfinite(r.cost)) << r.id;
    }
    EXPECT_EQ(db_->sessions().size(), 4u);
}

TEST_F(DbState, EventRowsAndLastHookEvent) {
    double before = now();
    auto first = db_->log_event("hook", "s1",
                                R"({"session_id":"s1","event":"Stop","at":5000,"idle":false})");
    auto second = db_->log_event("hook", "s1",
                                 R"({"session_id":"s1","event":"Notification",)"
                                 R"("at":1000,"message":"m"})");
    auto other = db_->log_event("announce", "s1", "said something");
    auto empty = db_->log_event("bridge", "", "");
    EXPECT_LT(first, second);
    EXPECT_LT(second, other);
    EXPECT_LT(other, empty);

    RawDb raw(file_);
    EXPECT_EQ(raw.scalar("SELECT quote(session) || quote(payload) FROM events WHERE id=" +
                         std::to_string(empty)),
              "''''");
    double at = std::stod(raw.scalar("SELECT at FROM events WHERE id=" + std::to_string(first)));
    EXPECT_GE(at, before - 1);
    EXPECT_LE(at, now() + 1);

    // The newest hook row by id wins, even with an earlier time in its payload.
    auto hook = db_->last_hook_event("s1");
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->event, "Notification");
    EXPECT_EQ(hook->message, "m");
    EXPECT_FALSE(db_->last_hook_event("s2"));

    // A newest payload that does not parse hides the older valid one.
    db_->log_event("hook", "s1", "{not json");
    EXPECT_FALSE(db_->last_hook_event("s1"));
    db_->log_event("hook", "s1", R"({"event":"Stop"})");
    EXPECT_EQ(db_->last_hook_event("s1")->event, "Stop");
    raw.exec("INSERT INTO events(at, kind, session, payload) VALUES (1, 'hook', 's1', NULL)");
    EXPECT_FALSE(db_->last_hook_event("s1"));
    raw.exec("INSERT INTO events(at, kind, session, payload) VALUES (1, 'hook', 's1', 42)");
    EXPECT_FALSE(db_->last_hook_event("s1"));
}

// Texts another program stored with invalid UTF-8 come out repaired, whatever the column.
TEST_F(DbState, SessionAndEventTextsAreReadAsValidUtf8) {
    RawDb raw(file_);
    const std::string bad = "CAST(x'41ff42' AS TEXT)";
    raw.exec("INSERT INTO sessions(id, cwd, title, state, note) VALUES (" + bad + ", " + bad +
             ", " + bad + ", " + bad + ", " + bad + ")");
    // A hook payload whose message holds the byte: {"session_id":"s","message":"A\xffB"}
    raw.exec(
        "INSERT INTO events(at, kind, session, payload) VALUES (1, 'hook', 's', CAST(x'"
        "7b2273657373696f6e5f6964223a2273222c226d657373616765223a2241ff42227d' AS TEXT))");
    const std::string fixed = "A\uFFFDB";

    SessionRow want{fixed, fixed, fixed, fixed, std::nullopt, 0, 0, 0, fixed, false};
    EXPECT_EQ(db_->session("A\xff"
                           "B"),
              want);
    EXPECT_EQ(db_->sessions(), std::vector{want});
    auto hook = db_->last_hook_event("s");
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->message, fixed);
}

// A hook's event row is kept even when its session row cannot be written: Claude Code never
// sends it again, and the Claude Code source applies the stored event at its next pass.
TEST_F(DbState, RecordHookKeepsTheEventWhenTheSessionRowFails) {
    const std::string payload = R"({"session_id":"s1","event":"Stop","at":5000,"idle":false})";
    db_->record_hook(payload, row("s1", 10));
    EXPECT_EQ(db_->last_hook_event("s1")->event, "Stop");
    EXPECT_EQ(db_->session("s1"), row("s1", 10));

    RawDb raw(file_);
    auto events_of = [&](const std::string& id) {
        return raw.scalar("SELECT count(*) FROM events WHERE kind = 'hook' AND session = '" + id +
                          "'");
    };
    // The message of the DbError that record_hook throws.
    auto failure_of = [&](const SessionRow& r) -> std::string {
        try {
            db_->record_hook(payload, r);
            return "(no error)";
        } catch (const DbError& e) {
            return e.what();
        }
    };
    struct Case {
        const char* trigger;
        std::string session;  // "s1" exists: the upsert updates it; "new" is inserted
    };
    const Case cases[] = {
        {"BEFORE INSERT ON sessions", "new"},
        {"BEFORE UPDATE ON sessions", "s1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        raw.exec(std::string("CREATE TRIGGER refuse ") + c.trigger +
                 " BEGIN SELECT RAISE(ABORT, 'no'); END");
        const std::string before = events_of(c.session);
        const auto stored = db_->session(c.session);
        EXPECT_EQ(failure_of(row(c.session, 20)), "no");
        EXPECT_EQ(events_of(c.session), std::to_string(std::stoi(before) + 1));
        EXPECT_EQ(db_->session(c.session), stored);
        EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");

        // The store goes on: the next hook writes both rows.
        raw.exec("DROP TRIGGER refuse");
        db_->record_hook(payload, row(c.session, 30));
        EXPECT_EQ(events_of(c.session), std::to_string(std::stoi(before) + 2));
        EXPECT_EQ(db_->session(c.session), row(c.session, 30));
    }

    // An event row that cannot be written stores nothing, session row included; so does a
    // session failure after which SQLite rolled back the whole transaction itself.
    for (const char* trigger :
         {"BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'no'); END",
          "BEFORE INSERT ON sessions BEGIN SELECT RAISE(ROLLBACK, 'no'); END"}) {
        SCOPED_TRACE(trigger);
        raw.exec(std::string("CREATE TRIGGER refuse ") + trigger);
        EXPECT_EQ(failure_of(row("s3", 10)), "no");
        raw.exec("DROP TRIGGER refuse");
        EXPECT_FALSE(db_->session("s3"));
        EXPECT_EQ(events_of("s3"), "0");
    }
    db_->record_hook(payload, row("s3", 10));
    EXPECT_EQ(events_of("s3"), "1");
}

TEST_F(DbState, JobRuns) {
    EXPECT_FALSE(db_->last_job_start("wa-summarize"));
    double before = now();
    auto id = db_->job_start("wa-summarize");
    auto started = db_->last_job_start("wa-summarize");
    ASSERT_TRUE(started);
    EXPECT_GE(*started, before - 1);
    EXPECT_LE(*started, now() + 1);
    EXPECT_FALSE(db_->last_job_start("brisko-refresh"));

    RawDb raw(file_);
    auto where = " FROM job_runs WHERE id=" + std::to_string(id);
    EXPECT_EQ(raw.scalar("SELECT status || quote(ended)" + where), "runningNULL");
    db_->job_end(id, true, "done \"well\"");
    EXPECT_EQ(raw.scalar("SELECT status || '|' || output || '|' || (ended >= started)" + where),
              "ok|done \"well\"|1");
    auto failed = db_->job_start("wa-summarize");
    EXPECT_GT(failed, id);
    db_->job_end(failed, false, "");
    EXPECT_EQ(raw.scalar("SELECT status FROM job_runs WHERE id=" + std::to_string(failed)),
              "error");
    EXPECT_NO_THROW(db_->job_end(9999, true, "nobody"));
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM job_runs"), "2");

    // The latest start counts, running or not.
    raw.exec("INSERT INTO job_runs(job, started, status) VALUES ('wa-summarize', 1e12, 'running')");
    EXPECT_EQ(db_->last_job_start("wa-summarize"), 1e12);
}

TEST_F(DbState, PruneByAge) {
    const double day = 86400;
    const double t = now();
    RawDb raw(file_);
    for (double age : {15 * day, 13 * day}) {
        raw.exec("INSERT INTO events(at, kind, session, payload) VALUES (" +
                 std::to_string(t - age) + ", 'bridge', '', 'age')");
        raw.exec("INSERT INTO job_runs(job, started, status) VALUES ('j', " +
                 std::to_string(t - age) + ", 'ok')");
    }
    auto fresh = db_->log_event("bridge", "", "fresh");
    EXPECT_EQ(db_->prune(14 * day), 2);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM events"), "2");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM job_runs"), "1");
    EXPECT_EQ(raw.scalar("SELECT min(at) > " + std::to_string(t - 14 * day) + " FROM events"), "1");
    EXPECT_EQ(db_->prune(14 * day), 0);
    // Ids of pruned rows are never handed out again.
    EXPECT_GT(db_->log_event("bridge", "", "next"), fresh);
    // A cut-off in the future takes everything: 3 events and the job run.
    EXPECT_EQ(db_->prune(-1e9), 4);
}

}  // namespace
}  // namespace tolvane::db
