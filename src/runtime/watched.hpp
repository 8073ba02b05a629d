// A watched value: one current value that any thread sets, and that coroutines wait on for a
// change or for a condition. Each change bumps a version number, so a waiter that remembers
// the version it saw never misses a change made while it was busy. A shared handle. Used for
// the shutdown flag of the event streams and the speech control's silence counter.
#pragma once

#include "runtime/wait.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace tolvane::runtime {

template <class T>
class Watched {
  public:
    explicit Watched(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

    // Replaces the value, bumps the version and wakes every waiter. Any thread.
    void set(T value) const {
        modify([&](T& v) { v = std::move(value); });
    }

    // Changes the value in place under the lock (`fn(T&)`), then as `set`.
    template <class Fn>
    void modify(Fn&& fn) const {
        std::lock_guard lock(state_->mu);
        std::forward<Fn>(fn)(state_->value);
        ++state_->version;
        state_->waiters.wake_all();
    }

    T get() const {
        std::lock_guard lock(state_->mu);
        return state_->value;
    }

    // The value and its version (0 before the first change), read together.
    std::pair<T, std::uint64_t> snapshot() const {
        std::lock_guard lock(state_->mu);
        return {state_->value, state_->version};
    }

    // Waits until the version differs from `seen`; returns the new value and version.
    // Throws system_error(operation_aborted) when the waiting task is aborted.
    awaitable<std::pair<T, std::uint64_t>> changed(std::uint64_t seen) const {
        auto state = state_;  // the frame's own reference: see `detail::park`
        std::unique_lock lock(state->mu);
        while (state->version == seen)
            co_await detail::park(lock, state->waiters);
        co_return std::pair<T, std::uint64_t>{state->value, state->version};
    }

    // Waits until `pred(value)` holds (checked at once, then after each change); returns the
    // value that satisfied it.
    template <class Pred>
    awaitable<T> wait_until(Pred pred) const {
        auto state = state_;
        std::unique_lock lock(state->mu);
        while (!pred(std::as_const(state->value)))
            co_await detail::park(lock, state->waiters);
        co_return state->value;
    }

    // As `wait_until`, giving up at `deadline`: none when the time ran out first.
    template <class Pred>
    awaitable<std::optional<T>> wait_until(Pred pred, Clock::time_point deadline) const {
        auto state = state_;
        std::unique_lock lock(state->mu);
        while (!pred(std::as_const(state->value)))
            if (!co_await detail::park(lock, state->waiters, deadline)) co_return std::nullopt;
        co_return state->value;
    }

    // For plain threads: blocks until the version differs from `seen` (the new value and
    // version) or `limit` passes (none).
    std::optional<std::pair<T, std::uint64_t>> changed_blocking(std::uint64_t seen,
                                                                Clock::duration limit) const {
        std::unique_lock lock(state_->mu);
        if (!state_->waiters.cv.wait_for(lock, limit, [&] { return state_->version != seen; }))
            return std::nullopt;
        return std::pair<T, std::uint64_t>{state_->value, state_->version};
    }

  private:
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        mutable std::mutex mu;
        T value;
        std::uint64_t version = 0;
        detail::WaitList waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::runtime
