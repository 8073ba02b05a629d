// The asynchronous runtime of the daemon: I/O threads that run the coroutines (the daemon
// body, the long-lived tasks, one coroutine per connection) and a separate pool of blocking
// threads for store calls, source passes and anything else that may wait on a file, a lock or
// another process. `blocking` moves a call to the pool and awaits it; `spawn` starts a task
// that can be aborted and awaited with a time limit. Created by the daemon body; everything
// the daemon runs lives on it.
//
// DESIGN. One io_context per I/O thread (a context shared by several threads does not scale;
// two contexts with a thread each do): the first runs the daemon body and the long-lived
// tasks, and `next_executor` hands the contexts out round-robin for connections. Each context
// keeps a work guard, so its thread sleeps in the kernel while nothing happens and no thread
// polls. A coroutine and the I/O objects it uses belong to one context. The blocking pool is
// an asio::thread_pool of fixed size. Shutdown stops the contexts and joins their threads,
// runs the caller's `on_io_stopped` step, drops the pool's queued work, waits at most a time
// limit for the work running on the pool, and then destroys the contexts, which destroys
// every task still pending. When the limit passes with work still running, the pool and the
// contexts are deliberately leaked: the process is about to exit, and a running call (which
// may hold references into a coroutine frame) must not find its context destroyed. Nor may it
// find a static destroyed: `shutdown` reports the abandonment, and the owner then ends the
// process without static destruction (the daemon does, see daemon.hpp). Whatever
// must end with the runtime even then (the daemon kills its kill-on-drop children) belongs in
// `on_io_stopped`: it runs at once, while no coroutine can run any more, and before any wait.
#pragma once

#include "runtime/wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvane::runtime {

using Executor = asio::any_io_executor;
using BlockingExecutor = asio::thread_pool::executor_type;

class Runtime {
  public:
    struct Sizes {
        unsigned io_threads = 2;         // one io_context per thread; at least 1
        unsigned blocking_threads = 16;  // the blocking pool; at least 1
    };

    // Starts the I/O threads and the blocking pool. Throws std::system_error when a thread
    // cannot be started.
    Runtime();
    explicit Runtime(Sizes sizes);
    ~Runtime();  // shutdown()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first io_context: the daemon body and the long-lived tasks run here.
    Executor executor() const;
    // The io_contexts in turn, one per call (for connections). Any thread.
    Executor next_executor();
    // The blocking pool.
    BlockingExecutor blocking_executor() const;

    // From a plain thread (never from one of the runtime's own): runs the coroutine `fn()`
    // (returning awaitable<T>) on `executor()`, waits for its end and returns its value;
    // its exception is rethrown here.
    template <class F>
    auto block_on(F fn) -> typename std::invoke_result_t<F&>::value_type;

    // Ends the runtime: the I/O threads stop, then `on_io_stopped` runs (when given), then
    // every task still pending is dropped; calls queued on the blocking pool that have not
    // started are dropped, and those running are waited for at most `blocking_limit` (then
    // abandoned, and the pending tasks are never destroyed). `on_io_stopped` must not throw.
    // Returns false when calls were abandoned (by this call or an earlier one): they run on,
    // and may reach anything of the process, its statics included, until it ends.
    // Idempotent; not from the runtime's own threads.
    bool shutdown(std::chrono::milliseconds blocking_limit = std::chrono::seconds(3),
                  const std::function<void()>& on_io_stopped = {});

    // The runtime that owns the io_context behind `ex`, or null (a test's own io_context,
    // the blocking pool).
    static Runtime* of(const Executor& ex);

  private:
    struct Impl;
    Impl* impl_;  // leaked on purpose when shutdown gives up on the blocking pool
    bool abandoned_ = false;
};

// COMPILER FAULT (g++ 12): a lambda or a brace-initialised aggregate written as a temporary
// inside a co_await expression is destroyed a second time when an exception (a task's abort
// included) later leaves the coroutine. With captures that own something (a shared_ptr, a
// string, a moved-in object) that is a double free. Name such a callable first:
//     auto pass = [db, items = std::move(items)] { return db->index_batch(items); };
//     auto n = co_await runtime::blocking(std::move(pass));
// Lambdas capturing only references or plain values are unaffected.

// Runs `fn()` on the blocking pool `pool` and awaits its result, resuming on the caller's
// executor; an exception thrown by `fn` is rethrown here. `fn` runs to its end even when the
// calling task is aborted meanwhile (its result is then dropped and the task ends at its next
// wait). `fn` and its result must be movable.
template <class F>
auto blocking_on(BlockingExecutor pool, F fn) -> awaitable<std::invoke_result_t<F&>>;

// As `blocking_on`, on the blocking pool of the Runtime running the calling coroutine.
// Throws std::logic_error when the caller does not run on a Runtime.
template <class F>
auto blocking(F fn) -> awaitable<std::invoke_result_t<F&>>;

// The handle of a spawned task. Copies refer to the same task; dropping every handle does
// not stop the task.
class Task {
  public:
    Task() = default;  // no task: finished, abort does nothing

    // Asks the task to stop: its current or next wait (a timer, a socket, a runtime
    // primitive) ends with operation_aborted, which unwinds it. A call running on the
    // blocking pool is not interrupted. Any thread; idempotent; nothing once it has ended.
    void abort() const;

    // True once the task has ended (returned, thrown or been aborted).
    bool finished() const;
    // The exception that ended the task, when it ended by one other than its abort.
    std::exception_ptr error() const;

    // Waits for the end of the task. Throws system_error(operation_aborted) when the
    // waiting task is itself aborted.
    awaitable<void> wait() const;
    // As `wait`, giving up after `limit`: true when the task has ended. Does not abort it.
    awaitable<bool> wait_for(Clock::duration limit) const;
    // For plain threads: as `wait_for`.
    bool wait_blocking(Clock::duration limit) const;

  private:
    struct State;
    template <class F>
    friend Task spawn(const Executor& ex, F fn);
    std::shared_ptr<State> state_;
};

// Starts the task `fn()` (a callable returning awaitable<void>, kept alive by the task) on
// `ex`. An exception escaping the task ends it and is kept in the handle (`error`); nothing
// is logged here.
template <class F>
Task spawn(const Executor& ex, F fn);

// ---------------------------------------------------------------------------------------
// Implementation of the templates.

namespace detail {

// Defined in runtime.cpp.
void check_not_runtime_thread();
std::optional<BlockingExecutor> blocking_executor_of(const Executor& ex);

}  // namespace detail

template <class F>
auto Runtime::block_on(F fn) -> typename std::invoke_result_t<F&>::value_type {
    using T = typename std::invoke_result_t<F&>::value_type;
    detail::check_not_runtime_thread();
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(executor(), std::move(fn), [&promise](std::exception_ptr e, auto... value) {
        if (e)
            promise.set_exception(e);
        else
            promise.set_value(std::move(value)...);  // no value for void
    });
    return future.get();
}

template <class F>
auto blocking_on(BlockingExecutor pool, F fn) -> awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        auto init = [pool](auto handler, F f) {
            auto home = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            asio::post(pool, [h = std::move(handler), f = std::move(f), home]() mutable {
                std::exception_ptr e;
                try {
                    f();
                } catch (...) {
                    e = std::current_exception();
                }
                // The exception goes with the result: no reference stays on this thread, whose
                // release could otherwise destroy it while the caller still reads it.
                asio::post(home,
                           [h = std::move(h), e = std::move(e)]() mutable { std::move(h)(e); });
            });
        };
        // The exception, if any, is rethrown by the await itself.
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
            std::move(init), asio::use_awaitable, std::move(fn));
    } else {
        auto init = [pool](auto handler, F f) {
            auto home = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            asio::post(pool, [h = std::move(handler), f = std::move(f), home]() mutable {
                std::exception_ptr e;
                std::optional<R> r;
                try {
                    r.emplace(f());
                } catch (...) {
                    e = std::current_exception();
                }
                asio::post(home, [h = std::move(h), e = std::move(e), r = std::move(r)]() mutable {
                    std::move(h)(e, std::move(r));
                });
            });
        };
        auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                               void(std::exception_ptr, std::optional<R>)>(
            std::move(init), asio::use_awaitable, std::move(fn));
        co_return std::move(*r);
    }
}

template <class F>
auto blocking(F fn) -> awaitable<std::invoke_result_t<F&>> {
    auto pool = detail::blocking_executor_of(co_await asio::this_coro::executor);
    if (!pool) throw std::logic_error("blocking: the caller does not run on a Runtime");
    co_return co_await blocking_on(*pool, std::move(fn));
}

struct Task::State {
    explicit State(Executor e) : ex(std::move(e)) {}
    Executor ex;
    asio::cancellation_signal signal;  // used on `ex` only
    mutable std::mutex mu;
    bool done = false;
    bool aborted = false;
    std::exception_ptr error;
    detail::WaitList waiters;

    void finish(std::exception_ptr e);
};

template <class F>
Task spawn(const Executor& ex, F fn) {
    Task task;
    task.state_ = std::make_shared<Task::State>(ex);
    auto st = task.state_;
    asio::co_spawn(ex, std::move(fn),
                   asio::bind_cancellation_slot(
                       st->signal.slot(),
                       asio::bind_executor(ex, [st](std::exception_ptr e) { st->finish(e); })));
    return task;
}

}  // namespace tolvane::runtime
