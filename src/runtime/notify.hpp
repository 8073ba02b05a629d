// A one-shot notification: fired once, it stays fired; every waiter, present or future, goes
// on. A shared handle: copies fire and wait on the same notification. Used for the daemon's
// shutdown request and the announcer's stop.
#pragma once

#include "runtime/wait.hpp"

namespace tolvane::runtime {

class Notify {
  public:
    Notify() : state_(std::make_shared<State>()) {}

    // Fires the notification and wakes every waiter. Any thread; later calls do nothing.
    void notify() const {
        std::lock_guard lock(state_->mu);
        if (state_->fired) return;
        state_->fired = true;
        state_->waiters.wake_all();
    }

    bool fired() const {
        std::lock_guard lock(state_->mu);
        return state_->fired;
    }

    // Returns once the notification has fired (at once when it already has).
    // Throws system_error(operation_aborted) when the waiting task is aborted.
    awaitable<void> wait() const {
        auto state = state_;  // the frame's own reference: see `detail::park`
        std::unique_lock lock(state->mu);
        while (!state->fired)
            co_await detail::park(lock, state->waiters);
    }

    // As `wait`, giving up after `limit`: true when fired, false when the time ran out.
    awaitable<bool> wait_for(Clock::duration limit) const {
        auto deadline = Clock::now() + limit;
        auto state = state_;
        std::unique_lock lock(state->mu);
        while (!state->fired)
            if (!co_await detail::park(lock, state->waiters, deadline)) break;
        co_return state->fired;
    }

    // For plain threads: blocks until fired (true) or `limit` passes (false).
    bool wait_blocking(Clock::duration limit) const {
        std::unique_lock lock(state_->mu);
        return state_->waiters.cv.wait_for(lock, limit, [&] { return state_->fired; });
    }

  private:
    struct State {
        mutable std::mutex mu;
        bool fired = false;
        detail::WaitList waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::runtime
