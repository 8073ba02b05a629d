// The wendril source against a run store built here: titles, status and step lines, times,
// the message language, incremental passes, and broken or locked stores.
#include "sources/wendril.hpp"

#include "fixture.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace tolvane::test {
namespace {

namespace bj = boost::json;
using sources::wendril::step_line;
using sources::wendril::WendrilSource;

// A temporary home holding a wendril store under Projects/pinwell, the folder and file that
// watch_paths names.
struct Runs : Home {
    fs::path root = paths.home / "Projects" / "pinwell";
    fs::path file = root / "wendril.db";
    std::optional<SqliteFile> store;

    void create() {
        store.emplace(file);
        // No declared types: values keep the type they were written with.
        store->exec(
            "CREATE TABLE runs (id, status, started, ended, project, recipe, video);"
            "CREATE TABLE steps (id INTEGER PRIMARY KEY, run_id, step, engine, seconds, "
            "cache_hit, status, error);");
    }
    // Values go in the table's column order. SqlValue lets tests write ids, statuses and times of
    // any SQLite type.
    void run(SqlValue id, SqlValue status, SqlValue started, SqlValue ended, SqlValue project,
             SqlValue recipe, SqlValue video) {
        store->run("INSERT INTO runs VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   {id, status, started, ended, project, recipe, video});
    }
    void step(SqlValue run_id, SqlValue name, SqlValue engine, SqlValue seconds, SqlValue cache_hit,
              SqlValue status, SqlValue error) {
        store->run(
            "INSERT INTO steps(run_id, step, engine, seconds, cache_hit, status, error) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            {run_id, name, engine, seconds, cache_hit, status, error});
    }
};

// The step name is shown, or else the engine, or else "?". A non-empty engine is added in
// parentheses. Seconds appear with one decimal only when numeric: 0.25 prints 0.2 and 3.96 prints
// 4.0. "[cache]" appears for the integer 1 only, not for 1.0 or "1". The name is not trimmed, and
// the error follows " - " even without a status.
TEST(WendrilStepLine, PiecesAppearOnlyWithTheirValues) {
    struct Case {
        const char* step;
        const char* line;
    } cases[] = {
        {R"({"step": "render", "engine": "ffmpeg", "seconds": 12, "cache_hit": 1,
             "status": "ok", "error": null})",
         "render (ffmpeg) 12.0 s [cache] : ok"},
        {R"({"engine": "tts"})", "tts (tts)"},
        {R"({"step": "", "engine": ""})", "?"},
        {R"({"seconds": 0.25, "cache_hit": 0})", "? 0.2 s"},
        {R"({"seconds": 3.96, "cache_hit": 1.0})", "? 4.0 s"},
        {R"({"seconds": "12", "cache_hit": "1"})", "?"},
        {R"({"step": "cut", "status": "failed", "error": "disk full"})",
         "cut : failed - disk full"},
        {R"({"step": " spaced ", "error": "x"})", " spaced  - x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(step_line(json::parse(c.step)->as_object()), c.line) << c.step;
    }
}

TEST(WendrilSource, NoStoreIsAQuietEmptyPass) {
    Runs r;
    LogCapture log;
    WendrilSource source(r.paths);
    EXPECT_EQ(source.name(), "wendril");
    EXPECT_EQ(source.watch_paths(), (std::vector<fs::path>{r.root, r.root / "wendril.db"}));
    EXPECT_EQ(source.reindex(*r.db, {}), 0u);
    EXPECT_TRUE(log.lines().empty());
    // The pass does not create the pinwell folder.
    EXPECT_FALSE(fs::exists(r.root));
}

TEST(WendrilSource, IndexesRunsWithTheirSteps) {
    Runs r;
    r.create();
    // Run 12's seconds, 90.5, is its ended time minus its started time. Its at comes from started:
    // 2025-06-01T10:00:00Z is 1748772000.
    r.run(std::int64_t{12}, std::string("done"), std::string("2025-06-01T10:00:00Z"),
          std::string("2025-06-01 10:01:30.5Z"), std::string("acme"), std::string("promo"),
          std::string("clip.mp4"));
    // A null status gives "status: " and "" in extra. The empty project is left out of the title
    // and gives no project. A null ended gives null seconds.
    r.run(std::int64_t{13}, nullptr, std::string("2025-06-02T08:00:00Z"), nullptr, std::string(""),
          std::string("promo"), std::string("b.mp4"));
    // The integer status 3 is treated as empty. "soon" gives at 0, and with no recipe, project or
    // video the title falls back to "run 14".
    r.run(std::int64_t{14}, std::int64_t{3}, std::string("soon"),
          std::string("2025-06-02T08:00:00Z"), nullptr, nullptr, nullptr);
    // The runs with ids 2.5 and "15" are not indexed, so only integer ids count; item 15 is
    // checked absent.
    r.run(2.5, std::string("real id"), nullptr, nullptr, nullptr, nullptr, nullptr);
    r.run(std::string("15"), std::string("text id"), nullptr, nullptr, nullptr, nullptr, nullptr);
    r.step(std::int64_t{12}, std::string("script"), std::string("llm"), 2.25, std::int64_t{0},
           std::string("ok"), nullptr);
    // A null step name shows the engine. The integer 12 seconds prints as 12.0, and cache_hit 1
    // adds "[cache]".
    r.step(std::int64_t{12}, nullptr, std::string("tts"), std::int64_t{12}, std::int64_t{1},
           std::string("ok"), nullptr);
    // A text run id of "12" does not attach this step to run 12.
    r.step(std::string("12"), std::string("orphan"), nullptr, nullptr, nullptr, nullptr, nullptr);
    r.step(std::int64_t{14}, std::string("render"), nullptr, nullptr, nullptr,
           std::string("failed"), std::string("no disk"));

    WendrilSource source(r.paths);
    EXPECT_EQ(source.reindex(*r.db, {}), 3u);

    auto run12 = r.db->item("wendril:12");
    ASSERT_TRUE(run12);
    EXPECT_EQ(run12->source, "wendril");
    EXPECT_EQ(run12->kind, "wendril_run");
    // The title joins recipe, project and video with spaces, skipping empty parts.
    EXPECT_EQ(run12->title, "promo acme clip.mp4");
    EXPECT_EQ(run12->body, "status: done\nscript (llm) 2.2 s : ok\ntts (tts) 12.0 s [cache] : ok");
    EXPECT_EQ(run12->project, "acme");
    EXPECT_DOUBLE_EQ(run12->at, 1748772000);
    EXPECT_FALSE(run12->url);
    EXPECT_EQ(json::write(run12->extra), R"({"seconds":90.5,"status":"done"})");

    auto run13 = r.db->item("wendril:13");
    ASSERT_TRUE(run13);
    EXPECT_EQ(run13->title, "promo b.mp4");
    EXPECT_EQ(run13->body, "status: ");
    EXPECT_FALSE(run13->project);
    EXPECT_EQ(json::write(run13->extra), R"({"seconds":null,"status":""})");

    auto run14 = r.db->item("wendril:14");
    ASSERT_TRUE(run14);
    EXPECT_EQ(run14->title, "run 14");
    EXPECT_EQ(run14->body, "status: \nrender : failed - no disk");
    EXPECT_EQ(run14->at, 0);
    EXPECT_EQ(json::write(run14->extra), R"({"seconds":null,"status":""})");

    EXPECT_FALSE(r.db->item("wendril:15"));
    auto events = source.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::ItemsIndexed>(events[0]), (events::ItemsIndexed{"wendril", 3}));
}

TEST(WendrilSource, WritesOnlyChangedRunsAndFollowsTheLanguage) {
    Runs r;
    r.create();
    r.run(std::int64_t{1}, std::string("running"), nullptr, nullptr, nullptr, nullptr, nullptr);
    r.run(std::int64_t{2}, std::string("done"), nullptr, nullptr, nullptr, nullptr, nullptr);
    WendrilSource source(r.paths);
    EXPECT_EQ(source.reindex(*r.db, {}), 2u);
    source.take_events();
    EXPECT_EQ(source.reindex(*r.db, {}), 0u);
    EXPECT_TRUE(source.take_events().empty());

    // A new step of run 1 rewrites run 1 only.
    r.step(std::int64_t{1}, std::string("encode"), nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(source.reindex(*r.db, {}), 1u);
    EXPECT_EQ(r.db->item("wendril:1")->body, "status: running\nencode");

    // A change of language rewrites every run.
    r.set_language("fr");
    EXPECT_EQ(source.reindex(*r.db, {}), 2u);
    EXPECT_EQ(r.db->item("wendril:2")->body, "statut : done");
}

TEST(WendrilSource, BrokenStoreCostsOnlyThePass) {
    // Each case indexes 100 runs, then breaks the store. The pass after must return 0, log exactly
    // one warning prefixed "wendril: ", emit no event, and keep all 100 items.
    std::vector<std::pair<std::string, std::function<void(Runs&)>>> cases;
    for (Damage d : all_damages) {
        cases.emplace_back(to_string(d), [d](Runs& r) { damage(r.file, d); });
    }
    cases.emplace_back("no runs table", [](Runs& r) { r.store->exec("DROP TABLE runs"); });
    cases.emplace_back("no steps table", [](Runs& r) { r.store->exec("DROP TABLE steps"); });
    for (auto& [what, breaker] : cases) {
        SCOPED_TRACE(what);
        Runs r;
        r.create();
        r.store->exec("BEGIN");
        // The 300-byte statuses push the file past 4096 bytes, so the truncated case cuts into
        // table pages.
        for (int i = 1; i <= 100; ++i) {
            r.run(std::int64_t{i}, std::string(300, 's'), nullptr, nullptr, nullptr, nullptr,
                  nullptr);
        }
        r.store->exec("COMMIT");
        WendrilSource source(r.paths);
        EXPECT_EQ(source.reindex(*r.db, {}), 100u);
        source.take_events();
        breaker(r);
        r.store.reset();

        LogCapture log;
        EXPECT_EQ(source.reindex(*r.db, {}), 0u);
        auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("wendril: "), std::string::npos) << warnings[0];
        EXPECT_TRUE(source.take_events().empty());
        EXPECT_EQ(count_items(*r.db, "wendril_run"), 100u);
        // "run 7" is the title from the first pass, showing the item was left untouched.
        EXPECT_EQ(r.db->item("wendril:7")->title, "run 7");
    }
}

TEST(WendrilSource, LockedStoreIsRetriedOnTheNextPass) {
    Runs r;
    r.create();
    r.run(std::int64_t{1}, std::string("done"), nullptr, nullptr, nullptr, nullptr, nullptr);
    WendrilSource source(r.paths);
    {
        ExclusiveLock lock(r.file);
        LogCapture log;
        // While another connection holds an exclusive transaction, the pass writes nothing and
        // logs the retry warning once.
        EXPECT_EQ(source.reindex(*r.db, {}), 0u);
        auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("wendril: source locked, retrying on the next pass"),
                  std::string::npos)
            << warnings[0];
    }
    EXPECT_EQ(source.reindex(*r.db, {}), 1u);
}

// A tool writing its store in WAL mode does not hold the pass up: the committed runs are read,
// the open transaction's are not.
TEST(WendrilSource, ReadsWhileTheToolWritesInWalMode) {
    Runs r;
    r.create();
    r.store->exec("PRAGMA journal_mode=WAL");
    r.run(std::int64_t{1}, std::string("done"), nullptr, nullptr, nullptr, nullptr, nullptr);
    // BEGIN IMMEDIATE takes SQLite's write lock and leaves run 2 uncommitted while the pass reads.
    // In WAL mode a reader still sees the last commit, so only run 1 is indexed, with no warning.
    r.store->exec("BEGIN IMMEDIATE");
    r.run(std::int64_t{2}, std::string("running"), nullptr, nullptr, nullptr, nullptr, nullptr);
    LogCapture log;
    WendrilSource source(r.paths);
    EXPECT_EQ(source.reindex(*r.db, {}), 1u);
    EXPECT_TRUE(log.warnings().empty());
    EXPECT_FALSE(r.db->item("wendril:2"));
    r.store->exec("COMMIT");
    // After the commit, the next pass writes only run 2. Run 1 is unchanged, so the count is 1.
    EXPECT_EQ(source.reindex(*r.db, {}), 1u);
    EXPECT_TRUE(r.db->item("wendril:2"));
}

}  // namespace
}  // namespace tolvane::test
