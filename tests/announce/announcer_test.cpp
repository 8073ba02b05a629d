// The announcer's rules with an explicit clock and a recording Effects: which session state
// sequences are announced, the 5-second repeat window, the batching of DORVIK decisions, the
// seeding from the store and the recovery after a lag.
#include "announce/announcer.hpp"

#include "announce/fake_effects.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace tolvane::announce {
namespace {

using events::CoreEvent;
using events::DorvikDecision;
using events::SessionState;
using test::FakeEffects;

// Builds an Announcer over a recording FakeEffects. The settings lambda keeps a pointer to this
// Harness, so a test can change h.settings after construction and later handle calls see it. Each
// test therefore uses its Harness in place.
struct Harness {
    std::shared_ptr<FakeEffects> effects = std::make_shared<FakeEffects>();
    config::Settings settings{};
    std::shared_ptr<Announcer> announcer;

    // By default there is no store and no event channel, so nothing is seeded, stored or
    // published.
    explicit Harness(std::shared_ptr<db::Db> db = nullptr,
                     std::optional<Announcer::Sender> events = std::nullopt) {
        announcer = std::make_shared<Announcer>(
            effects, [this] { return settings; }, std::move(events), std::move(db));
    }
};

// The expected texts below come from these fields: id "s1" gives the text "Title s1 is done." and
// the notification title "proj-s1".
SessionState session(std::string id, std::string state) {
    return SessionState{id, std::move(state), "Title " + id, "proj-" + id};
}

// ---------------------------------------------------------------------------------------
// Session states

struct Step {
    std::string id;
    std::string state;
    // The explicit clock, in seconds, passed to handle for this step.
    double at;
};

struct SequenceCase {
    // The parameter name generator at the instantiation uses this as the test's name.
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> announced;  // texts, in order
};

class SessionSequences : public ::testing::TestWithParam<SequenceCase> {};

// Steps run in order. The test compares both the returned texts and the bodies FakeEffects
// received, so every returned announcement must also have been delivered.
TEST_P(SessionSequences, AnnounceExactlyTheExpectedChanges) {
    Harness h;
    std::vector<std::string> announced;
    for (const auto& step : GetParam().steps)
        if (auto text = h.announcer->handle(session(step.id, step.state), step.at))
            announced.push_back(*text);
    EXPECT_EQ(announced, GetParam().announced);
    EXPECT_EQ(h.effects->bodies(), GetParam().announced);
}

// "done" is announced only after "working", while "waiting" is announced even on first sight. In
// waiting_again, the waiting at 104.9 is 4.9 s after 100 and is dropped, but at 105 (exactly 5 s)
// it is announced. In done_twice, the done at 3 is dropped (2 s after 1), and the done at 6.5 is
// announced because it is 5.5 s after the announced one at 1. This shows the session window counts
// from the last announcement, not from a dropped repeat.
INSTANTIATE_TEST_SUITE_P(
    Rules, SessionSequences,
    ::testing::Values(
        SequenceCase{
            "working_then_done", {{"a", "working", 0}, {"a", "done", 1}}, {"Title a is done."}},
        SequenceCase{"idle_then_done", {{"a", "idle", 0}, {"a", "done", 1}}, {}},
        SequenceCase{"first_seen_done", {{"a", "done", 0}}, {}},
        SequenceCase{
            "first_seen_waiting", {{"a", "waiting", 0}}, {"Title a is waiting for your answer."}},
        SequenceCase{"waiting_twice",
                     {{"a", "waiting", 0}, {"a", "waiting", 10}},
                     {"Title a is waiting for your answer."}},
        SequenceCase{"waiting_again_within_5s",
                     {{"a", "waiting", 100}, {"a", "working", 101}, {"a", "waiting", 104.9}},
                     {"Title a is waiting for your answer."}},
        SequenceCase{
            "waiting_again_after_5s",
            {{"a", "waiting", 100}, {"a", "working", 101}, {"a", "waiting", 105}},
            {"Title a is waiting for your answer.", "Title a is waiting for your answer."}},
        SequenceCase{"done_twice_within_5s",
                     {{"a", "working", 0},
                      {"a", "done", 1},
                      {"a", "working", 2},
                      {"a", "done", 3},
                      {"a", "working", 4},
                      {"a", "done", 6.5}},
                     {"Title a is done.", "Title a is done."}},
        SequenceCase{"sessions_are_independent",
                     {{"a", "waiting", 0},
                      {"b", "waiting", 0.1},
                      {"a", "working", 0.2},
                      {"b", "working", 0.3},
                      {"b", "done", 0.4}},
                     {"Title a is waiting for your answer.", "Title b is waiting for your answer.",
                      "Title b is done."}},
        SequenceCase{"waiting_then_done_is_not_from_working",
                     {{"a", "waiting", 0}, {"a", "done", 10}},
                     {"Title a is waiting for your answer."}}),
    [](const auto& info) { return info.param.name; });

// Events other than session states and decisions yield no text and reach no effect.
TEST(Announcer, IgnoresOtherEvents) {
    Harness h;
    EXPECT_FALSE(h.announcer->handle(events::ItemsIndexed{"claude", 3}, 0));
    EXPECT_FALSE(h.announcer->handle(events::Announcement{"x"}, 0));
    EXPECT_FALSE(h.announcer->handle(events::JobFinished{"j", true, "a"}, 0));
    EXPECT_TRUE(h.effects->notifications().empty());
}

struct SwitchCase {
    bool voice;
    bool auto_summary;
    bool spoken;
    // In these cases the flag of each expected summary request equals the voice switch.
    std::vector<FakeEffects::Summary> summaries;
};

class DoneSwitches : public ::testing::TestWithParam<SwitchCase> {};

// Whatever the switches, the notification is always sent, with the project as title. Only speaking
// and summarising depend on voice and auto_summary.
TEST_P(DoneSwitches, NotifySpeakAndSummarise) {
    const auto& c = GetParam();
    Harness h;
    h.settings.voice = c.voice;
    h.settings.auto_summary = c.auto_summary;
    h.announcer->handle(session("s1", "working"), 0);
    ASSERT_TRUE(h.announcer->handle(session("s1", "done"), 1));
    EXPECT_EQ(h.effects->notifications(),
              (std::vector<FakeEffects::Notification>{{"proj-s1", "Title s1 is done."}}));
    EXPECT_EQ(h.effects->spoken().size(), c.spoken ? 1u : 0u);
    EXPECT_EQ(h.effects->summaries(), c.summaries);
}

INSTANTIATE_TEST_SUITE_P(Switches, DoneSwitches,
                         ::testing::Values(SwitchCase{true, true, true, {{"s1", true}}},
                                           SwitchCase{false, true, false, {{"s1", false}}},
                                           SwitchCase{true, false, true, {}},
                                           SwitchCase{false, false, false, {}}));

TEST(Announcer, WaitingStartsNoSummaryAndSpeaksInTheChosenLanguage) {
    Harness h;
    // The constructor argument selects the language of the texts that FakeEffects produces. The
    // announcer is rebuilt so that its effects are these.
    h.effects = std::make_shared<FakeEffects>("fr");
    h.announcer = std::make_shared<Announcer>(
        h.effects,
        [] {
            // All three switches are on, yet a waiting state requests no summary.
            return config::Settings{true, true, true};
        },
        std::nullopt, nullptr);
    EXPECT_EQ(h.announcer->handle(session("s", "waiting"), 0), "Title s attend ta réponse.");
    EXPECT_EQ(h.effects->spoken(), std::vector<std::string>{"Title s attend ta réponse."});
    EXPECT_TRUE(h.effects->summaries().empty());
}

// ---------------------------------------------------------------------------------------
// DORVIK decisions

struct BatchCase {
    std::size_t decisions;
    std::vector<std::string> messages;
};

class DecisionBatches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(DecisionBatches, GatheredForTenSecondsThenAnnounced) {
    ::unsetenv("DORVIK_WEB");
    Harness h;
    h.settings.voice = true;
    for (std::size_t i = 0; i < GetParam().decisions; ++i) {
        auto n = std::to_string(i + 1);
        h.announcer->handle(DorvikDecision{"act" + n, "shop" + n, "tool" + n, "preview"},
                            100 + 0.5 * static_cast<double>(i));
    }
    // 109.9 is 0.1 s before the first decision's 10-second mark.
    EXPECT_TRUE(h.announcer->flush_dorvik(109.9).empty());
    EXPECT_TRUE(h.effects->notifications().empty());

    EXPECT_EQ(h.announcer->flush_dorvik(110), GetParam().messages);
    std::vector<FakeEffects::Notification> expected;
    for (const auto& m : GetParam().messages)
        expected.push_back({"DORVIK", m + " http://127.0.0.1:3000/decider"});
    EXPECT_EQ(h.effects->notifications(), expected);
    EXPECT_EQ(h.effects->spoken(), GetParam().messages);
    EXPECT_EQ(h.announcer->pending(), 0u);
    // A flushed batch leaves nothing behind for later flushes.
    EXPECT_TRUE(h.announcer->flush_dorvik(200).empty());
}

// Up to three decisions are announced one message each, in arrival order. Four collapse into one
// message that gives the count.
INSTANTIATE_TEST_SUITE_P(
    Counts, DecisionBatches,
    ::testing::Values(
        BatchCase{1, {"DORVIK: an action is waiting for your decision: tool1, project shop1."}},
        BatchCase{3,
                  {"DORVIK: an action is waiting for your decision: tool1, project shop1.",
                   "DORVIK: an action is waiting for your decision: tool2, project shop2.",
                   "DORVIK: an action is waiting for your decision: tool3, project shop3."}},
        BatchCase{4, {"DORVIK: 4 actions are waiting for your decision."}}));

TEST(Announcer, SameDecisionWithinFiveSecondsIsQueuedOnce) {
    Harness h;
    h.announcer->queue_dorvik("x", "p", "t", 0);
    h.announcer->queue_dorvik("x", "p", "t", 3);
    EXPECT_EQ(h.announcer->pending(), 1u);
    // The repeat refreshed its time: 4.9 s after it, still a repeat; 5 s after, queued again.
    h.announcer->queue_dorvik("x", "p", "t", 7.9);
    EXPECT_EQ(h.announcer->pending(), 1u);
    // 12.9 is exactly 5 s after the refreshed time 7.9. As with sessions, exactly 5 s is outside
    // the window.
    h.announcer->queue_dorvik("x", "p", "t", 12.9);
    EXPECT_EQ(h.announcer->pending(), 2u);
}

TEST(Announcer, EmptyToolAndProjectLeaveTheirPlacesEmpty) {
    Harness h;
    h.announcer->queue_dorvik("x", "", "", 0);
    EXPECT_EQ(
        h.announcer->flush_dorvik(std::numeric_limits<double>::max()),
        std::vector<std::string>{"DORVIK: an action is waiting for your decision: , project ."});
}

TEST(Announcer, WebBaseFromTheEnvironment) {
    // A missing or whitespace-only value gives the default. Any other value is returned untouched,
    // spaces and trailing slashes included.
    EXPECT_EQ(web_base_from(std::nullopt), "http://127.0.0.1:3000");
    EXPECT_EQ(web_base_from(" \t "), "http://127.0.0.1:3000");
    EXPECT_EQ(web_base_from(" http://shop:8080// "), " http://shop:8080// ");

    ::setenv("DORVIK_WEB", "https://dorvik.example//", 1);
    // The variable is unset right after construction, yet web_base still holds it, so the
    // constructor reads it once.
    Harness h;
    ::unsetenv("DORVIK_WEB");
    EXPECT_EQ(h.announcer->web_base(), "https://dorvik.example//");
    h.announcer->queue_dorvik("x", "p", "t", 0);
    h.announcer->flush_dorvik(10);
    ASSERT_EQ(h.effects->notifications().size(), 1u);
    // The trailing slashes kept by web_base are dropped when the link is built: "//" plus
    // "/decider" becomes "/decider".
    EXPECT_TRUE(h.effects->notifications()[0].body.ends_with(" https://dorvik.example/decider"));
}

// ---------------------------------------------------------------------------------------
// With the store and the channel

db::Item action(std::string id, std::string status, double at, std::string project = "shop",
                std::string tool = "reprice") {
    db::Item item;
    // Stored ids carry this prefix. Recovery matches them against the bare ids raised through
    // queue_dorvik.
    item.id = "dorvik:action:" + id;
    item.source = "dorvik";
    item.kind = "dorvik_action";
    item.title = tool + " " + project;
    item.at = at;
    item.project = project;
    // extra holds the status that recovery reads; only "proposed" actions are recovered.
    item.extra = boost::json::object{{"at", at},
                                     {"origin", nullptr},
                                     {"project", project},
                                     {"status", status},
                                     {"tool_name", tool}};
    return item;
}

struct StoreFixture : ::testing::Test {
    test::TempDir dir;
    // Each test gets a fresh store in its own temporary directory.
    std::shared_ptr<db::Db> db = db::Db::open(dir / "core.db");
};

TEST_F(StoreFixture, SeededStateDecidesTheFirstEvent) {
    db::SessionRow row;
    row.id = "s1";
    row.state = "working";
    row.title = "Title s1";
    db->upsert_session(row);
    row.id = "s2";
    row.state = "waiting";
    db->upsert_session(row);

    // Seeding gives s1 "working" and s2 "waiting". So "done" for s1 is announced at once, while
    // "waiting" for s2 counts as no change.
    Harness h(db);
    h.announcer->seed_from_db();
    EXPECT_EQ(h.announcer->state_of("s1"), "working");
    EXPECT_EQ(h.announcer->handle(session("s1", "done"), 0), "Title s1 is done.");
    EXPECT_FALSE(h.announcer->handle(session("s2", "waiting"), 0));
}

TEST_F(StoreFixture, AnnouncementsAreStoredAndPublished) {
    // The Harness gets its own copy of the sender. rx subscribes before any event, so it sees
    // every announcement from then on.
    auto [tx, first] = runtime::Broadcast<CoreEvent>::channel(256);
    auto rx = tx.subscribe();
    Harness h(db, tx);
    h.announcer->handle(session("s1", "waiting"), 0);
    h.announcer->queue_dorvik("a1", "shop", "reprice", 0);
    h.announcer->flush_dorvik(10);

    std::vector<std::string> published;
    // Entries that hold no CoreEvent are skipped; only the events themselves are collected.
    while (auto r = rx.try_recv())
        if (auto* e = std::get_if<CoreEvent>(&*r))
            published.push_back(std::get<events::Announcement>(*e).text);
    const std::vector<std::string> texts{
        "Title s1 is waiting for your answer.",
        "DORVIK: an action is waiting for your decision: reprice, project shop."};
    EXPECT_EQ(published, texts);

    // The two "announce" rows are the store's only events: prune everything and count them.
    EXPECT_EQ(db->prune(-1e9), 2);
}

// Seeding at start marks "old" as seen. Of the four items indexed later, "done" is skipped as
// accepted, and "queued" was already raised through the channel at 10. That leaves "late" and the
// doubly prefixed "new", which makes pending 3.
TEST_F(StoreFixture, RecoveryQueuesOnlyProposalsNeverSeen) {
    db->index_batch(std::vector<db::Item>{action("old", "proposed", 1)});
    Harness h(db);
    h.announcer->seed_from_db();  // "old" was waiting at start: not announced again

    db->index_batch(
        std::vector<db::Item>{action("queued", "proposed", 2), action("done", "accepted", 3),
                              action("dorvik:action:new", "proposed", 4, "other", "mail"),
                              action("late", "proposed", 5, "third", "pay")});
    h.announcer->queue_dorvik("queued", "shop", "reprice", 10);  // came through the channel
    h.announcer->recover_dorvik(11);
    EXPECT_EQ(h.announcer->pending(), 3u);

    // Items raised through the channel come first, then recovered ones, newest first: "late" (at
    // 5) before "new" (at 4).
    EXPECT_EQ(h.announcer->flush_dorvik(20),
              (std::vector<std::string>{
                  "DORVIK: an action is waiting for your decision: reprice, project shop.",
                  "DORVIK: an action is waiting for your decision: pay, project third.",
                  "DORVIK: an action is waiting for your decision: mail, project other."}));
    // After the flush every proposal in the store is marked seen, so a new recovery queues
    // nothing.
    h.announcer->recover_dorvik(30);  // all seen now
    EXPECT_EQ(h.announcer->pending(), 0u);
}

// Stored with ids "dorvik:action:a" and "dorvik:action:dorvik:action:b". Recovery strips both
// prefixes, giving "a" and "b".
TEST_F(StoreFixture, RecoveredDecisionsComeNewestFirst) {
    db->index_batch(std::vector<db::Item>{action("a", "proposed", 1, "p1", "t1"),
                                          action("dorvik:action:b", "proposed", 2, "p2", "t2")});
    Harness h(db);
    // Recovery at time 0 records that time for each recovered id. That recorded time is what the
    // 5-second repeat window below is measured from.
    h.announcer->recover_dorvik(0);
    // Flushing at 10 releases the batch 10 s after recovery. The newer item (at 2) comes before
    // the older one (at 1).
    EXPECT_EQ(h.announcer->flush_dorvik(10),
              (std::vector<std::string>{
                  "DORVIK: an action is waiting for your decision: t2, project p2.",
                  "DORVIK: an action is waiting for your decision: t1, project p1."}));
    // The id without its prefixes is what was seen: raising "b" again is a repeat within 5 s.
    h.announcer->queue_dorvik("b", "p2", "t2", 3);
    EXPECT_EQ(h.announcer->pending(), 0u);
}

}  // namespace
}  // namespace tolvane::announce
