// The dorvik source against a small "qmx.db" made by each test: item ids, titles and extra,
// decision events once per transition to "proposed", the 200-run cap, degraded reading of a
// missing table or column (one warning per process), and a corrupt or busy store.
#include "sources/dorvik.hpp"

#include "log/log.hpp"
#include "support/support.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>
#include <stdexcept>

namespace tolvane::sources::dorvik {
namespace {

namespace bj = boost::json;
using test::TempDir;

// The five tables the source reads. Columns without a declared type keep each value as inserted
// (text, integer, real or NULL), so the rows below can mix types on purpose. Project 'p1' maps to
// the slug "shop-one", 'p2' has an empty slug, and one project id is an integer.
constexpr const char* full_schema = R"sql(
CREATE TABLE projects (id TEXT, slug TEXT);
CREATE TABLE agent_actions (id, at, tool_name, preview, status, project_id, origin);
CREATE TABLE alerts (id, kind, level, title, detail, first_seen_at, resolved_at, project_id);
CREATE TABLE jobs (id, label, status, project_id, step, error, queued_at, lane);
CREATE TABLE sync_runs (id, job, status, started_at, accounts_failed, error);
INSERT INTO projects VALUES ('p1', 'shop-one'), ('p2', ''), (3, 'numeric');
)sql";

// A writable connection to the fixture store, as the dorvik application would hold.
class DorvikStore {
  public:
    // The parent folders are made first so that sqlite3_open can create the file. Any failure to
    // open throws, so a broken fixture stops the test instead of leaving it to read nothing.
    explicit DorvikStore(const fs::path& file) {
        fs::create_directories(file.parent_path());
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    }
    ~DorvikStore() { sqlite3_close(db_); }
    DorvikStore(const DorvikStore&) = delete;
    DorvikStore& operator=(const DorvikStore&) = delete;
    // Runs one or more statements. On error, the SQLite message is freed as SQLite requires and
    // rethrown together with the SQL, so a typo in a fixture names the statement that failed.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(msg + " in " + sql);
        }
    }

  private:
    sqlite3* db_ = nullptr;
};

// Captures the WARN lines logged while it lives.
class WarnLines {
  public:
    // Every logged line passes through the callback, and only lines holding " WARN " are kept. The
    // mutex guards lines_ so that lines() can copy them while logging goes on.
    WarnLines() {
        log::set_capture([this](std::string_view line) {
            if (line.find(" WARN ") == std::string_view::npos) return;
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    // Clearing the capture before the object dies keeps the callback, which holds this, from being
    // called afterwards.
    ~WarnLines() { log::set_capture({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Members are initialised in declaration order, so dir must come before paths and root, and paths
// before db. Each test gets a fresh temporary folder and a daemon store opened at its
// construction.
struct Fixture : ::testing::Test {
    TempDir dir;
    config::Paths paths = config::Paths::under(dir / "home");
    fs::path root = dir / "dorvik-hub";
    fs::path store_file = root / "data" / "qmx.db";
    std::shared_ptr<db::Db> db = db::Db::open(paths.db_file);

    // Each call makes a new source with no memory of earlier passes, which is how the tests below
    // act out a restart. store() returns the open writable connection; keeping it alive keeps any
    // transaction begun on it.
    std::unique_ptr<DorvikSource> source() { return std::make_unique<DorvikSource>(root, paths); }
    std::unique_ptr<DorvikStore> store(const char* schema = full_schema) {
        auto s = std::make_unique<DorvikStore>(store_file);
        s->exec(schema);
        return s;
    }
    // Throws when the item is absent, so a missing item fails the test instead of reading an empty
    // object.
    bj::object extra(const std::string& id) {
        auto item = db->item(id);
        if (!item) throw std::runtime_error("no item " + id);
        return item->extra.as_object();
    }
};

// Keeps only the decision events, in the order they were raised.
std::vector<events::DorvikDecision> decisions(const std::vector<events::CoreEvent>& events) {
    std::vector<events::DorvikDecision> out;
    for (const auto& e : events)
        if (auto* d = std::get_if<events::DorvikDecision>(&e)) out.push_back(*d);
    return out;
}

// ---------------------------------------------------------------------------------------

TEST_F(Fixture, ExistsOnlyWithItsRootFolder) {
    // Only DORVIK_ROOT is answered, so nothing else in the real environment can reach create().
    auto env = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "DORVIK_ROOT") return root.string();
        return std::nullopt;
    };
    // No root yet gives no source. A regular file at the root path gives none either. Only a
    // folder there does.
    EXPECT_EQ(DorvikSource::create(paths, env), nullptr);
    test::write_file(root, "a file, not a folder");
    EXPECT_EQ(DorvikSource::create(paths, env), nullptr);
    fs::remove(root);
    fs::create_directories(root);
    auto s = DorvikSource::create(paths, env);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name(), "dorvik");
    // The store and its "-wal" companion are both watched, since a commit in WAL mode may only
    // touch the -wal file.
    auto wal = store_file;
    wal += "-wal";
    EXPECT_EQ(s->watch_paths(), (std::vector<fs::path>{store_file, wal}));
}

// The data folder exists but qmx.db does not: the pass writes nothing, raises nothing, warns
// nothing, and must not create the file by opening it.
TEST_F(Fixture, MissingStoreIsSilentAndNeverCreated) {
    WarnLines warns;
    fs::create_directories(root / "data");
    auto s = source();
    EXPECT_EQ(s->reindex(*db, {}), 0u);
    EXPECT_TRUE(s->take_events().empty());
    EXPECT_TRUE(warns.lines().empty());
    EXPECT_FALSE(fs::exists(store_file));
}

TEST_F(Fixture, ItemsOfEveryKind) {
    // Rows chosen for edge cases: a text time ('late'), an integer preview and status, a project
    // id not in projects ('nowhere'), and an integer id (42) and an empty id, which the source
    // skips.
    store()->exec(R"sql(
INSERT INTO agent_actions VALUES
  ('a1', 1700000000123, 'reprice', 'Lower the price', 'proposed', 'p1', 'agent'),
  ('a2', 2000, '', 'p', 'done', 'p1', ''),
  ('a3', 'late', NULL, 7, 3, 'nowhere', NULL),
  ('a4', 0, 'mail', '', 'accepted', 'nowhere', NULL),
  (42, 0, 'int id', '', 'proposed', NULL, NULL),
  ('', 0, 'empty id', '', 'proposed', NULL, NULL);
INSERT INTO alerts VALUES
  ('al1', 'stock', 'high', 'Low stock', 'Only 2 left', 5000, 6000, 'p1'),
  ('al2', '', NULL, '', NULL, NULL, NULL, NULL);
INSERT INTO jobs VALUES
  ('j1', 'Import', 'running', 'p1', 'fetch', 'boom', 3000.5, 'fast'),
  ('j2', '', '', NULL, NULL, NULL, NULL, '');
INSERT INTO sync_runs VALUES
  ('s1', 'orders', 'ok', 4000, -3, NULL),
  ('s2', NULL, '', NULL, 2.5, 'failed hard'),
  ('s3', '', NULL, 1, 'x', NULL);
)sql");
    // Bytes taken before the pass, to show the pass only reads.
    const auto before = test::read_file(store_file);
    auto s = source();
    // 11 = 4 actions (42 and '' skipped) + 2 alerts + 2 jobs + 3 sync runs.
    EXPECT_EQ(s->reindex(*db, {}), 11u);
    // Read only: the file is unchanged and no companion file appeared.
    EXPECT_EQ(test::read_file(store_file), before);
    // Exactly one entry in the folder: no -wal, -shm or journal file was left beside the store.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "data"), fs::directory_iterator()), 1);

    struct Case {
        std::string id;
        std::string title;
        std::string body;
        std::optional<std::string> project;
        double at;
        std::string extra;
    };
    // Times are milliseconds divided by 1000: 1700000000123 gives 1700000000.123, 3000.5 gives
    // 3.0005, and 1 gives 0.001. A time that is not a number gives 0. Titles fall back from "tool
    // slug" to the slug, the tool, or "action <id>". A non-number failure count gives 0, while -3
    // is kept. An alert counts as resolved when resolved_at is set.
    const std::vector<Case> cases{
        {"dorvik:action:a1", "reprice shop-one", "Lower the price", "shop-one", 1700000000.123,
         R"({"at":1700000000.123,"origin":"agent","project":"shop-one","status":"proposed","tool_name":"reprice"})"},
        {"dorvik:action:a2", "shop-one", "p", "shop-one", 2.0,
         R"({"at":2.0,"origin":null,"project":"shop-one","status":"done","tool_name":""})"},
        {"dorvik:action:a3", "action a3", "", std::nullopt, 0.0,
         R"({"at":0.0,"origin":null,"project":null,"status":"","tool_name":""})"},
        {"dorvik:action:a4", "mail", "", std::nullopt, 0.0,
         R"({"at":0.0,"origin":null,"project":null,"status":"accepted","tool_name":"mail"})"},
        {"dorvik:alert:al1", "Low stock", "Only 2 left", "shop-one", 5.0,
         R"({"kind":"stock","level":"high","project":"shop-one","resolved":true})"},
        {"dorvik:alert:al2", "alert al2", "", std::nullopt, 0.0,
         R"({"kind":null,"level":null,"project":null,"resolved":false})"},
        {"dorvik:job:j1", "Import", "boom", "shop-one", 3.0005,
         R"({"lane":"fast","project":"shop-one","status":"running","step":"fetch"})"},
        {"dorvik:job:j2", "job j2", "", std::nullopt, 0.0,
         R"({"lane":null,"project":null,"status":null,"step":null})"},
        {"dorvik:sync:s1", "orders", "", std::nullopt, 4.0,
         R"({"failed":-3,"job":"orders","status":"ok"})"},
        {"dorvik:sync:s2", "sync", "failed hard", std::nullopt, 0.0,
         R"({"failed":0,"job":"sync","status":null})"},
        {"dorvik:sync:s3", "sync", "", std::nullopt, 0.001,
         R"({"failed":0,"job":"sync","status":null})"},
    };
    // extra is compared as its exact JSON text, so a null value and a missing key are told apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto item = db->item(c.id);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->source, "dorvik");
        EXPECT_EQ(item->title, c.title);
        EXPECT_EQ(item->body, c.body);
        EXPECT_EQ(item->project, c.project);
        EXPECT_DOUBLE_EQ(item->at, c.at);
        EXPECT_EQ(item->url, std::nullopt);
        EXPECT_EQ(json::write(item->extra), c.extra);
    }
    EXPECT_FALSE(db->item("dorvik:action:42"));
    EXPECT_FALSE(db->item("dorvik:action:"));

    // Events: the count, then the one proposed action with an id.
    auto events = s->take_events();
    // The count event comes first, then one decision for a1 alone: 42 and '' are proposed too but
    // not indexed. take_events drains the queue, so the second call is empty.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<events::ItemsIndexed>(events[0]), (events::ItemsIndexed{"dorvik", 11}));
    EXPECT_EQ(std::get<events::DorvikDecision>(events[1]),
              (events::DorvikDecision{"a1", "shop-one", "reprice", "Lower the price"}));
    EXPECT_TRUE(s->take_events().empty());
}

TEST_F(Fixture, AlertTitleInTheMessageLanguage) {
    // The language comes from the test home's config file. TOLVANE_LANG is cleared so that the
    // environment running the tests does not decide it.
    test::write_file(paths.app_dir / "config.json", R"({"language":"fr"})");
    ::unsetenv("TOLVANE_LANG");
    store()->exec("INSERT INTO alerts VALUES ('al9', NULL, NULL, NULL, NULL, 0, NULL, NULL);");
    source()->reindex(*db, {});
    ASSERT_TRUE(db->item("dorvik:alert:al9"));
    // With no title, kind or level, the fallback title is localised: "alerte" for French.
    EXPECT_EQ(db->item("dorvik:alert:al9")->title, "alerte al9");
}

TEST_F(Fixture, DecisionOncePerTransitionToProposed) {
    auto st = store();
    st->exec(
        "INSERT INTO agent_actions VALUES ('x', 1000, 'refund', 'Refund 10', 'proposed', "
        "'p1', NULL);");
    auto s = source();

    // written is the count reindex returns; decisions is the number of decision events from that
    // pass.
    struct Step {
        std::string sql;  // applied before the pass
        std::size_t written;
        std::size_t decisions;
    };
    // A decision is raised only when the action enters "proposed" from being unseen or from
    // another status. Rewriting a row that is still proposed, as in the last step where only its
    // time changes, writes the item but raises nothing.
    const std::vector<Step> steps{
        {"", 1, 1},                                                         // first seen
        {"", 0, 0},                                                         // unchanged
        {"UPDATE agent_actions SET preview = 'Refund 12'", 1, 0},           // still proposed
        {"UPDATE agent_actions SET status = 'rejected'", 1, 0},             // decided
        {"UPDATE agent_actions SET status = 'proposed'", 1, 1},             // proposed again
        {"UPDATE agent_actions SET status = 'proposed', at = 2000", 1, 0},  // no transition
    };
    // Each step applies its SQL before one pass. When anything was written, the first event
    // carries the same count.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (!steps[i].sql.empty()) st->exec(steps[i].sql);
        EXPECT_EQ(s->reindex(*db, {}), steps[i].written);
        auto events = s->take_events();
        EXPECT_EQ(decisions(events).size(), steps[i].decisions);
        if (steps[i].written > 0) {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(std::get<events::ItemsIndexed>(events.front()).count, steps[i].written);
        }
    }

    // A restart: the action is stored as proposed already, so the rewrite raises nothing.
    auto again = source();
    // A fresh source writes the row again because it has no memory of the earlier pass. It still
    // raises no decision, so the transition is judged against the status held in the daemon store.
    EXPECT_EQ(again->reindex(*db, {}), 1u);
    EXPECT_TRUE(decisions(again->take_events()).empty());
}

// Two action rows sharing an id: the later row stands, and no pass after the first writes or
// raises a decision again.
TEST_F(Fixture, RowsSharingAnIdAreWrittenOnce) {
    struct Case {
        const char* rows;
        const char* status;     // of the stored action
        std::size_t decisions;  // at the first pass
    } cases[] = {
        {"('x', 1000, 'refund', 'p', 'proposed', 'p1', NULL), "
         "('x', 1000, 'refund', 'p', 'approved', 'p1', NULL)",
         "approved", 0},
        {"('x', 1000, 'refund', 'p', 'approved', 'p1', NULL), "
         "('x', 1000, 'refund', 'p', 'proposed', 'p1', NULL)",
         "proposed", 1},
    };
    // Case 1: 'proposed' then 'approved' leaves approved and no decision. Case 2: the reverse
    // leaves proposed and one decision. The later row wins in both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The store folder and the daemon store are both made anew per case, so the second case
        // starts with nothing stored.
        fs::remove_all(store_file.parent_path());
        db = db::Db::open(dir / (std::string(c.status) + ".db"));
        auto st = store();
        st->exec(std::string("INSERT INTO agent_actions VALUES ") + c.rows);
        auto s = source();
        EXPECT_EQ(s->reindex(*db, {}), 1u);
        EXPECT_EQ(decisions(s->take_events()).size(), c.decisions);
        for (int pass = 2; pass <= 4; ++pass) {
            SCOPED_TRACE(pass);
            EXPECT_EQ(s->reindex(*db, {}), 0u);
            EXPECT_TRUE(s->take_events().empty());
            EXPECT_EQ(json::get_string(extra("dorvik:action:x"), "status"), c.status);
        }
    }
}

TEST_F(Fixture, DecisionIdDropsEveryLeadingPrefix) {
    // The id repeats the item prefix twice before "z".
    store()->exec(
        "INSERT INTO agent_actions VALUES ('dorvik:action:dorvik:action:z', 0, 't', "
        "'', 'proposed', NULL, NULL);");
    auto s = source();
    s->reindex(*db, {});
    auto d = decisions(s->take_events());
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].id, "z");
    // Every leading "dorvik:action:" is dropped, and only at the start: the prefix alone gives "",
    // and one behind "a:" is kept.
    EXPECT_EQ(decision_id("dorvik:action:"), "");
    EXPECT_EQ(decision_id("a:dorvik:action:"), "a:dorvik:action:");
}

TEST_F(Fixture, OnlyTheNewest200SyncRuns) {
    // One transaction, so all 250 rows commit at once.
    std::string sql = "BEGIN;";
    for (int i = 0; i < 240; ++i)  // times 1..240 s
        sql += fmt::format("INSERT INTO sync_runs VALUES ('r{}', 'j', 'ok', {}, 0, NULL);", i,
                           (i + 1) * 1000);
    for (int i = 0; i < 10; ++i)  // no time: after every timed run
        sql += fmt::format("INSERT INTO sync_runs VALUES ('n{}', 'j', 'ok', NULL, 0, NULL);", i);
    sql += "COMMIT;";
    store()->exec(sql);

    auto s = source();
    // 250 rows, 200 kept: the timed runs r40..r239 (times 41..240 s). r0..r39 and all ten untimed
    // runs are cut.
    EXPECT_EQ(s->reindex(*db, {}), 200u);
    EXPECT_TRUE(db->item("dorvik:sync:r239"));
    EXPECT_TRUE(db->item("dorvik:sync:r40"));
    EXPECT_FALSE(db->item("dorvik:sync:r39"));
    EXPECT_FALSE(db->item("dorvik:sync:n0"));
}

TEST(DorvikItems, EqualTimesKeepTheTableOrderAcrossTheCut) {
    // build_items is called directly on in-memory tables, with 202 runs sharing one time.
    Tables t;
    for (int i = 0; i < 202; ++i)
        t.sync_runs.push_back(bj::object{{"id", fmt::format("r{}", i)}, {"started_at", 5}});
    auto items = build_items(t, "en");
    // With equal times, the first 200 rows in table order survive (r0..r199), so ordering by time
    // keeps ties as they came.
    ASSERT_EQ(items.size(), 200u);
    EXPECT_EQ(items.front().id, "dorvik:sync:r0");
    EXPECT_EQ(items.back().id, "dorvik:sync:r199");
}

TEST_F(Fixture, MissingTableWarnsOnceAndTheRestIsIndexed) {
    WarnLines warns;
    // The alerts table is missing and jobs lacks most of its columns.
    store(R"sql(
CREATE TABLE projects (id, slug);
CREATE TABLE agent_actions (id, at, tool_name, preview, status, project_id, origin);
CREATE TABLE jobs (id, label);
CREATE TABLE sync_runs (id, job, status, started_at, accounts_failed, error);
INSERT INTO agent_actions VALUES ('a', 0, 't', '', 'done', NULL, NULL);
INSERT INTO jobs VALUES ('j', 'Label');
)sql");
    auto s = source();
    // The action and the job are still indexed: 2 items despite the missing table.
    EXPECT_EQ(s->reindex(*db, {}), 2u);
    EXPECT_TRUE(db->item("dorvik:job:j"));
    // Only the first problem is logged. warned() stays set, so a second pass on the same source
    // adds no line.
    EXPECT_TRUE(s->warned());
    auto lines = warns.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("dorvik: unreadable table alerts: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(degraded indexing)"), std::string::npos);
    // The missing columns of "jobs" came later in the same pass: not logged.
    s->reindex(*db, {});
    EXPECT_EQ(warns.lines().size(), 1u);
}

TEST_F(Fixture, MissingColumnsAreNamed) {
    WarnLines warns;
    // jobs lacks step and lane. The columns it has are declared out of the usual order.
    store(R"sql(
CREATE TABLE projects (id, slug);
CREATE TABLE agent_actions (id, at, tool_name, preview, status, project_id, origin);
CREATE TABLE alerts (id, kind, level, title, detail, first_seen_at, resolved_at, project_id);
CREATE TABLE jobs (id, status, label, project_id, error, queued_at);
CREATE TABLE sync_runs (id, job, status, started_at, accounts_failed, error);
INSERT INTO jobs VALUES ('j', 'queued', 'L', NULL, NULL, 1000);
)sql");
    auto s = source();
    EXPECT_EQ(s->reindex(*db, {}), 1u);
    ASSERT_EQ(warns.lines().size(), 1u);
    EXPECT_NE(warns.lines()[0].find(
                  R"(dorvik: columns missing from jobs: ["step", "lane"] (degraded indexing))"),
              std::string::npos)
        << warns.lines()[0];
    // Missing columns read as null in extra; present ones are used.
    EXPECT_EQ(json::write(extra("dorvik:job:j")),
              R"({"lane":null,"project":null,"status":"queued","step":null})");
}

TEST_F(Fixture, CorruptStoreFailsThePassQuietly) {
    WarnLines warns;
    // 8192 bytes of 'x' are not an SQLite store. The pass fails with one warning and must leave
    // the bytes as they were.
    test::write_file(store_file, std::string(8192, 'x'));
    auto s = source();
    EXPECT_EQ(s->reindex(*db, {}), 0u);
    EXPECT_TRUE(s->take_events().empty());
    auto lines = warns.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("dorvik: "), std::string::npos);
    EXPECT_EQ(test::read_file(store_file), std::string(8192, 'x'));
}

TEST_F(Fixture, StoreThatIsNotARegularFileFailsThePassWithoutBlocking) {
    WarnLines warns;
    fs::create_directories(store_file.parent_path());
    // A FIFO at the store path: opening one for reading can block until a writer comes. The test
    // only passes if reindex returns.
    ASSERT_EQ(::mkfifo(store_file.c_str(), 0600), 0);
    auto s = source();
    EXPECT_EQ(s->reindex(*db, {}), 0u);
    EXPECT_TRUE(s->take_events().empty());
    ASSERT_EQ(warns.lines().size(), 1u);
    EXPECT_NE(warns.lines()[0].find("dorvik: "), std::string::npos);
}

// The daemon's own store locked while an action newly waits for a decision: the failed pass
// raises nothing, and the retry raises the decision once.
TEST_F(Fixture, OwnStoreFailingRaisesTheDecisionOnceAfterTheRetry) {
    auto st = store();
    auto s = source();
    EXPECT_EQ(s->reindex(*db, {}), 0u);  // empty tables
    st->exec("INSERT INTO agent_actions VALUES ('a', 0, 't', '', 'proposed', NULL, NULL);");
    {
        WarnLines warns;
        sqlite3* own = nullptr;
        // A second connection takes the daemon store exclusively, so the pass cannot write its
        // items.
        ASSERT_EQ(sqlite3_open(paths.db_file.c_str(), &own), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(own, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(s->reindex(*db, {}), 0u);  // waits for the store's busy time-out
        EXPECT_TRUE(s->take_events().empty());
        sqlite3_exec(own, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(own);
        ASSERT_EQ(warns.lines().size(), 1u);
        EXPECT_NE(warns.lines()[0].find("dorvik: source locked, retrying on the next pass"),
                  std::string::npos)
            << warns.lines()[0];
    }
    // Nothing was stored by the failed pass, so the next pass still sees the action as new.
    EXPECT_FALSE(db->item("dorvik:action:a"));

    EXPECT_EQ(s->reindex(*db, {}), 1u);
    auto events = s->take_events();
    // The retry writes the action and raises its decision once. The empty strings stand for the
    // missing project and preview.
    EXPECT_EQ(decisions(events), (std::vector<events::DorvikDecision>{{"a", "", "t", ""}}));
    EXPECT_EQ(s->reindex(*db, {}), 0u);
    EXPECT_TRUE(s->take_events().empty());
}

TEST_F(Fixture, LockedStoreIsRetriedAtTheNextPass) {
    WarnLines warns;
    auto st = store();
    st->exec("INSERT INTO agent_actions VALUES ('a', 0, 't', '', 'proposed', NULL, NULL);");
    // The fixture's own connection now holds the dorvik store exclusively, so the source cannot
    // read it.
    st->exec("BEGIN EXCLUSIVE;");
    auto s = source();
    EXPECT_EQ(s->reindex(*db, {}), 0u);  // waits the 2-second busy time-out
    EXPECT_TRUE(s->take_events().empty());
    ASSERT_EQ(warns.lines().size(), 1u);
    EXPECT_NE(warns.lines()[0].find("dorvik: source locked, retrying on the next pass"),
              std::string::npos);

    // Ending the transaction frees the store. The next pass reads the action and raises its
    // decision.
    st->exec("COMMIT;");
    EXPECT_EQ(s->reindex(*db, {}), 1u);
    EXPECT_EQ(decisions(s->take_events()).size(), 1u);
}

}  // namespace
}  // namespace tolvane::sources::dorvik
