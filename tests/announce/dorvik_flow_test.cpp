// The dorvik source and the announcer together, as the daemon runs them: the decisions a pass
// raises become one batch of announcements, and after a restart neither the source nor the
// announcer's recovery raises the stored proposals again.
#include "announce/announcer.hpp"

#include "announce/fake_effects.hpp"
#include "sources/dorvik.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

namespace tolvane::announce {
namespace {

TEST(DorvikFlow, DecisionsOfAPassAreAnnouncedOnceAcrossARestart) {
    ::unsetenv("DORVIK_WEB");
    test::TempDir dir;
    auto paths = config::Paths::under(dir / "home");
    auto db = db::Db::open(paths.db_file);
    const auto root = dir / "dorvik-hub";
    std::filesystem::create_directories(root / "data");

    sqlite3* qmx = nullptr;
    ASSERT_EQ(sqlite3_open((root / "data" / "qmx.db").c_str(), &qmx), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(qmx, R"sql(
CREATE TABLE projects (id, slug);
CREATE TABLE agent_actions (id, at, tool_name, preview, status, project_id, origin);
INSERT INTO projects VALUES ('p1', 'boutique');
INSERT INTO agent_actions VALUES
  ('a1', 1000, 'refund', 'Refund order 12', 'proposed', 'p1', NULL),
  ('a2', 2000, 'reprice', 'Lower price', 'proposed', NULL, NULL),
  ('a3', 3000, 'mail', 'Send mail', 'accepted', 'p1', NULL);
)sql",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(qmx);

    auto effects = std::make_shared<test::FakeEffects>();
    auto settings = [] { return config::Settings{}; };

    // First run: the pass raises two decisions; the announcer batches them.
    {
        sources::dorvik::DorvikSource source(root, paths);
        Announcer announcer(effects, settings, std::nullopt, db);
        announcer.seed_from_db();
        EXPECT_EQ(source.reindex(*db, {}), 3u);
        for (const auto& e : source.take_events())
            announcer.handle(e, 100);
        EXPECT_TRUE(announcer.flush_dorvik(105).empty());
        EXPECT_EQ(announcer.flush_dorvik(110),
                  (std::vector<std::string>{
                      "DORVIK: an action is waiting for your decision: refund, project boutique.",
                      "DORVIK: an action is waiting for your decision: reprice, project ."}));
        announcer.recover_dorvik(120);  // both were queued already
        EXPECT_EQ(announcer.pending(), 0u);
    }

    // After a restart: the source rewrites the items silently, and the proposals stored at
    // start are not recovered.
    sources::dorvik::DorvikSource source(root, paths);
    Announcer announcer(effects, settings, std::nullopt, db);
    announcer.seed_from_db();
    EXPECT_EQ(source.reindex(*db, {}), 3u);
    for (const auto& e : source.take_events())
        announcer.handle(e, 200);
    announcer.recover_dorvik(201);
    EXPECT_EQ(announcer.pending(), 0u);
    EXPECT_EQ(effects->notifications().size(), 2u);
}

}  // namespace
}  // namespace tolvane::announce
