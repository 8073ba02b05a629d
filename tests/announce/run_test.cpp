// The announcer's task on a real runtime and channel, with short periods: events handled as
// they come, a due batch flushed by the tick, the reread of pending decisions after a lag,
// the drain and flush at stop, and the end of the channel.
#include "announce/announcer.hpp"

#include "announce/fake_effects.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "support/support.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

namespace tolvane::announce {
namespace {

using namespace std::chrono_literals;
using events::CoreEvent;
using test::eventually;
using test::FakeEffects;
using Channel = runtime::Broadcast<CoreEvent>;

// Builds an index item shaped like a pending DORVIK action: the id carries the "dorvik:action:"
// prefix, extra holds status "proposed" and the tool name, and the tool is also the title; `at` is
// the item's time as given.
db::Item proposed(std::string id, double at, std::string tool) {
    db::Item item;
    item.id = "dorvik:action:" + id;
    item.source = "dorvik";
    item.kind = "dorvik_action";
    item.title = tool;
    item.at = at;
    item.project = "shop";
    item.extra = boost::json::object{
        {"project", "shop"}, {"status", "proposed"}, {"tool_name", std::move(tool)}};
    return item;
}

// The expected body for a single pending decision on project "shop"; the announcer's bodies for
// decisions add the decider link after it, which the tests append.
std::string one(const std::string& tool) {
    return "DORVIK: an action is waiting for your decision: " + tool + ", project shop.";
}

// Members are destroyed in reverse order, so the runtime outlives the announcer, the store and the
// temporary directory.
struct RunFixture : ::testing::Test {
    runtime::Runtime rt{runtime::Runtime::Sizes{1, 2}};
    test::TempDir dir;
    std::shared_ptr<db::Db> db = db::Db::open(dir / "core.db");
    std::shared_ptr<FakeEffects> effects = std::make_shared<FakeEffects>();
    std::shared_ptr<Announcer> announcer;
    runtime::Notify stop;

    // Unsets DORVIK_WEB before building the announcer, gives it default settings and seeds it from
    // the store as the store is at this moment; the lag test depends on that moment, indexing one
    // item before this call and one after.
    void make(Timing timing, std::optional<Announcer::Sender> events = std::nullopt) {
        ::unsetenv("DORVIK_WEB");
        announcer = std::make_shared<Announcer>(
            effects, [] { return config::Settings{}; }, std::move(events), db, std::move(timing));
        announcer->seed_from_db();
    }
    // The lambda holds its own copies of the announcer pointer and the stop notification; it is
    // mutable so the receiver can be moved into run.
    runtime::Task start(Channel::Receiver rx) {
        return runtime::spawn(rt.executor(),
                              [a = announcer, rx = std::move(rx), stop = stop]() mutable {
                                  return Announcer::run(a, std::move(rx), stop);
                              });
    }
    // Matches on a prefix because decision bodies end with the decider link.
    bool has_body(const std::string& prefix) {
        for (const auto& b : effects->bodies())
            if (b.starts_with(prefix)) return true;
        return false;
    }
};

// The "working" state yields no body: exactly two arrive, the session's "done" first and the
// decision second.
TEST_F(RunFixture, HandlesEventsAndFlushesDueBatchesOnTheTick) {
    auto [tx, held] = Channel::channel(256);
    make(Timing{{}, 20ms, 5, 0.2}, tx);
    auto rx = tx.subscribe();
    auto task = start(std::move(rx));

    tx.send(events::SessionState{"s1", "working", "Alpha", "alpha"});
    tx.send(events::SessionState{"s1", "done", "Alpha", "alpha"});
    tx.send(events::DorvikDecision{"a1", "shop", "reprice", "p"});
    ASSERT_TRUE(eventually([&] { return effects->bodies().size() == 2; }));
    auto bodies = effects->bodies();
    EXPECT_EQ(bodies[0], "Alpha is done.");
    EXPECT_EQ(bodies[1], one("reprice") + " http://127.0.0.1:3000/decider");

    stop.notify();
    EXPECT_TRUE(task.wait_blocking(5s));
    EXPECT_EQ(task.error(), nullptr);
}

// The windows are held in memory and measured on the steady clock: a wall clock set back an
// hour neither silences a session's next announcement nor holds a batch for that hour.
TEST_F(RunFixture, AWallClockSetBackNeitherSilencesNorHolds) {
    // Atomics, because the clock functions read them on the runtime's thread while the test
    // changes them.
    std::atomic<double> wall = 1'800'000'000, steady = 1000;
    auto [tx, held] = Channel::channel(256);
    make(Timing{{[&] { return wall.load(); }, [&] { return steady.load(); }}, 20ms, 5, 10});
    auto task = start(tx.subscribe());

    tx.send(events::SessionState{"s", "waiting", "Alpha", "alpha"});
    tx.send(events::DorvikDecision{"a1", "shop", "reprice", "p"});
    tx.send(events::SessionState{"s", "working", "Alpha", "alpha"});
    tx.send(events::SessionState{"t", "waiting", "Beta", "beta"});  // handled after the rest
    // Two bodies come out before the clocks move; the other two need the ten steady seconds below.
    ASSERT_TRUE(eventually([&] { return effects->bodies().size() == 2; }));

    // An hour back on the wall while ten seconds pass.
    wall = wall - 3600;
    steady = steady + 10;
    // Announced a second time, as the two Alpha bodies expected below show, although the wall
    // clock now reads an hour earlier than at the first one.
    tx.send(events::SessionState{"s", "waiting", "Alpha", "alpha"});
    EXPECT_TRUE(eventually([&] { return effects->bodies().size() == 4; }));
    stop.notify();
    EXPECT_TRUE(task.wait_blocking(5s));
    auto bodies = effects->bodies();
    std::sort(bodies.begin(), bodies.end());  // the tick may come before or after the event
    EXPECT_EQ(bodies, (std::vector<std::string>{
                          "Alpha is waiting for your answer.", "Alpha is waiting for your answer.",
                          "Beta is waiting for your answer.",
                          one("reprice") + " http://127.0.0.1:3000/decider"}));
}

// The last Timing value is 1000 here, against 0.2 in the first test, so no batch comes due during
// the test; only the stop can drain the three queued events. Beta is expected first though sent
// last, so the two decisions reach the effects together at the stop's flush, in their order.
TEST_F(RunFixture, StopDrainsQueuedEventsAndAnnouncesThePendingBatchAtOnce) {
    auto [tx, held] = Channel::channel(256);
    make(Timing{{}, 20ms, 5, 1000});
    auto task = start(tx.subscribe());

    tx.send(events::DorvikDecision{"a1", "shop", "one", "p"});
    tx.send(events::DorvikDecision{"a2", "shop", "two", "p"});
    tx.send(events::SessionState{"s", "waiting", "Beta", "beta"});
    stop.notify();
    ASSERT_TRUE(task.wait_blocking(5s));
    EXPECT_EQ(effects->bodies(),
              (std::vector<std::string>{"Beta is waiting for your answer.",
                                        one("one") + " http://127.0.0.1:3000/decider",
                                        one("two") + " http://127.0.0.1:3000/decider"}));
}

// The store's pending decisions are reread after the lag: "before" was indexed before make() and
// so is already known at seeding, "after" only afterwards, so only "fresh" may be announced.
TEST_F(RunFixture, LagRereadsPendingDecisionsFromTheStore) {
    db->index_batch(std::vector<db::Item>{proposed("before", 1, "old")});
    auto [tx, held] = Channel::channel(256);
    make(Timing{{}, 20ms, 5, 0.1});
    db->index_batch(std::vector<db::Item>{proposed("after", 2, "fresh")});

    std::mutex mu;
    std::vector<std::string> warns;
    // Keeps only WARN lines, under a mutex because the logger can call this from the announcer's
    // thread while the test reads the vector.
    log::set_capture([&](std::string_view line) {
        if (line.find(" WARN ") == std::string_view::npos) return;
        std::lock_guard lock(mu);
        warns.emplace_back(line);
    });

    // 300 events before the task reads anything: the oldest 44 are lost.
    auto rx = tx.subscribe();
    // The channel holds 256, so 300 sends before the first read lose 300 − 256 = 44; ItemsIndexed
    // only fills the channel here and is announced nothing.
    for (int i = 0; i < 300; ++i)
        tx.send(events::ItemsIndexed{"claude", 1});
    auto task = start(std::move(rx));

    EXPECT_TRUE(eventually([&] { return has_body(one("fresh")); }));
    stop.notify();
    ASSERT_TRUE(task.wait_blocking(5s));
    log::set_capture({});

    EXPECT_FALSE(has_body(one("old")));  // waiting at start: never recovered
    // Exactly one body: the reread yields "fresh" and nothing else.
    EXPECT_EQ(effects->bodies().size(), 1u);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(
        warns[0].find("announcements: 44 events lost, DORVIK decisions reread from the index"),
        std::string::npos)
        << warns[0];
}

// Effects whose first notification blocks until released: an announcer stuck on it.
class GatedEffects final : public Effects {
  public:
    // Only the first notify waits, because exchange sets entered_ and reports it was false just
    // once; later calls pass straight to the inner FakeEffects. release() may run only once, since
    // a std::promise throws on a second set_value.
    explicit GatedEffects(std::shared_ptr<FakeEffects> inner) : inner_(std::move(inner)) {}
    void notify(const std::string& title, const std::string& body) override {
        if (!entered_.exchange(true)) gate_.get_future().wait();
        inner_->notify(title, body);
    }
    void speak(const std::string& text) override { inner_->speak(text); }
    void session_summary(const std::string& id, bool voice) override {
        inner_->session_summary(id, voice);
    }
    std::string lang() override { return inner_->lang(); }
    bool entered() const { return entered_; }
    void release() { gate_.set_value(); }

  private:
    std::shared_ptr<FakeEffects> inner_;
    std::atomic<bool> entered_{false};
    std::promise<void> gate_;
};

// Built directly, without make(): no seeding from the store and DORVIK_WEB is left as it is. While
// the announcer sits in the gated first notification, 1000 sends overflow the 256-slot channel;
// after release it must warn once about lost events and announce nothing more.
TEST_F(RunFixture, FallingBehindLosesTheOldestEventsWithAWarning) {
    auto gated = std::make_shared<GatedEffects>(effects);
    auto [tx, held] = Channel::channel(256);
    announcer = std::make_shared<Announcer>(
        gated, [] { return config::Settings{}; }, std::nullopt, db, Timing{{}, 20ms, 5, 10});
    std::mutex mu;
    std::vector<std::string> warns;
    log::set_capture([&](std::string_view line) {
        // Filters on "events lost" alone, so other warnings do not count.
        if (line.find("events lost") == std::string_view::npos) return;
        std::lock_guard lock(mu);
        warns.emplace_back(line);
    });
    auto task = start(tx.subscribe());

    tx.send(events::SessionState{"s", "waiting", "Stuck", "stuck"});
    ASSERT_TRUE(eventually([&] { return gated->entered(); }));
    for (int i = 0; i < 1000; ++i)
        tx.send(events::ItemsIndexed{"claude", 1});
    gated->release();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !warns.empty();
    }));
    stop.notify();
    EXPECT_TRUE(task.wait_blocking(5s));
    log::set_capture({});
    EXPECT_EQ(effects->bodies(), std::vector<std::string>{"Stuck is waiting for your answer."});
}

// The announcer starts only after the channel has lost all its senders; the queued decision must
// still be read, and with 1000 as the last Timing value only the flush at the channel's end can
// announce it, with no stop notification at all.
TEST_F(RunFixture, EndOfTheChannelFlushesAndEnds) {
    std::optional<Channel::Receiver> rx;
    {
        auto [tx, held] = Channel::channel(256);
        make(Timing{{}, 20ms, 5, 1000});
        rx.emplace(tx.subscribe());
        tx.send(events::DorvikDecision{"a1", "shop", "last", "p"});
    }  // every sender gone
    auto task = start(std::move(*rx));
    ASSERT_TRUE(task.wait_blocking(5s));
    EXPECT_EQ(effects->bodies(),
              std::vector<std::string>{one("last") + " http://127.0.0.1:3000/decider"});
}

}  // namespace
}  // namespace tolvane::announce
