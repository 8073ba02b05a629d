// The runtime: blocking calls on their own pool with exceptions carried back, tasks that can
// be aborted and awaited with a time limit, and a shutdown that drops pending tasks and
// gives running blocking work a bounded wait.
#include "runtime/runtime.hpp"
#include "runtime/notify.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

namespace rt = tolvane::runtime;
using namespace std::chrono_literals;

TEST(Runtime, BlockingRunsOnThePoolAndCarriesResultsAndExceptionsBack) {
    rt::Runtime runtime({.io_threads = 2, .blocking_threads = 2});
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto io_thread = std::this_thread::get_id();
        // The lambda runs on the blocking pool, and its pair result, including the move-only
        // pointer, comes back at the co_await.
        auto [value, pool_thread] = co_await rt::blocking(
            [] { return std::make_pair(std::make_unique<int>(42), std::this_thread::get_id()); });
        EXPECT_EQ(*value, 42);  // move-only results travel
        EXPECT_NE(pool_thread, io_thread);
        EXPECT_EQ(std::this_thread::get_id(), io_thread);  // resumed where it was

        bool thrown = false;
        try {
            // An exception thrown on the pool is rethrown at the co_await with its type and
            // message.
            co_await rt::blocking([]() -> int { throw std::runtime_error("store broke"); });
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "store broke";
        }
        EXPECT_TRUE(thrown);

        bool void_thrown = false;
        try {
            // The same holds for a callable that returns void.
            co_await rt::blocking([] { throw std::logic_error("bug"); });
        } catch (const std::logic_error&) {
            void_thrown = true;
        }
        EXPECT_TRUE(void_thrown);
    });
}

TEST(Runtime, BlockingOutsideARuntimeIsRefused) {
    // A plain io_context belongs to no Runtime, so blocking has no pool to use and throws
    // logic_error at the co_await.
    boost::asio::io_context ctx;
    bool refused = false;
    boost::asio::co_spawn(
        ctx,
        [&]() -> rt::awaitable<void> {
            try {
                co_await rt::blocking([] { return 1; });
            } catch (const std::logic_error&) {
                refused = true;
            }
        },
        boost::asio::detached);
    ctx.run();
    EXPECT_TRUE(refused);
}

TEST(Runtime, NextExecutorSpreadsOverTheContexts) {
    rt::Runtime runtime({.io_threads = 3, .blocking_threads = 1});
    std::set<const void*> contexts;
    // Six calls over three io contexts reach each context; the set counts distinct context
    // addresses.
    for (int i = 0; i < 6; ++i)
        contexts.insert(
            &boost::asio::query(runtime.next_executor(), boost::asio::execution::context));
    EXPECT_EQ(contexts.size(), 3u);
    // of maps an executor back to the Runtime that owns it.
    EXPECT_EQ(rt::Runtime::of(runtime.next_executor()), &runtime);
}

TEST(Task, AbortEndsAWaitingTaskAndWaitForHonoursItsLimit) {
    rt::Runtime runtime({.io_threads = 2, .blocking_threads = 1});
    rt::Notify never;
    std::atomic<bool> unwound{false};
    auto task = rt::spawn(runtime.next_executor(), [&, never]() -> rt::awaitable<void> {
        // Its destructor runs only when the coroutine frame unwinds.
        struct Flag {
            std::atomic<bool>& f;
            ~Flag() { f = true; }
        } flag{unwound};
        // never is never notified, so only abort ends this wait.
        co_await never.wait();
    });
    runtime.block_on([&]() -> rt::awaitable<void> {
        // false: the task has not ended within 30 ms.
        EXPECT_FALSE(co_await task.wait_for(30ms));  // still waiting
        task.abort();
        // After abort, the parked wait ends and the frame unwinds, which sets unwound.
        EXPECT_TRUE(co_await task.wait_for(10s));
    });
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(unwound.load());
    EXPECT_FALSE(task.error());  // the abort itself is no error
    // Aborting a task that has already ended does nothing.
    task.abort();                // after the end: nothing
    // A default-constructed Task counts as finished.
    EXPECT_TRUE(rt::Task().finished());
}

TEST(Task, AnEscapingExceptionEndsTheTaskAndIsKept) {
    rt::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
    auto task = rt::spawn(runtime.executor(), []() -> rt::awaitable<void> {
        throw std::runtime_error("boom");
        // The co_return makes the lambda a coroutine; the throw ends it first.
        co_return;
    });
    ASSERT_TRUE(task.wait_blocking(10s));
    ASSERT_TRUE(task.error());
    EXPECT_THROW(std::rethrow_exception(task.error()), std::runtime_error);
}

TEST(Task, AbortDuringABlockingCallLetsTheCallFinish) {
    rt::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
    std::atomic<bool> call_done{false}, after_call{false};
    rt::Notify started;
    auto task = rt::spawn(runtime.executor(), [&, started]() -> rt::awaitable<void> {
        auto call = [&, started] {
            started.notify();
            std::this_thread::sleep_for(50ms);
            call_done = true;
        };
        // Abort does not stop the pool work: the 50 ms sleep runs to its end.
        co_await rt::blocking(std::move(call));
        // A wait on a fresh Notify is a suspension point where the pending abort takes effect, so
        // the next line never runs.
        co_await rt::Notify().wait_for(1ms);  // the next wait sees the abort
        after_call = true;
    });
    ASSERT_TRUE(started.wait_blocking(10s));
    task.abort();
    ASSERT_TRUE(task.wait_blocking(10s));
    EXPECT_TRUE(call_done.load());
    EXPECT_FALSE(after_call.load());
}

TEST(Runtime, ShutdownDropsPendingTasksAndBoundsTheWaitForBlockingWork) {
    // Shared so the flag outlives both runtime scopes and the frames that set it.
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    rt::Task parked;
    rt::Notify release_call;
    {
        rt::Runtime runtime({.io_threads = 2, .blocking_threads = 1});
        parked = rt::spawn(runtime.next_executor(), [dropped]() -> rt::awaitable<void> {
            struct Flag {
                std::shared_ptr<std::atomic<bool>> f;
                ~Flag() { *f = true; }
            } flag{dropped};
            // A fresh Notify that nobody fires: the task stays parked until shutdown.
            co_await rt::Notify().wait();
        });
        // A blocking call that outlives the limit, running when the shutdown comes (one still
        // queued would be dropped, not abandoned).
        rt::Notify call_started;
        runtime.block_on([&]() -> rt::awaitable<void> {
            // Posted straight to the blocking executor, this job occupies the single pool thread.
            boost::asio::post(runtime.blocking_executor(), [release_call, call_started] {
                call_started.notify();
                // Waits up to 5 s, well past the 100 ms shutdown limit.
                release_call.wait_blocking(5s);
            });
            co_return;
        });
        ASSERT_TRUE(call_started.wait_blocking(30s));
        auto start = std::chrono::steady_clock::now();
        // false: blocking work was still running when the limit passed.
        EXPECT_FALSE(runtime.shutdown(100ms));  // the call was abandoned
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_FALSE(runtime.shutdown(100ms));  // and stays so
    }
    // Lets the abandoned job end now that the runtime is gone.
    release_call.notify();
    EXPECT_FALSE(parked.finished());  // dropped, not ended

    // With nothing running on the pool, the pending task's frame is destroyed.
    {
        rt::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
        auto t = rt::spawn(runtime.executor(), [dropped]() -> rt::awaitable<void> {
            struct Flag {
                std::shared_ptr<std::atomic<bool>> f;
                ~Flag() { *f = true; }
            } flag{dropped};
            co_await rt::Notify().wait();
        });
        // Lets the task reach its wait; the flag is then cleared, so the check below sees only
        // this frame's destruction at the runtime's end.
        std::this_thread::sleep_for(20ms);
        *dropped = false;
    }
    EXPECT_TRUE(dropped->load());
}

TEST(Runtime, ShutdownRunsItsStepAfterTheIoThreadsAndBeforeWaitingForBlockingWork) {
    rt::Runtime runtime({.io_threads = 2, .blocking_threads = 1});
    auto ticks = std::make_shared<std::atomic<int>>(0);
    // Counts a tick about every millisecond on an io thread, so an unchanged count shows the io
    // threads have stopped.
    rt::spawn(runtime.executor(), [ticks]() -> rt::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (true) {
            ++*ticks;
            timer.expires_after(1ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    });
    // A blocking call that ends only once the step has run (the daemon's step kills the
    // children such calls may be waiting for).
    rt::Notify step_ran;
    std::atomic<bool> call_done{false};
    runtime.block_on([&]() -> rt::awaitable<void> {
        // This job ends only after the shutdown step notifies step_ran.
        boost::asio::post(runtime.blocking_executor(), [&] {
            step_ran.wait_blocking(30s);
            call_done = true;
        });
        co_return;
    });
    // Makes sure the ticker is running before shutdown begins.
    ASSERT_TRUE(tolvane::test::eventually([&] { return ticks->load() > 3; }));

    int calls = 0;
    bool io_stopped = false;
    bool call_running = false;
    // The step runs once, after the io threads stop and before the wait for blocking work; true
    // means all work ended within 30 s.
    bool all_ended = runtime.shutdown(30s, [&] {
        ++calls;
        int before = ticks->load();
        // An unchanged tick count over 20 ms shows the io threads are no longer running.
        std::this_thread::sleep_for(20ms);
        io_stopped = ticks->load() == before;
        call_running = !call_done.load();
        // Releases the blocking job, so the shutdown's wait for it can end well within the limit.
        step_ran.notify();
    });
    EXPECT_TRUE(all_ended);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(io_stopped);
    EXPECT_TRUE(call_running);
    EXPECT_TRUE(call_done.load());  // waited for, and ended by the step
}
