// A recording Effects for the announcer's tests: every call is kept, in order, under a lock
// (the announcer calls it from the blocking pool while the test reads it).
#pragma once

#include "announce/effects.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tolvane::test {

// Each kind of call is kept in its own list, so tests see the order within notifications, spoken
// texts or summaries but not across them; the readers below return copies taken under the lock, so
// a test can inspect them while the announcer keeps appending.
class FakeEffects final : public announce::Effects {
  public:
    struct Notification {
        std::string title;
        std::string body;
        // Defaulted equality lets a test compare a whole recorded vector with one EXPECT_EQ.
        bool operator==(const Notification&) const = default;
    };
    struct Summary {
        std::string session;
        bool voice = false;
        bool operator==(const Summary&) const = default;
    };

    explicit FakeEffects(std::string lang = "en") : lang_(std::move(lang)) {}

    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mu_);
        notifications_.push_back({title, body});
    }
    void speak(const std::string& text) override {
        std::lock_guard lock(mu_);
        spoken_.push_back(text);
    }
    void session_summary(const std::string& session_id, bool voice) override {
        std::lock_guard lock(mu_);
        summaries_.push_back({session_id, voice});
    }
    std::string lang() override {
        std::lock_guard lock(mu_);
        return lang_;
    }

    std::vector<Notification> notifications() const {
        std::lock_guard lock(mu_);
        return notifications_;
    }
    // Drops the titles and keeps the order, for tests that check only the announced texts.
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& n : notifications_)
            out.push_back(n.body);
        return out;
    }
    std::vector<std::string> spoken() const {
        std::lock_guard lock(mu_);
        return spoken_;
    }
    std::vector<Summary> summaries() const {
        std::lock_guard lock(mu_);
        return summaries_;
    }

  private:
    // Mutable so that the const readers can still take the lock.
    mutable std::mutex mu_;
    std::string lang_;
    std::vector<Notification> notifications_;
    std::vector<std::string> spoken_;
    std::vector<Summary> summaries_;
};

}  // namespace tolvane::test
