// The parking mechanism shared by the runtime's primitives (broadcast channel, queue, watched
// value, notification, semaphore, task end). Not for use outside src/runtime.
//
// DESIGN. A waiting coroutine parks on a `WaitList` that belongs to a primitive and is guarded
// by that primitive's mutex. Each parked coroutine owns a steady_timer on its own executor and
// waits on it; the timer's expiry is the wait's deadline (or never). Whoever wakes a waiter
// (any thread: a coroutine on another io_context, a blocking thread, a plain thread) marks it
// woken under the mutex, takes it off the list and posts a "fire the timer now" to the
// waiter's executor. Because the wait is an ordinary asio timer wait, three things come free:
// cancellation of the task (the timer wait takes part in per-operation cancellation), deadlines,
// and dropping at shutdown (a parked coroutine is an ordinary pending handler of its io_context,
// destroyed with it). The `woken` flag, read under the mutex, tells a wake-up from a cancellation
// or a deadline, so a hand-off (a semaphore permit) is never lost.
// A parked coroutine must run on an executor driven by one thread at a time (the Runtime's
// io_contexts each have exactly one thread), so that the posted wake-up cannot run before the
// coroutine has started its timer wait.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace tolvane::runtime {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// Outcomes of receiving, shared by the channels.
struct Closed {};    // every sender is gone and nothing is left to read
struct TimedOut {};  // the deadline passed first
struct Lagged {      // the receiver fell behind; this many of the oldest values were lost
    std::uint64_t missed = 0;
};

namespace detail {

// One parked coroutine.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool woken = false;  // guarded by the owning primitive's mutex
};

// The parked coroutines of one primitive, in arrival order; every member is called with the
// primitive's mutex held. Plain threads waiting on the primitive use `cv` with the same mutex.
class WaitList {
  public:
    // Wakes the longest-waiting coroutine; false when none waits.
    bool wake_one() {
        if (waiters_.empty()) return false;
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        fire(std::move(w));
        return true;
    }
    // Wakes every parked coroutine and every blocked plain thread.
    void wake_all() {
        while (wake_one()) {
        }
        cv.notify_all();
    }
    bool empty() const { return waiters_.empty(); }
    std::size_t size() const { return waiters_.size(); }
    void push(std::shared_ptr<Waiter> w) { waiters_.push_back(std::move(w)); }
    void remove(const std::shared_ptr<Waiter>& w) {
        auto it = std::find(waiters_.begin(), waiters_.end(), w);
        if (it != waiters_.end()) waiters_.erase(it);
    }

    std::condition_variable cv;

  private:
    static void fire(std::shared_ptr<Waiter> w) {
        w->woken = true;
        auto ex = w->timer.get_executor();
        // Expiring the timer (rather than cancelling it) also covers a wait not started yet.
        asio::post(ex, [w = std::move(w)] { w->timer.expires_at(Clock::now()); });
    }

    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Parks the calling coroutine on `list` until it is woken (true) or `deadline` passes (false).
// `lock` holds the primitive's mutex on entry; it is released while parked and held again on
// every way out, also when the frame is destroyed at shutdown. So that the mutex outlives
// `lock`, the caller's frame holds its own reference to the primitive's state, rather than
// reaching it through a shared handle that another task may drop first (a channel's receiver
// is the exception: it is used only by the task that owns it). Cancellation of the calling task
// throws system_error(operation_aborted), unless the wake-up came first (then true: a handed-over
// permit or value is not lost).
inline awaitable<bool> park(std::unique_lock<std::mutex>& lock, WaitList& list,
                            Clock::time_point deadline = Clock::time_point::max()) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiter->timer.expires_at(deadline);
    list.push(waiter);

    // Whatever way the wait ends (also an exception, or the frame being destroyed at
    // shutdown), the waiter leaves the list with the mutex held.
    struct Leave {
        std::unique_lock<std::mutex>& lock;
        WaitList& list;
        std::shared_ptr<Waiter>& waiter;
        ~Leave() {
            if (!lock.owns_lock()) lock.lock();
            list.remove(waiter);
        }
    } leave{lock, list, waiter};

    lock.unlock();
    auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    lock.lock();
    if (waiter->woken) co_return true;
    if (ec == asio::error::operation_aborted)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return false;
}

}  // namespace detail
}  // namespace tolvane::runtime
