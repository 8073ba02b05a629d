// The scheduler's tick loop, the prune step and the watchdog step.
#include "jobs/scheduler.hpp"

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace tolvane::jobs {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kModule = "tolvane_core::jobs::scheduler";

double last_of(const LastRuns& last, Task task) {
    auto it = last.find(task);
    return it == last.end() ? 0.0 : it->second;
}

// Whether `period` seconds have passed since `last`. The ticks come from the monotonic clock but
// `now` is wall-clock time, which may run a little slower: after four 30 s ticks it can read
// 119.9999 s, and without slack every period would slip by a whole tick. Half a tick of slack
// absorbs any such drift yet can never let a task fire a tick early. A last run in the future
// means the wall clock was set back: waiting for it would stop the task for as long as the
// clock went back, so the task is due (and its new last run is the present).
bool has_elapsed(double now, double last, double period, const SchedulePeriods& periods) {
    if (now < last) return true;
    const double slack = std::chrono::duration<double>(periods.tick).count() / 2;
    return now - last >= period - slack;
}

void prune_step(const std::shared_ptr<db::Db>& db, double age) {
    try {
        auto count = db->prune(age);
        if (count > 0)
            log::info(kModule, fmt::format("history pruned: {} rows older than 14 days", count));
    } catch (const std::exception& e) {
        log::warn(kModule, fmt::format("could not prune the history: {}", error_chain(e)));
    }
}

void start_job(const runtime::Executor& ex, const std::shared_ptr<JobRunner>& runner,
               std::string job) {
    runtime::spawn(ex, [runner, job = std::move(job)]() -> asio::awaitable<void> {
        // g++ 12 mishandles temporaries built inside a co_await expression: name it first.
        JobRequest request{job, {}};
        co_await JobRunner::run(runner, std::move(request));
    });
}

}  // namespace

bool watchdog_step(BridgeOps& bridge, announce::Effects& effects, const config::Paths& paths,
                   db::Db& db, Watchdog& dog, double now) {
    // A step still running (a bridge call that hangs) keeps its lock: waiting for it here would
    // pile one blocked pool thread on another at every period, until the pool has none left.
    std::unique_lock lock(dog.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        log::debug(kModule, "bridge watchdog step skipped: the previous one still runs");
        return false;
    }
    BridgeAction action;
    try {
        action = watchdog_tick(bridge, SystemBridge::flag_file(paths), effects, dog.health, now);
    } catch (const std::exception& e) {
        // A failed step ends here; an exception escaping a pool thread would end the daemon.
        log::warn(kModule, "bridge watchdog step failed", {{"error", error_chain(e)}});
        return true;
    }
    if (!action_is_recorded(action)) return true;
    try {
        db.log_event("bridge", "", action_name(action));
    } catch (const std::exception&) {
        // The event row is a record for the user's history; the watchdog goes on without it.
    }
    return true;
}

std::vector<Task> due_tasks(const LastRuns& last, const config::Settings& settings, double now,
                            const SchedulePeriods& periods) {
    auto elapsed = [&](Task task, double period) {
        return has_elapsed(now, last_of(last, task), period, periods);
    };
    std::vector<Task> due;
    if (settings.wa_auto && elapsed(Task::WaSummarize, periods.wa_summarize))
        due.push_back(Task::WaSummarize);
    if (elapsed(Task::BriskoRefresh, periods.brisko_refresh)) due.push_back(Task::BriskoRefresh);
    if (elapsed(Task::BridgeWatch, periods.bridge_watch)) due.push_back(Task::BridgeWatch);
    return due;
}

bool Scheduler::has_whatsapp(const config::Paths& paths) {
    std::error_code ec;
    return std::filesystem::exists(config::whatsapp_bridge(paths) / "store" / "messages.db", ec) &&
           !ec;
}

asio::awaitable<void> Scheduler::run(Scheduler s) {
    auto ex = co_await asio::this_coro::executor;
    auto* rt = runtime::Runtime::of(ex);
    if (!rt) throw std::logic_error("the scheduler must run on a Runtime");
    auto pool = rt->blocking_executor();

    // Seed the job spacing from the store; a failure counts as never run.
    LastRuns last;
    for (auto [task, job] : {std::pair{Task::WaSummarize, "wa-summarize"},
                             std::pair{Task::BriskoRefresh, "brisko-refresh"}}) {
        try {
            if (auto t = s.db->last_job_start(job)) last[task] = *t;
        } catch (const std::exception&) {
        }
    }
    auto dog = std::make_shared<Watchdog>();
    double last_prune = 0;

    // A repeating tick whose first one is immediate; missed ticks come at once, one by one.
    asio::steady_timer timer(ex);
    auto next = std::chrono::steady_clock::now();
    while (true) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next += s.periods.tick;

        const double now = s.clocks.wall();
        if (has_elapsed(now, last_prune, s.periods.prune_every, s.periods)) {
            last_prune = now;
            asio::post(pool, [db = s.db, age = s.periods.prune_age] { prune_step(db, age); });
        }
        const auto settings = config::Settings::load(s.paths);
        for (Task task : due_tasks(last, settings, now, s.periods)) {
            last[task] = now;
            switch (task) {
                case Task::BridgeWatch:
                    asio::post(pool, [s, dog, at = s.clocks.steady()] {
                        watchdog_step(*s.bridge, *s.effects, s.paths, *s.db, *dog, at);
                    });
                    break;
                case Task::BriskoRefresh:
                    start_job(ex, s.runner, "brisko-refresh");
                    break;
                case Task::WaSummarize:
                    // Without the store nothing starts, and it is looked for again a period later.
                    if (has_whatsapp(s.paths)) start_job(ex, s.runner, "wa-summarize");
                    break;
            }
        }
    }
}

}  // namespace tolvane::jobs
