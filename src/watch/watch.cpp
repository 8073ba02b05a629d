// The watcher's tasks: a supervisor, and one task per source that turns file changes and
// timers into passes on the blocking pool and publishes the events of each pass.
//
// DESIGN. A source's task owns its source and lends it to the blocking pool for one pass at a
// time (moved there inside the call and handed back with the outcome), so passes of one
// source never overlap and the source needs no lock, while passes of different sources run
// in parallel. The file watcher's thread filters each batch of paths (`ignored`, except the
// write-ahead logs of the source's own stores when written to, `starts_pass`) and hands it
// over on an unbounded queue, which never makes that thread wait. The task waits for the
// first of: a batch (then gathers the burst with `debounce`), the full-pass deadline, or the
// re-arm deadline (whenever there is a file watcher). Deadlines advance by their period on a
// fixed schedule, so a tick missed during a long pass is served as soon as the task waits
// again. A watch path whose folder is removed or moved away, or whose type changes, comes back
// from the file watcher (`take_lost`) into the paths to arm. No event tells that a watch path
// leads elsewhere now (a link pointed elsewhere, a filesystem mounted again), so each re-arm
// asks the file watcher (`take_stale`), which drops such a path's watches; it is armed again
// at once where it leads now, and what it holds is reported, as for a path that came back.
// Arming runs on the blocking pool, like the passes: registering a recursive watch path walks
// its whole tree.
#include "watch/watch.hpp"

#include "log/log.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

namespace tolvane::watch {

namespace {

constexpr std::string_view module = "tolvane_core::watch";

using SourcePtr = std::unique_ptr<sources::Source>;

std::mutex arm_observer_mu;
std::function<void()> arm_observer;  // tests only

// What one pass gave, handed back from the blocking pool with the source.
struct Outcome {
    SourcePtr source;
    std::optional<std::size_t> count;  // none after a failure or a bug
    std::exception_ptr failure;        // the pass failed (a std::runtime_error)
    std::string bug;                   // the pass threw something else (text for the log)
    bool buggy = false;
    std::vector<events::CoreEvent> events;
};

// Runs one pass of `source` on the pool (the source goes there and comes back).
Outcome run_pass(SourcePtr source, db::Db& db, const std::vector<fs::path>& changed) {
    Outcome out;
    try {
        out.count = source->reindex(db, changed);
        out.events = source->take_events();
    } catch (const std::runtime_error&) {
        out.failure = std::current_exception();
        try {
            out.events = source->take_events();
        } catch (...) {
            out.buggy = true;
            out.bug = error_chain(std::current_exception());
        }
    } catch (...) {
        out.buggy = true;
        out.bug = error_chain(std::current_exception());
    }
    out.source = std::move(source);
    return out;
}

// One pass with its logging and publication. Gives the source back, or none when it is lost
// (the blocking call itself failed). Task cancellation propagates.
runtime::awaitable<SourcePtr> reindex(SourcePtr source, std::shared_ptr<db::Db> db,
                                      const EventSender& events, std::vector<fs::path> changed) {
    const std::string name(source->name());
    const std::size_t changed_count = changed.size();
    // Display text: a name that is not UTF-8 is shown with U+FFFD in place of its bad bytes.
    const std::string first =
        changed.empty() ? std::string() : text::to_valid_utf8(changed.front().string());

    // Named, not a temporary inside the co_await (see runtime::blocking).
    auto pass = [source = std::move(source), db, changed = std::move(changed)]() mutable {
        return run_pass(std::move(source), *db, changed);
    };
    Outcome out;
    try {
        out = co_await runtime::blocking(std::move(pass));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        log::error(module, "reindex task lost, source dropped: " + error_chain(e));
        co_return nullptr;
    } catch (const std::exception& e) {
        log::error(module, "reindex task lost, source dropped: " + error_chain(e));
        co_return nullptr;
    }

    // Aborted while the pass ran: the pass has finished, its result is dropped.
    auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);

    if (out.buggy) {
        log::error(module, "reindex interrupted (panic), retrying on the next pass",
                   {{"source", name}, {"error", out.bug}});
        co_return std::move(out.source);
    }

    if (out.count && *out.count == 0) {
        log::debug(module, "reindexed, nothing new",
                   {{"source", name}, {"changed", changed_count}});
    } else {
        std::string count = out.count ? std::to_string(*out.count) : std::string("none");
        log::info(module, "reindexed",
                  {{"source", name}, {"changed", changed_count}, {"count", count}});
    }
    log::debug(module, "first changed file", {{"source", name}, {"first", first}});
    if (out.failure)
        log::warn(module, "reindex failed: " + error_chain(out.failure), {{"source", name}});

    // Our own "items_indexed" when the pass wrote items and the source announced none itself.
    if (out.count && *out.count > 0) {
        bool announced = std::any_of(out.events.begin(), out.events.end(), [&](auto& ev) {
            auto* ii = std::get_if<events::ItemsIndexed>(&ev);
            return ii && ii->source == name;
        });
        if (!announced) events.send(events::ItemsIndexed{name, *out.count});
    }
    for (auto& ev : out.events)
        events.send(std::move(ev));
    co_return std::move(out.source);
}

// Whether a reported change starts a pass: a path `ignored` lets through, or the log or
// journal of one of the source's own stores (a watch path) when written (bytes written or cut,
// a journal removed, or a commit that showed in the WAL index after a write to the log). A tool
// that keeps its store open commits to the log alone, and the store file changes only at a
// checkpoint; a commit with a journal whose sync outlasts the pass its write to the store
// started ends when the journal goes. Nothing else about them counts: a pass's own reading of
// the store may make the log, and were that to count, each pass would start the next. (A file
// opened for writing and closed untouched, as that reading leaves the log, is not reported.)
bool starts_pass(const platform::Change& change) {
    return !ignored(change.path) || (change.log && change.written);
}

// Sorted by path components, without repeats.
std::vector<fs::path> sorted_unique(std::vector<fs::path> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// The task of one source.
runtime::awaitable<void> run_source(SourcePtr source, std::shared_ptr<db::Db> db,
                                    EventSender events, Periods periods) {
    // 1. Name and mode: only the Claude Code source is watched recursively.
    const std::string name(source->name());
    const bool recursive = name == "claude";

    // 2. The channel and the file watcher; without one, only the timed passes run.
    auto [batch_tx, batches] = Batches::channel(Batches::unbounded);
    std::shared_ptr<platform::FsWatcher> watcher;  // shared with the arming calls on the pool
    try {
        watcher = std::make_shared<platform::FsWatcher>(
            [tx = batch_tx](std::vector<platform::Change> changes) {
                std::vector<fs::path> paths;
                for (auto& change : changes)
                    if (starts_pass(change)) paths.push_back(std::move(change.path));
                if (!paths.empty()) tx.try_send(std::move(paths));  // dropped once closed
            });
    } catch (const std::exception& e) {
        log::warn(module, "cannot watch, safety passes only: " + error_chain(e),
                  {{"source", name}});
    }

    std::vector<fs::path> unarmed;  // watch paths not registered with the watcher (yet)

    // Registers `unarmed`, and the watch paths that lead elsewhere now, with the watcher and
    // keeps what is still not registered. On the blocking pool: a recursive watch path is a
    // walk of its whole tree, too long for an I/O thread, and where each watch path leads is
    // read from the disk. With `report`, what a path holds is reported (it may predate its
    // watch).
    auto rearm = [&](bool report) -> runtime::awaitable<void> {
        if (!watcher) co_return;
        // Named, not a temporary inside the co_await (see runtime::blocking).
        auto arming = [watcher, paths = unarmed, recursive, report]() mutable {
            for (auto& path : watcher->take_stale())
                if (std::find(paths.begin(), paths.end(), path) == paths.end())
                    paths.push_back(std::move(path));
            return arm(*watcher, paths, recursive, report);
        };
        unarmed = co_await runtime::blocking(std::move(arming));
    };

    // 3. Watch paths; those not watchable yet are retried later.
    if (watcher) unarmed = source->watch_paths();
    co_await rearm(false);

    // 4. The first pass.
    source = co_await reindex(std::move(source), db, events, {});
    if (!source) co_return;

    // 5. The two schedules, counted from the end of the first pass.
    auto start = runtime::Clock::now();
    auto next_full = start + periods.full_pass;
    auto next_rearm = start + periods.rearm;
    // Watch paths whose folder went away, to arm again once it is back.
    auto take_lost = [&] {
        auto lost = watcher ? watcher->take_lost() : std::vector<fs::path>{};
        for (auto& path : lost)
            if (std::find(unarmed.begin(), unarmed.end(), path) == unarmed.end())
                unarmed.push_back(std::move(path));
    };

    // 6. Wait for a batch or a deadline, run the pass it asks for, and so on.
    while (true) {
        take_lost();
        auto deadline = watcher ? std::min(next_full, next_rearm) : next_full;
        auto polled = co_await batches.recv_until(deadline);
        if (auto* batch = std::get_if<0>(&polled)) {
            auto gathered =
                co_await debounce(batches, std::move(*batch), periods.quiet, periods.longest);
            source =
                co_await reindex(std::move(source), db, events, sorted_unique(std::move(gathered)));
            if (!source) co_return;
            continue;
        }
        if (std::holds_alternative<runtime::Closed>(polled)) co_return;  // cannot happen
        auto now = runtime::Clock::now();
        if (now >= next_full) {
            next_full += periods.full_pass;
            source = co_await reindex(std::move(source), db, events, {});
            if (!source) co_return;
            // A path armed late (created after the start, or made again) may already hold
            // files written before its watch: the watcher reports what it finds, and a pass
            // follows.
            co_await rearm(true);
        } else if (watcher && now >= next_rearm) {
            next_rearm += periods.rearm;
            co_await rearm(true);
        }
    }
}

}  // namespace

bool ignored(const fs::path& path) {
    auto last = path.filename().string();
    if (last.empty() || !text::is_valid_utf8(last)) return false;
    return last.starts_with("core.") || last.ends_with("-wal") || last.ends_with("-shm") ||
           last.ends_with("-journal");
}

std::vector<fs::path> arm(platform::FsWatcher& watcher, std::span<const fs::path> paths,
                          bool recursive, bool report) {
    {
        std::lock_guard lock(arm_observer_mu);
        if (arm_observer) arm_observer();
    }
    std::vector<fs::path> refused;
    for (const auto& p : paths) {
        std::error_code ec;
        if (!fs::exists(p, ec) || !watcher.add(p, recursive, report)) refused.push_back(p);
    }
    return refused;
}

void set_arm_observer(std::function<void()> observer) {
    std::lock_guard lock(arm_observer_mu);
    arm_observer = std::move(observer);
}

runtime::awaitable<std::vector<fs::path>> debounce(Batches::Receiver& batches,
                                                   std::vector<fs::path> first,
                                                   std::chrono::milliseconds quiet,
                                                   std::chrono::milliseconds longest) {
    auto gathered = std::move(first);
    const auto deadline = runtime::Clock::now() + longest;
    while (true) {
        auto now = runtime::Clock::now();
        if (now >= deadline) break;
        auto polled = co_await batches.recv_until(std::min(now + quiet, deadline));
        auto* batch = std::get_if<0>(&polled);
        if (!batch) break;  // quiet, or the deadline
        gathered.insert(gathered.end(), std::make_move_iterator(batch->begin()),
                        std::make_move_iterator(batch->end()));
    }
    co_return gathered;
}

runtime::Task spawn(const runtime::Executor& ex, std::vector<SourcePtr> sources,
                    std::shared_ptr<db::Db> db, EventSender events, Periods periods) {
    return runtime::spawn(
        ex,
        [ex, sources = std::move(sources), db, events,
         periods]() mutable -> runtime::awaitable<void> {
            // One task per source, in the list's order.
            std::vector<runtime::Task> tasks;
            for (auto& source : sources)
                tasks.push_back(
                    runtime::spawn(ex, [source = std::move(source), db, events, periods]() mutable {
                        return run_source(std::move(source), db, events, periods);
                    }));
            // Aborting the supervisor aborts them all.
            struct AbortAll {
                std::vector<runtime::Task>& tasks;
                ~AbortAll() {
                    for (auto& t : tasks)
                        t.abort();
                }
            } abort_all{tasks};
            for (auto& t : tasks)
                co_await t.wait();
        });
}

}  // namespace tolvane::watch
