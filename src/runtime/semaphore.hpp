// A counting semaphore that serves its waiters strictly in arrival order (FIFO): a released
// permit goes to the longest waiter, never to a newcomer. A shared handle.
#pragma once

#include "runtime/wait.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace tolvane::runtime {

class Semaphore {
    struct State;

  public:
    // A held permit; released (to the next waiter, or back to the count) when destroyed.
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                state_ = std::exchange(o.state_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        explicit operator bool() const { return state_ != nullptr; }
        // Gives the permit back now (nothing when already released).
        void release() {
            if (auto s = std::exchange(state_, nullptr)) Semaphore::give_back(*s);
        }

      private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    explicit Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
        state_->available = permits;
    }

    // Waits for a permit, in arrival order. Throws system_error(operation_aborted) when the
    // waiting task is aborted before a permit was handed to it.
    awaitable<Permit> acquire() const {
        auto state = state_;  // the frame's own reference: see `detail::park`
        std::unique_lock lock(state->mu);
        if (state->available > 0 && state->waiters.empty()) {
            --state->available;
            co_return Permit(state);
        }
        // A wake-up is a hand-over: `give_back` passed its permit straight to us.
        co_await detail::park(lock, state->waiters);
        co_return Permit(state);
    }

    // A permit when one is free and nobody waits, else none. Never waits.
    std::optional<Permit> try_acquire() const {
        std::lock_guard lock(state_->mu);
        if (state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
        --state_->available;
        return Permit(state_);
    }

    std::size_t available() const {
        std::lock_guard lock(state_->mu);
        return state_->available;
    }

    // How many coroutines wait for a permit.
    std::size_t waiting() const {
        std::lock_guard lock(state_->mu);
        return state_->waiters.size();
    }

  private:
    struct State {
        mutable std::mutex mu;
        std::size_t available = 0;
        detail::WaitList waiters;
    };

    static void give_back(State& s) {
        std::lock_guard lock(s.mu);
        if (!s.waiters.wake_one()) ++s.available;
    }

    std::shared_ptr<State> state_;
};

}  // namespace tolvane::runtime
