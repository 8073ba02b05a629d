// The scheduler: one long-lived task that wakes every 30 seconds and starts the periodic work
// without waiting for it: the WhatsApp summary job every 20 minutes (when "wa_auto" is on and
// the bridge's message store exists), the brisko refresh every hour, a bridge watchdog step
// every 2 minutes and a prune of old event rows and job runs once a day. Job spacing survives
// restarts: it starts from the last job starts recorded in the store. Built by the daemon body.
#pragma once

#include "announce/effects.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "jobs/bridge.hpp"
#include "jobs/runner.hpp"
#include "util/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvane::jobs {

// The periodic tasks, in the order they are started within one tick.
enum class Task : std::uint8_t { WaSummarize, BriskoRefresh, BridgeWatch };

// When each task was last found due (UNIX seconds); a missing task counts as never (0).
using LastRuns = std::map<Task, double>;

// Periods in seconds; tests shorten them.
struct SchedulePeriods {
    std::chrono::milliseconds tick = std::chrono::seconds(30);
    double wa_summarize = 1200;
    double brisko_refresh = 3600;
    double bridge_watch = 120;
    double prune_every = 86400;
    double prune_age = 1209600;  // 14 days
};

// The tasks due at `now`, in the order WaSummarize, BriskoRefresh, BridgeWatch. A task is due
// once its period has passed since its last run, give or take half a tick, or when its last run
// is later than `now` (the clock was set back).
std::vector<Task> due_tasks(const LastRuns& last, const config::Settings& settings, double now,
                            const SchedulePeriods& periods = {});

// The watchdog's memory, shared by its steps, and the lock that keeps them one at a time.
struct Watchdog {
    std::mutex mutex;
    BridgeHealth health;
};

// One watchdog step at `now`, in seconds on the steady clock (on a blocking thread):
// `watchdog_tick` under the watchdog's lock, then a "bridge" event row for an action worth
// recording (a store failure there is dropped). A step that fails is logged at WARN. A step that
// finds the previous one still running returns false at once (skipped, DEBUG line); otherwise true.
bool watchdog_step(BridgeOps& bridge, announce::Effects& effects, const config::Paths& paths,
                   db::Db& db, Watchdog& dog, double now);

struct Scheduler {
    config::Paths paths;
    std::shared_ptr<db::Db> db;
    std::shared_ptr<JobRunner> runner;
    std::shared_ptr<announce::Effects> effects;
    std::shared_ptr<BridgeOps> bridge;
    SchedulePeriods periods = {};
    // The wall clock spaces the jobs (their last starts are stored) and the prunes; the steady
    // clock times the watchdog's failures, which are held only in memory.
    util::Clocks clocks = {};

    // Whether store/messages.db exists in the WhatsApp bridge folder.
    static bool has_whatsapp(const config::Paths& paths);

    // Runs until aborted. Must run on a Runtime (its blocking pool takes the prune and the
    // watchdog steps). Jobs it starts are tasks of their own and outlive it.
    static boost::asio::awaitable<void> run(Scheduler scheduler);
};

}  // namespace tolvane::jobs
