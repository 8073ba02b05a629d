// The watcher: runs the sources. One long-lived task per source decides when a pass runs:
// once at start, after a burst of file changes has settled, and every 300 seconds anyway;
// each pass runs on the blocking pool, passes of one source never overlap, and the events the
// source queued are published afterwards. Started by the daemon body (`spawn`), aborted at
// shutdown.
#pragma once

#include "db/db.hpp"
#include "events/core_event.hpp"
#include "platform/fs_watch.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "sources/source.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tolvane::watch {

namespace fs = std::filesystem;
using EventSender = runtime::Broadcast<events::CoreEvent>::Sender;
using Batches = runtime::Queue<std::vector<fs::path>>;

// The watcher's timing; tests shorten it.
struct Periods {
    std::chrono::milliseconds quiet{400};          // a burst ends after this long without changes
    std::chrono::milliseconds longest{2000};       // ... or this long after its first change
    std::chrono::milliseconds full_pass{300'000};  // a pass in any case, this often
    std::chrono::milliseconds rearm{30'000};       // watch paths not watched (yet, or any
                                                   // more) are retried, and those that lead
                                                   // elsewhere now are armed again
};

// Starts, on `ex` (an executor of a Runtime), one task per source in the list's order, and
// returns the supervising task, which ends when they all have. Aborting it aborts every
// source's task; a pass already running on the blocking pool finishes and its result is
// dropped. A source's task that ends (by an exception or its source being lost) is not
// restarted and leaves no message.
runtime::Task spawn(const runtime::Executor& ex,
                    std::vector<std::unique_ptr<sources::Source>> sources,
                    std::shared_ptr<db::Db> db, EventSender events, Periods periods = {});

// True when the path's last component begins with "core." or ends with "-wal", "-shm" or
// "-journal" (the daemon's own files and SQLite's companions); false without a last
// component or when it is not valid UTF-8. Such a change starts no pass, except a write to
// the write-ahead log or rollback journal of one of the source's own stores (a file watch
// path): a tool that keeps its store open commits to its log alone, and a commit whose sync
// is slow ends when its journal is removed.
bool ignored(const fs::path& path);

// Registers each path with `watcher`, in order; returns those not registered (missing, or
// refused by the watcher), in order. With `report`, each path registered is reported as
// changed with what it holds, so that a pass reads what was written before it was watched.
std::vector<fs::path> arm(platform::FsWatcher& watcher, std::span<const fs::path> paths,
                          bool recursive, bool report = false);

// Tests: `observer` is called at the start of each `arm`, on the thread that runs it. An empty
// function removes it.
void set_arm_observer(std::function<void()> observer);

// Gathers one burst: starts with `first`, appends every batch that arrives within `quiet` of
// the previous one, and stops after `quiet` without a batch or at `longest` after the start.
// Returns the gathered paths in arrival order (not deduplicated).
runtime::awaitable<std::vector<fs::path>> debounce(Batches::Receiver& batches,
                                                   std::vector<fs::path> first,
                                                   std::chrono::milliseconds quiet,
                                                   std::chrono::milliseconds longest);

}  // namespace tolvane::watch
