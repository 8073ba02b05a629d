// The scheduler: which tasks are due when, a real tick loop on a runtime whose first tick
// runs a watchdog step that records the bridge's start in the store, and the job spacing
// carried over a restart by the stored job runs.
#include "jobs/scheduler.hpp"
#include "db/raw_db.hpp"
#include "jobs_fixture.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>

namespace tolvane {
namespace {

using jobs::Task;

// A wall clock for a scheduler that counts its readings, one per tick, so that a test waits for
// ticks to pass rather than guessing how long they take.
struct CountingClock {
    explicit CountingClock(double start) : now(start) {}
    std::atomic<double> now;
    std::atomic<int> readings = 0;

    std::function<double()> wall() {
        return [this] {
            ++readings;
            return now.load();
        };
    }
    // Whether `n` more ticks pass.
    bool ticks_pass(int n) {
        const int from = readings;
        return test::eventually([&] { return readings >= from + n; });
    }
};

TEST(Scheduler, DueTasksTable) {
    config::Settings on, off;
    off.wa_auto = false;
    struct Case {
        const char* name;
        jobs::LastRuns last;
        bool wa_auto;
        double now;
        std::vector<Task> expected;
    } cases[] = {
        {"first tick: everything",
         {},
         true,
         10000,
         {Task::WaSummarize, Task::BriskoRefresh, Task::BridgeWatch}},
        {"wa_auto off", {}, false, 10000, {Task::BriskoRefresh, Task::BridgeWatch}},
        {"summary started 10 minutes ago",
         {{Task::WaSummarize, 9400}, {Task::BriskoRefresh, 9400}, {Task::BridgeWatch, 9999}},
         true,
         10000,
         {}},
        {"exactly at the periods",
         {{Task::WaSummarize, 8800}, {Task::BriskoRefresh, 6400}, {Task::BridgeWatch, 9880}},
         true,
         10000,
         {Task::WaSummarize, Task::BriskoRefresh, Task::BridgeWatch}},
        {"less than half a tick before the periods",
         {{Task::WaSummarize, 8814}, {Task::BriskoRefresh, 6414}, {Task::BridgeWatch, 9894}},
         true,
         10000,
         {Task::WaSummarize, Task::BriskoRefresh, Task::BridgeWatch}},
        {"more than half a tick before the periods",
         {{Task::WaSummarize, 8816}, {Task::BriskoRefresh, 6416}, {Task::BridgeWatch, 9896}},
         true,
         10000,
         {}},
        {"watchdog three ticks after its last step",
         {{Task::BridgeWatch, 9910}},
         false,
         10000,
         {Task::BriskoRefresh}},
        // Last starts in the future: the wall clock was set back (here by a day).
        {"clock set back",
         {{Task::WaSummarize, 96400}, {Task::BriskoRefresh, 96400}, {Task::BridgeWatch, 96400}},
         true,
         10000,
         {Task::WaSummarize, Task::BriskoRefresh, Task::BridgeWatch}},
        {"clock set back by less than a tick",
         {{Task::WaSummarize, 10001}, {Task::BriskoRefresh, 10001}, {Task::BridgeWatch, 10001}},
         true,
         10000,
         {Task::WaSummarize, Task::BriskoRefresh, Task::BridgeWatch}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jobs::due_tasks(c.last, c.wa_auto ? on : off, c.now), c.expected) << c.name;
    }
}

// The ticks at which each task is found due, the scheduler's way: one reading of the wall
// clock per 30 s tick, each due task's last run set to that reading.
std::map<Task, std::vector<int>> due_ticks(int ticks, double wall_seconds_per_tick) {
    config::Settings settings;
    settings.wa_auto = true;
    jobs::LastRuns last;
    std::map<Task, std::vector<int>> fired;
    for (int tick = 0; tick < ticks; ++tick) {
        const double now = 1765958400 + tick * wall_seconds_per_tick;
        for (Task task : jobs::due_tasks(last, settings, now)) {
            last[task] = now;
            fired[task].push_back(tick);
        }
    }
    return fired;
}

TEST(Scheduler, PeriodsHoldWhileTheWallClockDrifts) {
    // A wall clock 1 ppm slow reads 119.99988 s after four ticks; one 1 ppm fast reads
    // 90.00009 s after three. Either way the steps land every period, never a tick late or early.
    std::vector<int> every_fourth;
    for (int tick = 0; tick <= 120; tick += 4)
        every_fourth.push_back(tick);
    for (double wall : {30 - 30e-6, 30.0, 30 + 30e-6}) {
        SCOPED_TRACE(wall);
        auto fired = due_ticks(121, wall);
        EXPECT_EQ(fired[Task::BridgeWatch], every_fourth);
        EXPECT_EQ(fired[Task::WaSummarize], (std::vector<int>{0, 40, 80, 120}));
        EXPECT_EQ(fired[Task::BriskoRefresh], (std::vector<int>{0, 120}));
    }
}

struct StartingBridge : jobs::BridgeOps {
    std::atomic<int> starts{0};
    bool running() override { return starts > 0; }
    bool linked() override { return true; }
    bool can_start() override { return true; }
    std::optional<std::string> start() override {
        ++starts;
        return std::nullopt;
    }
    bool poll_qr() override { return false; }
    void stop_started() override {}
    void rotate_log() override {}
};

struct SilentEffects : announce::Effects {
    void notify(const std::string&, const std::string&) override {}
    void speak(const std::string&) override {}
    void session_summary(const std::string&, bool) override {}
    std::string lang() override { return "en"; }
};

std::vector<std::string> bridge_rows(const std::filesystem::path& db_file) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT session, payload FROM events WHERE kind = 'bridge' ORDER BY id",
                       -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) +
                       "|" + reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// A scheduler over a fresh store and a given bridge, ticking every 20 ms on a runtime of its
// own; the test sets its clocks, then starts it and stops it.
struct Ticking {
    using Channel = runtime::Broadcast<events::CoreEvent>;
    test::TempDir home;
    config::Paths paths = config::Paths::under(home.path());
    std::shared_ptr<db::Db> db = db::Db::open(paths.db_file);
    std::pair<Channel::Sender, Channel::Receiver> events = Channel::channel(16);
    runtime::Runtime rt;
    jobs::Scheduler s{paths, db, jobs::JobRunner::create(paths, db, events.first),
                      std::make_shared<SilentEffects>(), nullptr};
    runtime::Task task;

    explicit Ticking(std::shared_ptr<jobs::BridgeOps> bridge) {
        s.bridge = std::move(bridge);
        s.periods.tick = std::chrono::milliseconds(20);
    }
    void start() {
        task = runtime::spawn(rt.executor(), [s = s]() { return jobs::Scheduler::run(s); });
    }
    void stop() {
        task.abort();
        EXPECT_TRUE(task.wait_blocking(std::chrono::seconds(5)));
        rt.shutdown();
    }
};

TEST(Scheduler, FirstTickRunsTheWatchdogAndRecordsTheStart) {
    auto bridge = std::make_shared<StartingBridge>();
    Ticking t(bridge);
    double clock = 100000;
    t.s.clocks.wall = [&clock] { return clock; };
    t.start();

    ASSERT_TRUE(test::eventually([&] { return bridge_rows(t.paths.db_file).size() == 1; }));
    EXPECT_EQ(bridge_rows(t.paths.db_file)[0], "|Started");
    // Later ticks within the period start nothing more; the running bridge writes no row.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(bridge->starts, 1);
    t.stop();
    EXPECT_EQ(bridge_rows(t.paths.db_file).size(), 1u);
}

// A bridge whose every start fails.
struct FailingBridge : StartingBridge {
    bool running() override { return false; }
    std::optional<std::string> start() override {
        ++starts;
        return "Exec format error";
    }
};

// Waits for `done` after the clocks were moved on to the next watchdog step, moving them on by
// another period (`move_on`) whenever it does not come: a tick that comes while the previous
// step still finishes (its row, its log line) skips its step, since steps never overlap, and
// the next one is due a period later.
template <class Done, class MoveOn>
bool next_step_seen(Done done, MoveOn move_on) {
    for (int tries = 0; tries < 10; ++tries) {
        if (test::eventually(done, std::chrono::seconds(5))) return true;
        move_on();
    }
    return false;
}

// The watchdog's failures are held in memory and timed on the steady clock: with the wall
// clock set back two hours while an hour passes, the failures before are forgotten, and the
// watchdog goes on starting the bridge instead of giving up. (The steady clock moves first, so
// that a tick between the two moves finds nothing due.)
TEST(Scheduler, WatchdogForgetsFailuresAfterAnHourOfSteadyTimeWhateverTheWallClock) {
    auto bridge = std::make_shared<FailingBridge>();
    Ticking t(bridge);
    std::atomic<double> wall = 100000, steady = 5000;
    t.s.clocks = {[&] { return wall.load(); }, [&] { return steady.load(); }};
    auto move = [&](double steady_by, double wall_by) {
        steady = steady + steady_by;
        wall = wall + wall_by;
    };
    // Each step's start fails and ends with its row.
    auto steps_reach = [&](std::size_t n) {
        return next_step_seen([&] { return bridge_rows(t.paths.db_file).size() == n; },
                              [&] { move(120, 120); });
    };
    t.start();

    ASSERT_TRUE(steps_reach(1));
    move(120, 120);
    ASSERT_TRUE(steps_reach(2));
    move(3600, -7200);  // the last step now looks to be in the future: a step is due at once
    ASSERT_TRUE(steps_reach(3));
    move(120, 120);
    // Counting the first two failures still, this step would give up instead.
    EXPECT_TRUE(steps_reach(4));
    t.stop();
    EXPECT_EQ(bridge->starts, 4);
    EXPECT_EQ(bridge_rows(t.paths.db_file), std::vector<std::string>(4, "|StartFailed"));
}

// The prune at the first tick deletes the event rows and job runs older than 14 days, with one
// line, and keeps the newer ones; the next prune comes a day later on the scheduler's clock, not
// a tick sooner.
TEST(Scheduler, PrunesTheHistoryOnceADay) {
    test::LogCapture captured;
    CountingClock clock(100000);  // outlives the scheduler's tasks
    Ticking t(std::make_shared<StartingBridge>());
    t.s.clocks.wall = clock.wall();
    const double now = util::unix_now(), day = 86400;
    test::RawDb raw(t.paths.db_file);
    auto add_event = [&](double days_old, const std::string& payload) {
        raw.exec(
            fmt::format("INSERT INTO events(at, kind, session, payload) "
                        "VALUES ({}, 'hook', 's', '{}')",
                        now - days_old * day, payload));
    };
    auto events = [&](const std::string& payload) {
        return raw.scalar("SELECT count(*) FROM events WHERE payload = '" + payload + "'");
    };
    add_event(15, "old");
    add_event(13, "recent");
    for (double days_old : {15, 13}) {
        raw.exec(
            fmt::format("INSERT INTO job_runs(job, started, ended, status, output) "
                        "VALUES ('session-summary', {0}, {0}, 'ok', '')",
                        now - days_old * day));
    }
    t.start();

    ASSERT_TRUE(test::eventually([&] { return captured.count("history pruned") == 1; }));
    EXPECT_EQ(captured.count("history pruned: 2 rows older than 14 days"), 1u);
    EXPECT_EQ(events("old"), "0");
    EXPECT_EQ(events("recent"), "1");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM job_runs"), "1");

    // A minute short of a day: no prune.
    add_event(15, "old again");
    clock.now = 100000 + day - 60;
    ASSERT_TRUE(clock.ticks_pass(3));
    EXPECT_EQ(events("old again"), "1");
    // A day after the first one.
    clock.now = 100000 + day;
    EXPECT_TRUE(test::eventually([&] { return captured.count("history pruned") == 2; }));
    EXPECT_EQ(captured.count("history pruned: 1 rows older than 14 days"), 1u);
    EXPECT_EQ(events("old again"), "0");
    EXPECT_EQ(events("recent"), "1");
    t.stop();
}

// A watchdog step that throws ends with a warning on its pool thread; the scheduler and the
// process go on, and the next step runs normally.
struct FailingOnceBridge : StartingBridge {
    std::atomic<int> rotations{0};
    void rotate_log() override {
        if (rotations++ == 0) throw std::runtime_error("process table unreadable");
    }
};

TEST(Scheduler, AFailingWatchdogStepIsLoggedAndTheNextOneRuns) {
    test::LogCapture captured;
    auto bridge = std::make_shared<FailingOnceBridge>();
    Ticking t(bridge);
    std::atomic<double> clock = 100000;
    t.s.clocks.wall = [&clock] { return clock.load(); };
    t.start();

    // The failed step ends with its warning.
    ASSERT_TRUE(
        test::eventually([&] { return captured.count("bridge watchdog step failed") == 1; }));
    EXPECT_EQ(captured.count("process table unreadable"), 1u);
    clock = clock + 120;
    ASSERT_TRUE(next_step_seen([&] { return bridge_rows(t.paths.db_file).size() == 1; },
                               [&] { clock = clock + 120; }));
    EXPECT_EQ(bridge->starts, 1);
    t.stop();
}

// A bridge call that hangs (a bridge stuck in uninterruptible sleep) holds its step: the steps
// after it return at once instead of each taking a blocking thread while they wait their turn.
struct HeldBridge : StartingBridge {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, released = false;
    std::atomic<int> rotations{0};
    void rotate_log() override {
        std::unique_lock lock(mu);
        if (rotations++ == 0) {
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
};

TEST(Scheduler, AWatchdogStepFindingThePreviousOneRunningReturnsAtOnce) {
    test::TempDir home;
    const auto paths = config::Paths::under(home.path());
    auto db = db::Db::open(paths.db_file);
    HeldBridge bridge;
    SilentEffects effects;
    jobs::Watchdog dog;

    auto first = std::async(std::launch::async, [&] {
        return jobs::watchdog_step(bridge, effects, paths, *db, dog, 100000);
    });
    {
        std::unique_lock lock(bridge.mu);
        ASSERT_TRUE(
            bridge.cv.wait_for(lock, std::chrono::seconds(30), [&] { return bridge.held; }));
    }
    auto second = std::async(std::launch::async, [&] {
        return jobs::watchdog_step(bridge, effects, paths, *db, dog, 100120);
    });
    const bool returned = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    bridge.release();
    ASSERT_TRUE(returned);
    EXPECT_FALSE(second.get());  // skipped
    EXPECT_TRUE(first.get());
    EXPECT_EQ(bridge.rotations, 1);
    // The next step runs as usual.
    EXPECT_TRUE(jobs::watchdog_step(bridge, effects, paths, *db, dog, 100240));
    EXPECT_EQ(bridge.rotations, 2);
    EXPECT_EQ(bridge_rows(paths.db_file), (std::vector<std::string>{"|Started"}));
}

// The scheduler's jobs through the job runner, on a clock that a test moves.
class SchedulerJobs : public jobs::testing::JobsFixture {
  protected:
    // Runs a scheduler that ticks every 20 ms on `clock`, until the task is aborted.
    runtime::Task start_scheduler(CountingClock& clock) {
        jobs::Scheduler s{paths, db, runner, std::make_shared<SilentEffects>(),
                          std::make_shared<StartingBridge>()};
        s.periods.tick = std::chrono::milliseconds(20);
        s.clocks.wall = clock.wall();
        return runtime::spawn(rt.executor(), [s]() { return jobs::Scheduler::run(s); });
    }
};

// A restart: the job spacing starts from the stored job runs, read against the scheduler's
// clock. The stand-in jobs.py waits for the release, so a started job keeps its claim.
class SchedulerRestart : public SchedulerJobs {};

TEST_F(SchedulerRestart, SpacingStartsFromTheStoredJobRuns) {
    ::unsetenv("WHATSAPP_BRIDGE");
    test::write_file(config::whatsapp_bridge(paths) / "store" / "messages.db", "");
    behave("while [ ! -f release ]; do sleep 0.02; done; echo ok");
    const double t0 = 1'800'000'000;
    test::RawDb raw(paths.db_file);
    raw.exec(
        fmt::format("INSERT INTO job_runs(job, started, ended, status, output) VALUES "
                    "('wa-summarize', {0} - 600, {0} - 590, 'ok', ''), "
                    "('brisko-refresh', {0} - 7200, {0} - 7100, 'ok', '')",
                    t0));

    CountingClock clock(t0);
    auto task = start_scheduler(clock);

    // The first tick starts the refresh (last run two hours ago), not the summary (ten minutes).
    ASSERT_TRUE(test::eventually([&] { return calls().size() == 1; }));
    EXPECT_EQ(calls()[0], "call [brisko-refresh]");
    ASSERT_TRUE(clock.ticks_pass(3));
    EXPECT_EQ(runner->claims_held(), 1u);

    // A second short of 20 minutes after the stored start: still nothing.
    clock.now = t0 + 599;
    ASSERT_TRUE(clock.ticks_pass(3));
    EXPECT_EQ(runner->claims_held(), 1u);

    // 20 minutes after it: the summary starts, and runs once the refresh is done.
    clock.now = t0 + 600;
    EXPECT_TRUE(test::eventually([&] { return runner->claims_held() == 2; }));
    release();
    ASSERT_TRUE(test::eventually([&] { return calls().size() == 2; }));
    EXPECT_EQ(calls()[1], "call [wa-summarize]");
    task.abort();
    EXPECT_TRUE(task.wait_blocking(std::chrono::seconds(5)));
    EXPECT_TRUE(test::eventually([&] { return runner->claims_held() == 0; }));
}

// "wa-summarize" starts only once the WhatsApp bridge's message store exists: a tick that finds
// none starts nothing, and the store is looked for again a period later, not at the next tick.

TEST_F(SchedulerJobs, TheWhatsAppSummaryWaitsForTheMessageStore) {
    ::unsetenv("WHATSAPP_BRIDGE");
    const double t0 = 1'800'000'000;
    CountingClock clock(t0);
    auto task = start_scheduler(clock);

    // The first tick: the refresh, no summary without the store.
    ASSERT_TRUE(test::eventually([&] { return calls().size() == 1; }));
    EXPECT_EQ(calls()[0], "call [brisko-refresh]");
    ASSERT_TRUE(clock.ticks_pass(3));

    // The store appears: not looked for before the period is over, found when it is.
    test::write_file(config::whatsapp_bridge(paths) / "store" / "messages.db", "");
    clock.now = t0 + 1199;
    ASSERT_TRUE(clock.ticks_pass(3));
    EXPECT_EQ(calls().size(), 1u);
    clock.now = t0 + 1200;
    ASSERT_TRUE(test::eventually([&] { return calls().size() == 2; }));
    EXPECT_EQ(calls()[1], "call [wa-summarize]");
    task.abort();
    EXPECT_TRUE(task.wait_blocking(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tolvane
