// A bounded multi-producer queue with one receiver. `try_send` never waits (full and closed
// are answered at once); `send` waits for room. Closing keeps what is buffered: the receiver
// drains it, then sees the end. Used for the job requests (capacity 32) and, unbounded, for
// the file-change batches that a watcher thread hands to its source's task.
//
// DESIGN. A deque under a mutex, with two wait lists: the receiver waiting for a value, and
// senders waiting for room. The queue is closed for senders when the receiver is destroyed or
// calls `close`; the receiver sees the end once the last sender is gone (or the queue was
// closed) and the buffer is empty.
#pragma once

#include "runtime/wait.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

namespace tolvane::runtime {

enum class SendResult { sent, full, closed };

template <class T>
class Queue {
    struct State;

  public:
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    // A result of `recv_until`.
    using Polled = std::variant<T, Closed, TimedOut>;

    // The sending side; copies share the queue and are counted.
    class Sender {
      public:
        Sender(const Sender& o) : state_(o.state_) { add_sender(); }
        Sender(Sender&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(state_, o.state_);
            return *this;
        }
        ~Sender() { drop_sender(); }

        // Queues `value` when there is room; never waits. Safe from any thread.
        SendResult try_send(T value) const {
            std::lock_guard lock(state_->mu);
            if (state_->closed) return SendResult::closed;
            if (state_->items.size() >= state_->capacity) return SendResult::full;
            state_->items.push_back(std::move(value));
            state_->readers.wake_all();
            return SendResult::sent;
        }

        // Queues `value`, waiting for room; false when the queue is (or becomes) closed.
        // Throws system_error(operation_aborted) when the waiting task is aborted.
        awaitable<bool> send(T value) const {
            auto state = state_;  // the frame's own reference: see `detail::park`
            std::unique_lock lock(state->mu);
            while (!state->closed && state->items.size() >= state->capacity)
                co_await detail::park(lock, state->writers);
            if (state->closed) co_return false;
            state->items.push_back(std::move(value));
            state->readers.wake_all();
            co_return true;
        }

        bool closed() const {
            std::lock_guard lock(state_->mu);
            return state_->closed;
        }

      private:
        friend class Queue;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { add_sender(); }
        void add_sender() {
            std::lock_guard lock(state_->mu);
            ++state_->senders;
        }
        void drop_sender() {
            if (!state_) return;
            std::lock_guard lock(state_->mu);
            if (--state_->senders == 0) state_->readers.wake_all();
        }
        std::shared_ptr<State> state_;
    };

    // The receiving side (one). Destroying it closes the queue for the senders.
    class Receiver {
      public:
        Receiver(Receiver&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                close();
                state_ = std::exchange(o.state_, nullptr);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        // The next value, oldest first; none once the queue is closed or every sender is gone
        // and nothing is left. Throws system_error(operation_aborted) when the task is aborted.
        awaitable<std::optional<T>> recv() {
            std::unique_lock lock(state_->mu);
            while (true) {
                if (auto v = take()) co_return v;
                if (ended()) co_return std::nullopt;
                co_await detail::park(lock, state_->readers);
            }
        }

        // As `recv`, giving up at `deadline` (TimedOut). A value already there is returned
        // even when the deadline has passed.
        awaitable<Polled> recv_until(Clock::time_point deadline) {
            std::unique_lock lock(state_->mu);
            while (true) {
                if (auto v = take()) co_return Polled(std::in_place_index<0>, std::move(*v));
                if (ended()) co_return Polled(std::in_place_type<Closed>);
                if (!co_await detail::park(lock, state_->readers, deadline))
                    if (state_->items.empty()) co_return Polled(std::in_place_type<TimedOut>);
            }
        }

        // The next value without waiting; none when there is none now.
        std::optional<T> try_recv() {
            std::lock_guard lock(state_->mu);
            return take();
        }

        // Refuses further sends; values already queued can still be received.
        void close() {
            if (!state_) return;
            std::lock_guard lock(state_->mu);
            state_->closed = true;
            state_->writers.wake_all();
        }

        std::size_t size() const {
            std::lock_guard lock(state_->mu);
            return state_->items.size();
        }

      private:
        friend class Queue;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        // With the mutex held.
        std::optional<T> take() {
            if (state_->items.empty()) return std::nullopt;
            std::optional<T> v(std::move(state_->items.front()));
            state_->items.pop_front();
            state_->writers.wake_all();
            return v;
        }
        bool ended() const { return state_->closed || state_->senders == 0; }
        std::shared_ptr<State> state_;
    };

    // A new queue holding at most `capacity` values (`unbounded` for no limit).
    static std::pair<Sender, Receiver> channel(std::size_t capacity) {
        auto state = std::make_shared<State>();
        state->capacity = capacity;
        Sender tx(state);
        Receiver rx(state);
        return {std::move(tx), std::move(rx)};
    }

  private:
    struct State {
        mutable std::mutex mu;
        std::size_t capacity = 0;
        std::deque<T> items;
        bool closed = false;
        std::size_t senders = 0;
        detail::WaitList readers;  // the receiver waiting for a value
        detail::WaitList writers;  // senders waiting for room
    };
};

}  // namespace tolvane::runtime
