// The announcer's rules and its task. See announcer.hpp for the design.
#include "announce/announcer.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <variant>

namespace tolvane::announce {

namespace {

constexpr std::string_view log_module = "tolvane_core::announce";
constexpr double due_now = std::numeric_limits<double>::max();  // every batch is due
constexpr std::size_t inbox_capacity = 256;

// What the run loop reads from its private queue.
struct StopRequested {};
using Received = runtime::Broadcast<events::CoreEvent>::Received;
using Message = std::variant<Received, StopRequested>;

// The dorvik store's own action id: the item id without every leading "dorvik:action:".
std::string decision_id(std::string_view item_id) {
    constexpr std::string_view prefix = "dorvik:action:";
    while (item_id.starts_with(prefix))
        item_id.remove_prefix(prefix.size());
    return std::string(item_id);
}

// Forgets the entries of `recent` that are `window` seconds old or older.
template <class Map>
void forget_old(Map& recent, double now, double window) {
    std::erase_if(recent, [&](const auto& entry) { return !(now - entry.second < window); });
}

}  // namespace

std::string web_base_from(const std::optional<std::string>& dorvik_web) {
    if (dorvik_web && !text::is_blank(*dorvik_web)) return *dorvik_web;
    return "http://127.0.0.1:3000";
}

Announcer::Announcer(std::shared_ptr<Effects> effects, config::SettingsProvider settings,
                     std::optional<Sender> events, std::shared_ptr<db::Db> db, Timing timing)
    : effects_(std::move(effects)),
      settings_(std::move(settings)),
      events_(std::move(events)),
      db_(std::move(db)),
      web_base_(web_base_from(config::strict_env("DORVIK_WEB"))),
      timing_(std::move(timing)) {}

std::optional<std::string> Announcer::state_of(const std::string& session) const {
    auto it = states_.find(session);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

std::vector<Announcer::Proposed> Announcer::proposed_actions() {
    std::vector<Proposed> out;
    if (!db_) return out;
    std::vector<db::Item> items;
    try {
        items = db_->timeline({"dorvik_action"}, 100000, 0);
    } catch (const std::exception&) {
        return out;  // the store gives nothing
    }
    for (const auto& item : items) {
        if (!item.extra.is_object()) continue;
        const auto& extra = item.extra.get_object();
        if (json::get_string(extra, "status") != "proposed") continue;
        out.push_back({decision_id(item.id), json::get_string(extra, "project").value_or(""),
                       json::get_string(extra, "tool_name").value_or("")});
    }
    return out;
}

void Announcer::seed_from_db() {
    if (!db_) return;
    try {
        for (const auto& row : db_->sessions())
            states_.try_emplace(row.id, row.state);
    } catch (const std::exception&) {
        // No sessions: every session's first event is judged as new.
    }
    for (const auto& p : proposed_actions())
        dorvik_seen_.insert(p.id);
}

void Announcer::announce(const std::string& title, const std::string& body,
                         const std::string& speech, const std::string& session,
                         const config::Settings& settings,
                         const std::optional<std::string>& summary) {
    effects_->notify(title, body);
    if (settings.voice) effects_->speak(speech);
    if (summary) effects_->session_summary(*summary, settings.voice);
    if (db_) {
        try {
            db_->log_event("announce", session, speech);
        } catch (const std::exception&) {
            // The announcement was made; its record is lost.
        }
    }
    if (events_) events_->send(events::Announcement{speech});
}

std::optional<std::string> Announcer::handle(const events::CoreEvent& event, double now) {
    if (const auto* d = std::get_if<events::DorvikDecision>(&event)) {
        queue_dorvik(d->id, d->project, d->tool, now);
        return std::nullopt;
    }
    const auto* s = std::get_if<events::SessionState>(&event);
    if (!s) return std::nullopt;

    // Remember the state, and choose the message from the change.
    std::optional<std::string> previous;
    if (auto it = states_.find(s->id); it != states_.end()) previous = it->second;
    states_[s->id] = s->state;
    std::string_view key;
    if (s->state == "done" && previous == "working")
        key = "core.announce.done";
    else if (s->state == "waiting" && previous != "waiting")
        key = "core.announce.waiting";
    else
        return std::nullopt;

    // The same state of the same session at most once per window.
    forget_old(recent_, now, timing_.repeat_window);
    auto [it, fresh] = recent_.try_emplace({s->id, s->state}, now);
    if (!fresh) return std::nullopt;

    const auto text = i18n::t(effects_->lang(), key, {{"title", s->title}});
    const auto settings = settings_();
    const bool summarise = s->state == "done" && settings.auto_summary;
    announce(s->project, text, text, s->id, settings,
             summarise ? std::optional<std::string>(s->id) : std::nullopt);
    return text;
}

void Announcer::queue_dorvik(const std::string& id, const std::string& project,
                             const std::string& tool, double now) {
    dorvik_seen_.insert(id);
    forget_old(dorvik_recent_, now, timing_.repeat_window);
    auto [it, fresh] = dorvik_recent_.insert_or_assign(id, now);
    if (!fresh) return;  // queued moments ago
    if (pending_.empty()) batch_start_ = now;
    pending_.emplace_back(tool, project);
}

std::vector<std::string> Announcer::flush_dorvik(double now) {
    if (pending_.empty() || now - batch_start_ < timing_.batch_window) return {};
    auto batch = std::exchange(pending_, {});

    const auto lang = effects_->lang();
    std::vector<std::string> messages;
    if (batch.size() <= 3) {
        for (const auto& [tool, project] : batch)
            messages.push_back(
                i18n::t(lang, "core.announce.dorvik_one", {{"tool", tool}, {"project", project}}));
    } else {
        messages.push_back(i18n::t(lang, "core.announce.dorvik_many", {{"count", batch.size()}}));
    }

    std::string_view base = web_base_;
    while (base.ends_with('/'))
        base.remove_suffix(1);
    const auto link = fmt::format("{}/decider", base);

    const auto settings = settings_();
    for (const auto& message : messages)
        announce("DORVIK", fmt::format("{} {}", message, link), message, "dorvik", settings,
                 std::nullopt);
    return messages;
}

void Announcer::recover_dorvik(double now) {
    if (!db_) return;
    for (const auto& p : proposed_actions())
        if (!dorvik_seen_.contains(p.id)) queue_dorvik(p.id, p.project, p.tool, now);
}

boost::asio::awaitable<void> Announcer::run(std::shared_ptr<Announcer> self, Receiver receiver,
                                            runtime::Notify stop) {
    namespace asio = boost::asio;
    const auto ex = co_await asio::this_coro::executor;
    auto rx = std::make_shared<Receiver>(std::move(receiver));
    // Bounded like the channel: an announcer that falls behind makes the channel report the
    // lost events, instead of holding an ever longer backlog.
    auto [inbox_tx, inbox] = runtime::Queue<Message>::channel(inbox_capacity);
    // The value the reader holds while it waits for room in the private queue.
    auto in_hand = std::make_shared<std::optional<Received>>();

    // The reader moves everything the channel gives into the private queue, and stops after
    // the end of the channel; the stop task adds the stop request behind what was read.
    auto reader = runtime::spawn(ex, [rx, in_hand, tx = inbox_tx]() -> asio::awaitable<void> {
        while (true) {
            *in_hand = co_await rx->recv();
            const bool closed = std::holds_alternative<runtime::Closed>(**in_hand);
            Message copy(**in_hand);  // aborted while waiting for room, it stays in hand
            co_await tx.send(std::move(copy));
            in_hand->reset();
            if (closed) co_return;
        }
    });
    auto stopper = runtime::spawn(ex, [stop, tx = inbox_tx]() -> asio::awaitable<void> {
        co_await stop.wait();
        Message request(StopRequested{});
        co_await tx.send(std::move(request));
    });
    struct AbortOnExit {
        runtime::Task& a;
        runtime::Task& b;
        ~AbortOnExit() {
            a.abort();
            b.abort();
        }
    } abort_on_exit{reader, stopper};

    // One received value; false once the channel is closed. Runs on the blocking pool.
    auto take = [self](Received r) -> bool {
        try {
            if (auto* event = std::get_if<events::CoreEvent>(&r)) {
                self->handle(*event, self->timing_.clocks.steady());
            } else if (auto* lag = std::get_if<runtime::Lagged>(&r)) {
                log::warn(log_module,
                          fmt::format("announcements: {} events lost, DORVIK decisions reread "
                                      "from the index",
                                      lag->missed));
                self->recover_dorvik(self->timing_.clocks.steady());
            } else {
                return false;
            }
        } catch (const std::exception& e) {
            log::error(log_module, "announcement failed", {{"error", error_chain(e)}});
        }
        return true;
    };
    auto flush = [self](double now) {
        try {
            self->flush_dorvik(now);
        } catch (const std::exception& e) {
            log::error(log_module, "announcement failed", {{"error", error_chain(e)}});
        }
    };

    auto next_tick = runtime::Clock::now();  // the first tick is due at once
    while (true) {
        auto polled = co_await inbox.recv_until(next_tick);
        if (runtime::Clock::now() >= next_tick) {
            // Keep the fixed schedule, without a burst of ticks after a long wait.
            next_tick += self->timing_.tick;
            if (next_tick < runtime::Clock::now()) next_tick = runtime::Clock::now();
            // Between two awaits the state is ours to read: an idle tick costs no thread.
            if (!self->pending_.empty()) {
                auto flush_due = [self, flush] { flush(self->timing_.clocks.steady()); };
                co_await runtime::blocking(std::move(flush_due));
            }
        }
        if (std::holds_alternative<runtime::TimedOut>(polled)) continue;
        if (std::holds_alternative<runtime::Closed>(polled)) break;  // cannot happen: we hold tx
        auto& message = std::get<Message>(polled);
        if (std::holds_alternative<StopRequested>(message)) break;
        // (Callables are built as named locals: g++ 12 mishandles temporaries that are
        // created inside a co_await expression.)
        auto handle_one = [take, r = std::get<Received>(std::move(message))]() mutable {
            return take(std::move(r));
        };
        const bool open = co_await runtime::blocking(std::move(handle_one));
        if (!open) {
            auto flush_all = [flush] { flush(due_now); };
            co_await runtime::blocking(std::move(flush_all));
            co_return;
        }
    }

    // Stopped: handle what was already read, then what the channel still holds, without
    // waiting; then announce the pending batch whatever its age.
    reader.abort();
    co_await reader.wait();  // nothing it read is left in flight
    auto drain = [take, flush, rx, in_hand, inbox = std::move(inbox)]() mutable {
        bool open = true;
        while (open) {
            auto m = inbox.try_recv();
            if (!m) break;
            if (auto* r = std::get_if<Received>(&*m)) open = take(std::move(*r));
        }
        if (open && *in_hand) open = take(std::move(**in_hand));
        while (open) {
            auto r = rx->try_recv();
            if (!r) break;
            open = take(std::move(*r));
        }
        flush(due_now);
    };
    co_await runtime::blocking(std::move(drain));
}

}  // namespace tolvane::announce
