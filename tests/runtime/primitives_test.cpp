// The runtime's primitives: broadcast lag and capacity, queue capacity and closing, watched
// values, notifications, FIFO semaphores; wake-ups across io_contexts and from plain threads.
#include "runtime/broadcast.hpp"
#include "runtime/notify.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watched.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rt = tolvane::runtime;
using namespace std::chrono_literals;

namespace {

using Events = rt::Broadcast<int>;

// A value received, or -1 for Lagged / -2 for Closed (with the lag kept aside).
struct Got {
    // The received value, or -1 for Lagged and -2 for Closed; every broadcast test below sends
    // only non-negative values, so these never clash with a real value.
    int value = 0;
    // Set only for Lagged, where it holds the count of values the receiver lost; zero otherwise.
    std::uint64_t missed = 0;
};
// Tries int first, then Lagged, and treats anything else as Closed, so a Lagged with missed = 2
// becomes {-1, 2}.
Got classify(const Events::Received& r) {
    if (auto* v = std::get_if<int>(&r)) return {*v, 0};
    if (auto* l = std::get_if<rt::Lagged>(&r)) return {-1, l->missed};
    return {-2, 0};
}

// Parks a coroutine on `wait(handle)`, reaching the handle through an object that someone else
// owns; drops that object (the last handle), then ends the io_context, which destroys the parked
// coroutine. Its wait must not touch the primitive's freed state.
template <class Handle, class Wait>
void drop_the_handle_of_a_parked_wait(std::unique_ptr<Handle> holder, Wait wait) {
    // Both flags are captured by reference in the coroutine, so they must outlive the io_context
    // declared in the block below.
    bool parked = false, resumed = false;
    {
        // Scoped so that its destruction at the closing brace destroys the still-suspended
        // coroutine frame, after the holder has already been reset.
        rt::asio::io_context io;
        rt::asio::co_spawn(
            io,
            [&]() -> rt::awaitable<void> {
                parked = true;
                co_await wait(*holder);
                resumed = true;
            },
            rt::asio::detached);
        // poll runs only ready handlers: the coroutine runs until it suspends inside wait, then
        // poll returns without blocking.
        io.poll();
        ASSERT_TRUE(parked);
        // The last handle dies while the coroutine is still parked on it.
        holder.reset();
    }
    // A suspended frame that is destroyed never runs the code after its co_await.
    EXPECT_FALSE(resumed);
}

}  // namespace

TEST(Broadcast, LaggingReceiverLosesOldestAndLearnsHowMany) {
    // Capacity four; send returns how many receivers got the value, here the single rx.
    auto [tx, rx] = Events::channel(4);
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(tx.send(i), 1u);

    // Six sent into four places: 1 and 2 are lost, then 3..6 come in order.
    auto first = classify(*rx.try_recv());
    // Lagged comes first, with missed = 6 sent - 4 slots = 2.
    EXPECT_EQ(first.value, -1);
    EXPECT_EQ(first.missed, 2u);
    for (int want = 3; want <= 6; ++want)
        EXPECT_EQ(classify(*rx.try_recv()).value, want);
    EXPECT_FALSE(rx.try_recv().has_value());  // nothing more, not closed
}

TEST(Broadcast, EveryReceiverGetsItsCopyAndSubscribersOnlyLaterValues) {
    auto [tx, rx] = Events::channel(8);
    tx.send(1);
    // A new subscriber starts after the values already sent, so it never sees 1.
    auto late = tx.subscribe();
    // Now two receivers, rx and late, each get their own copy of 2.
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(classify(*rx.try_recv()).value, 1);
    EXPECT_EQ(classify(*rx.try_recv()).value, 2);
    EXPECT_EQ(classify(*late.try_recv()).value, 2);
    EXPECT_FALSE(late.try_recv().has_value());
}

TEST(Broadcast, NoReceiverDropsAndLastSenderCloses) {
    auto [tx, rx] = Events::channel(2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped, never an error
    auto again = tx.subscribe();
    EXPECT_FALSE(again.try_recv().has_value());  // the dropped value is not replayed

    tx.send(7);
    { auto sink = std::move(tx); }
    EXPECT_EQ(classify(*again.try_recv()).value, 7);  // buffered values still come first
    // -2 only appears after the buffer is drained.
    EXPECT_EQ(classify(*again.try_recv()).value, -2);
}

TEST(Broadcast, WaitingReceiverWakesOnPublicationFromAPlainThread) {
    rt::Runtime runtime({.io_threads = 2, .blocking_threads = 2});
    auto [tx, rx] = Events::channel(16);
    std::vector<int> seen;
    // The reader owns rx; seen is read only after wait_blocking reports the reader ended.
    auto reader = rt::spawn(runtime.next_executor(),
                            [&seen, rx = std::move(rx)]() mutable -> rt::awaitable<void> {
                                while (true) {
                                    // A Lagged (-1) would be pushed into seen and break the
                                    // comparison; capacity 16 against five sends keeps it from
                                    // happening.
                                    auto got = classify(co_await rx.recv());
                                    if (got.value == -2) co_return;
                                    seen.push_back(got.value);
                                }
                            });
    // tx is moved into the thread's callable, so it is destroyed when that thread finishes.
    std::thread publisher([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 5; ++i) {
            tx.send(i);
            // Spacing the sends makes the reader park and be woken again for each one.
            std::this_thread::sleep_for(2ms);
        }
    });
    publisher.join();  // the sender dies with the thread: the reader sees Closed
    // wait_blocking returns false if the task has not ended within the limit.
    ASSERT_TRUE(reader.wait_blocking(10s));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Queue, TrySendNeverWaitsAndStopsAtCapacity) {
    auto [tx, rx] = rt::Queue<int>::channel(32);
    int sent = 0, full = 0;
    // Forty non-waiting sends into 32 slots: 32 are sent and the last 8 report full.
    for (int i = 0; i < 40; ++i) {
        auto r = tx.try_send(i);
        sent += r == rt::SendResult::sent;
        full += r == rt::SendResult::full;
    }
    EXPECT_EQ(sent, 32);
    EXPECT_EQ(full, 8);
    EXPECT_EQ(*rx.try_recv(), 0);  // oldest first
    // Taking one value freed one slot.
    EXPECT_EQ(tx.try_send(99), rt::SendResult::sent);
}

TEST(Queue, ClosingKeepsWhatIsBufferedAndRefusesNewValues) {
    auto [tx, rx] = rt::Queue<std::string>::channel(4);
    tx.try_send("a");
    tx.try_send("b");
    // Closing from the receiver side refuses new values but leaves the two buffered ones readable.
    rx.close();
    EXPECT_EQ(tx.try_send("c"), rt::SendResult::closed);
    EXPECT_TRUE(tx.closed());
    EXPECT_EQ(*rx.try_recv(), "a");
    EXPECT_EQ(*rx.try_recv(), "b");

    auto [tx2, rx2] = rt::Queue<int>::channel(1);
    { auto gone = std::move(rx2); }
    // Dropping the only receiver closes the queue for the sender as well.
    EXPECT_EQ(tx2.try_send(1), rt::SendResult::closed);  // no receiver left
}

TEST(Queue, ReceiverWaitsTimesOutAndSeesTheEnd) {
    rt::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto [tx, rx] = rt::Queue<int>::channel(rt::Queue<int>::unbounded);
        // Nothing is sent within 30 ms, so the variant holds TimedOut.
        auto polled = co_await rx.recv_until(rt::Clock::now() + 30ms);
        EXPECT_TRUE(std::holds_alternative<rt::TimedOut>(polled));

        // tx is copied, making two senders; the thread's copy is destroyed when its callable ends,
        // before join returns.
        std::thread later([tx = tx] {
            std::this_thread::sleep_for(20ms);
            tx.try_send(5);
        });
        // Suspends until the plain thread sends 5 about 20 ms later.
        auto v = co_await rx.recv();
        later.join();
        EXPECT_EQ(v, 5);

        { auto sink = std::move(tx); }  // last sender gone: the end
        // An empty optional means closed and drained.
        auto end = co_await rx.recv();
        EXPECT_FALSE(end.has_value());
        // Once closed, recv_until answers Closed right away instead of waiting out the 10 s.
        polled = co_await rx.recv_until(rt::Clock::now() + 10s);
        EXPECT_TRUE(std::holds_alternative<rt::Closed>(polled));
    });
}

TEST(Queue, SendWaitsForRoom) {
    rt::Runtime runtime({.io_threads = 2, .blocking_threads = 1});
    auto [tx, rx] = rt::Queue<int>::channel(1);
    // The single slot is now full, so send(2) below has to wait.
    tx.try_send(1);
    std::atomic<bool> second_in{false};
    auto writer = rt::spawn(runtime.next_executor(), [&, tx = tx]() -> rt::awaitable<void> {
        // send returns true once the value is accepted.
        EXPECT_TRUE(co_await tx.send(2));
        second_in = true;
    });
    // Gives the writer time to reach send(2) and park.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(second_in.load());  // full: the writer waits
    // Freeing the slot wakes the parked writer.
    EXPECT_EQ(*rx.try_recv(), 1);
    ASSERT_TRUE(writer.wait_blocking(10s));
    EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(Watched, WaitersSeeChangesAndConditions) {
    rt::Runtime runtime({.io_threads = 2, .blocking_threads = 1});
    rt::Watched<int> value(0);
    // The waiter gets a copy of value and still sees set calls made on the original.
    auto waiter = rt::spawn(runtime.next_executor(), [value]() -> rt::awaitable<void> {
        // Waits for any version after 0; the sets race with the waiter, so it may wake at 2 or 3,
        // hence the >= checks.
        auto [v, version] = co_await value.changed(0);
        EXPECT_GE(version, 1u);
        EXPECT_GE(v, 1);
        // Returns the first value for which the predicate holds; 3 is the only such value ever
        // set.
        EXPECT_EQ(co_await value.wait_until([](int x) { return x >= 3; }), 3);
    });
    for (int i = 1; i <= 3; ++i) {
        std::this_thread::sleep_for(5ms);
        value.set(i);
    }
    ASSERT_TRUE(waiter.wait_blocking(10s));
    EXPECT_FALSE(waiter.error());
    // Each set raises the version by one: three sets, version 3.
    EXPECT_EQ(value.snapshot(), (std::pair<int, std::uint64_t>{3, 3}));

    // modify also counts as a change, raising the version to 4.
    value.modify([](int& x) { x += 10; });
    EXPECT_EQ(value.get(), 13);
    // Version 4 is past 3, so this returns at once with 13.
    auto changed = value.changed_blocking(3, 1s);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->first, 13);
    EXPECT_FALSE(value.changed_blocking(4, 10ms));  // no change since version 4

    runtime.block_on([&]() -> rt::awaitable<void> {
        // With a deadline and a predicate that never holds, the result is an empty optional.
        auto none = co_await value.wait_until([](int x) { return x < 0; }, rt::Clock::now() + 20ms);
        EXPECT_FALSE(none.has_value());
    });
}

TEST(Notify, FiresOnceForEveryWaiterPresentAndFuture) {
    rt::Runtime runtime({.io_threads = 2, .blocking_threads = 1});
    rt::Notify notify;
    std::atomic<int> woken{0};
    std::vector<rt::Task> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(rt::spawn(runtime.next_executor(), [&, notify]() -> rt::awaitable<void> {
            co_await notify.wait();
            ++woken;
        }));
    runtime.block_on([&]() -> rt::awaitable<void> {
        // wait_for returns false when the limit passes unfired.
        EXPECT_FALSE(co_await notify.wait_for(20ms));  // not fired yet
    });
    // Fired from a plain thread; waiters on both io contexts wake.
    std::thread([notify] { notify.notify(); }).join();
    for (auto& w : waiters)
        ASSERT_TRUE(w.wait_blocking(10s));
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(notify.fired());
    // Firing is latched, so a zero wait succeeds.
    EXPECT_TRUE(notify.wait_blocking(0ms));
    runtime.block_on([&]() -> rt::awaitable<void> {
        co_await notify.wait();  // already fired: at once
        EXPECT_TRUE(co_await notify.wait_for(0ms));
    });
}

TEST(Semaphore, ServesWaitersInArrivalOrder) {
    rt::Runtime runtime({.io_threads = 2, .blocking_threads = 1});
    rt::Semaphore sem(1);
    // Takes the only permit, so every task below has to queue.
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE(sem.try_acquire());

    std::mutex mu;
    std::vector<int> order;
    std::vector<rt::Task> tasks;
    for (int i = 0; i < 4; ++i) {
        // Odd tasks go to next_executor, even ones to executor, mixing contexts among the queued
        // waiters.
        tasks.push_back(rt::spawn(i % 2 ? runtime.next_executor() : runtime.executor(),
                                  [&, i, sem]() -> rt::awaitable<void> {
                                      auto permit = co_await sem.acquire();
                                      std::lock_guard lock(mu);
                                      order.push_back(i);
                                  }));
        // Let each one queue before the next arrives.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Polls until task i is queued, fixing arrival order 0, 1, 2, 3; the deadline bounds the
        // loop.
        while (sem.waiting() < static_cast<std::size_t>(i + 1) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    // The second waiter gives up while queued: its place is skipped, no permit is lost.
    tasks[1].abort();
    ASSERT_TRUE(tasks[1].wait_blocking(10s));
    // Four waiters minus the aborted one.
    EXPECT_EQ(sem.waiting(), 3u);
    EXPECT_FALSE(tasks[1].error());  // ended by its abort, which is no error

    // The permit passes to task 0; each task's permit is released when its coroutine ends, handing
    // it on in arrival order: 0, 2, 3.
    held->release();
    for (auto& t : tasks)
        ASSERT_TRUE(t.wait_blocking(10s));
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
    // Every permit came back, so the count returns to its starting 1.
    EXPECT_EQ(sem.available(), 1u);
}

TEST(Primitives, AWaitOutlivingTheLastHandleIsDestroyedCleanly) {
    // Each call parks one primitive's wait and then drops the primitive under it.
    drop_the_handle_of_a_parked_wait(std::make_unique<rt::Notify>(),
                                     [](rt::Notify& n) { return n.wait(); });
    drop_the_handle_of_a_parked_wait(
        std::make_unique<rt::Watched<int>>(0),
        [](rt::Watched<int>& w) -> rt::awaitable<void> { co_await w.changed(0); });
    drop_the_handle_of_a_parked_wait(
        std::make_unique<rt::Semaphore>(0),
        [](rt::Semaphore& s) -> rt::awaitable<void> { co_await s.acquire(); });

    // A sender waiting for room; both ends go together.
    struct Ends {
        // Holding both ends in one object lets holder.reset drop sender and receiver together.
        rt::Queue<int>::Sender tx;
        rt::Queue<int>::Receiver rx;
    };
    auto [tx, rx] = rt::Queue<int>::channel(1);
    // Fills the one slot so send(2) parks.
    tx.try_send(1);
    drop_the_handle_of_a_parked_wait(
        std::make_unique<Ends>(std::move(tx), std::move(rx)),
        [](Ends& ends) -> rt::awaitable<void> { co_await ends.tx.send(2); });
}
