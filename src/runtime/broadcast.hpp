// A broadcast channel: every receiver gets its own copy of every value published after it
// subscribed. Publishing never waits: the channel keeps the last `capacity` values, and a
// receiver that falls further behind loses the oldest ones and is told how many (Lagged).
// Used for the core events (capacity 256): the watchers, the hook handler, the job runner and
// the announcer publish; the announcer and each event stream receive.
//
// DESIGN. One ring of the last `capacity` values, numbered by a running sequence number;
// each receiver keeps the number of the next value it wants. A receiver whose number has
// fallen off the ring's front jumps to the front and reports the gap. Senders and receivers
// are counted: a publication with no receiver is dropped, and receivers see Closed once the
// last sender is gone and they have read everything.
#pragma once

#include "runtime/wait.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace tolvane::runtime {

template <class T>
class Broadcast {
    struct State;

  public:
    // What `recv` gives: a value, the number of values lost, or the end of the channel.
    using Received = std::variant<T, Lagged, Closed>;

    class Receiver;

    // The publishing side; copies share the channel and are counted (the channel closes for
    // the receivers when the last copy is destroyed).
    class Sender {
      public:
        Sender(const Sender& o) : state_(o.state_) { add_sender(); }
        Sender(Sender&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(state_, o.state_);
            return *this;
        }
        ~Sender() { drop_sender(); }

        // Publishes a copy of `value` to every receiver; returns how many receivers there are
        // (0: the value was dropped). Never waits; safe from any thread.
        std::size_t send(T value) const {
            std::lock_guard lock(state_->mu);
            if (state_->receivers == 0) return 0;
            if (state_->ring.size() == state_->capacity) {
                state_->ring.pop_front();
                ++state_->head;
            }
            state_->ring.push_back(std::move(value));
            state_->waiters.wake_all();
            return state_->receivers;
        }

        // A new receiver that gets the values published from now on.
        Receiver subscribe() const { return Receiver(state_); }

        std::size_t receiver_count() const {
            std::lock_guard lock(state_->mu);
            return state_->receivers;
        }

      private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { add_sender(); }
        void add_sender() {
            std::lock_guard lock(state_->mu);
            ++state_->senders;
        }
        void drop_sender() {
            if (!state_) return;
            std::lock_guard lock(state_->mu);
            if (--state_->senders == 0) state_->waiters.wake_all();
        }
        std::shared_ptr<State> state_;
    };

    // One reader of the channel, with its own position. Movable, not copyable; use
    // `Sender::subscribe` for another.
    class Receiver {
      public:
        Receiver(Receiver&& o) noexcept
            : state_(std::exchange(o.state_, nullptr)), next_(o.next_) {}
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                drop();
                state_ = std::exchange(o.state_, nullptr);
                next_ = o.next_;
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { drop(); }

        // The next value; or Lagged(n) when n values were lost since the last call (the
        // following call gives the oldest value still kept); or Closed once every sender is
        // gone and everything was read. Waits while there is nothing to read.
        // Throws system_error(operation_aborted) when the waiting task is aborted.
        awaitable<Received> recv() {
            std::unique_lock lock(state_->mu);
            while (true) {
                if (auto r = take(); r) co_return std::move(*r);
                co_await detail::park(lock, state_->waiters);
            }
        }

        // As `recv` without waiting: none when nothing is ready yet.
        std::optional<Received> try_recv() {
            std::lock_guard lock(state_->mu);
            return take();
        }

      private:
        friend class Broadcast;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {
            std::lock_guard lock(state_->mu);
            ++state_->receivers;
            next_ = state_->head + state_->ring.size();
        }
        void drop() {
            // The last reference may be ours: the state, and the mutex in it, must outlive
            // the guard, so it is released only after the unlock.
            auto state = std::exchange(state_, nullptr);
            if (!state) return;
            std::lock_guard lock(state->mu);
            --state->receivers;
        }
        // With the mutex held.
        std::optional<Received> take() {
            auto& s = *state_;
            if (next_ < s.head) {
                Lagged lag{s.head - next_};
                next_ = s.head;
                return Received(std::in_place_type<Lagged>, lag);
            }
            if (next_ < s.head + s.ring.size())
                return Received(std::in_place_index<0>, s.ring[next_++ - s.head]);
            if (s.senders == 0) return Received(std::in_place_type<Closed>);
            return std::nullopt;
        }
        std::shared_ptr<State> state_;
        std::uint64_t next_ = 0;
    };

    // A new channel keeping the last `capacity` values (at least 1), with its first receiver.
    static std::pair<Sender, Receiver> channel(std::size_t capacity) {
        auto state = std::make_shared<State>();
        state->capacity = capacity == 0 ? 1 : capacity;
        Sender tx(state);
        Receiver rx(state);
        return {std::move(tx), std::move(rx)};
    }

  private:
    struct State {
        mutable std::mutex mu;
        std::size_t capacity = 1;
        std::deque<T> ring;      // the last values, oldest first
        std::uint64_t head = 0;  // sequence number of ring.front()
        std::size_t senders = 0;
        std::size_t receivers = 0;
        detail::WaitList waiters;
    };
};

}  // namespace tolvane::runtime
