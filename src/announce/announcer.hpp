// The announcer: one task following the core-event channel that tells the user what needs
// them. A session that becomes waiting, or goes from working to done, is announced at once
// (at most once per 5 s per session and state); DORVIK decisions are gathered for 10 s and
// announced together. Each announcement goes through `Effects` (notification, speech when
// "voice" is on, a summary of a done session when "auto_summary" is on), is written as an
// "announce" event row and published as an "announcement" event.
// Built, seeded and started by the daemon body; `run` is its task.
//
// DESIGN. All state belongs to the task; the rules (`handle`, `queue_dorvik`, `flush_dorvik`,
// `recover_dorvik`) are plain synchronous functions of an explicit `now`, so tests drive them
// with a fake clock. `now` is in seconds on the steady clock: the times the rules keep are held
// only in memory, and the event rows take their own time from the store. `run` calls them on the
// blocking pool (they touch the store and read "config.json"), one at a time, so the state still
// has a single user and needs no lock. `run` has one waiting point: a private queue fed by a reader
// task (every received event, lag or end of the channel) and by a stop task, read with the next
// tick as deadline. So no wait is ever raced against another, and no event can be taken and then
// dropped by a lost race. The private queue is bounded like the channel: an announcer that falls
// behind makes the channel report lost events. At stop the private queue, the reader's value in
// hand and then the receiver itself are drained without waiting.
#pragma once

#include "announce/effects.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "events/core_event.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/notify.hpp"
#include "util/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::announce {

// The dorvik web application's base address: `dorvik_web` exactly as given when it is not
// blank once trimmed, else "http://127.0.0.1:3000".
std::string web_base_from(const std::optional<std::string>& dorvik_web);

// The clocks and periods of the announcer; tests shorten the periods and set the clocks.
struct Timing {
    // `run` reads the `now` of the rules from the steady clock: the windows are held only in
    // memory, and a wall clock set back would stretch them by as much.
    util::Clocks clocks;
    std::chrono::milliseconds tick{1000};  // how often a due batch is looked for
    double repeat_window = 5;              // same session and state, same decision
    double batch_window = 10;              // decisions gathered before announcing
};

class Announcer {
  public:
    using Sender = runtime::Broadcast<events::CoreEvent>::Sender;
    using Receiver = runtime::Broadcast<events::CoreEvent>::Receiver;

    // Empty state; `web_base` from the environment variable DORVIK_WEB (strictly: a value that
    // is not valid UTF-8 counts as unset). Without `events`, nothing is published; without
    // `db`, nothing is stored or read.
    Announcer(std::shared_ptr<Effects> effects, config::SettingsProvider settings,
              std::optional<Sender> events, std::shared_ptr<db::Db> db, Timing timing = {});

    // Fills the last known state of every stored session, and marks the stored proposed
    // actions as seen (they are not announced again by a recovery). Never fails: store errors
    // read as nothing.
    void seed_from_db();

    // The task body (run it with runtime::spawn on a Runtime): handles events as they come
    // and flushes a due batch every tick; after a lag, rereads pending decisions from the
    // store. When `stop` fires, handles what is still queued without waiting, announces the
    // pending batch at once and returns; also returns once the channel is closed. The rule
    // calls run on the Runtime's blocking pool, one at a time. Throws only when aborted.
    static boost::asio::awaitable<void> run(std::shared_ptr<Announcer> self, Receiver receiver,
                                            runtime::Notify stop);

    // Reacts to one event: a decision joins the batch (none); a session state that calls for
    // an announcement gives the announced text; everything else none.
    std::optional<std::string> handle(const events::CoreEvent& event, double now);

    // Adds a decision to the pending batch, unless the same id was queued less than the
    // repeat window ago.
    void queue_dorvik(const std::string& id, const std::string& project, const std::string& tool,
                      double now);

    // When a batch is pending and its first decision is at least the batch window old:
    // announces it (one message each for up to 3 decisions, else one message with the count)
    // and gives the messages; else nothing.
    std::vector<std::string> flush_dorvik(double now);

    // Queues the store's proposed actions that were neither queued since start nor proposed
    // at start, newest first.
    void recover_dorvik(double now);

    // --- Inspection (tests) ---
    const std::string& web_base() const { return web_base_; }
    std::size_t pending() const { return pending_.size(); }
    std::optional<std::string> state_of(const std::string& session) const;

  private:
    struct Proposed {
        std::string id;
        std::string project;
        std::string tool;
    };
    std::vector<Proposed> proposed_actions();
    // Notification, speech (voice on), summary (when given a session), "announce" row,
    // "announcement" event; store and channel failures are dropped.
    void announce(const std::string& title, const std::string& body, const std::string& speech,
                  const std::string& session, const config::Settings& settings,
                  const std::optional<std::string>& summary);

    std::shared_ptr<Effects> effects_;
    config::SettingsProvider settings_;
    std::optional<Sender> events_;
    std::shared_ptr<db::Db> db_;
    std::map<std::string, std::string> states_;
    std::map<std::pair<std::string, std::string>, double> recent_;
    std::vector<std::pair<std::string, std::string>> pending_;  // (tool, project)
    std::map<std::string, double> dorvik_recent_;
    std::set<std::string> dorvik_seen_;
    std::string web_base_;
    double batch_start_ = 0;
    Timing timing_;
};

}  // namespace tolvane::announce
