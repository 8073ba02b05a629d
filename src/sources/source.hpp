// The interface every source implements, and the helpers the sources share for one pass:
// the in-memory record of what was already stored (Seen), writing only what changed
// (store_changed), turning a failed pass into a logged warning (settle, is_busy), reading
// another tool's SQLite store read-only (open_ro, query_maps) and its timestamps (parse_ts).
// The watcher drives the sources only through `Source`; the six sources use the helpers.
#pragma once

#include "db/db.hpp"
#include "events/core_event.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;

namespace tolvane::sources {

namespace fs = std::filesystem;

// One source. The watcher owns it and moves it to a blocking thread for each pass, so its
// members are used by one thread at a time and need no lock.
class Source {
  public:
    virtual ~Source() = default;

    // The source's tag ("claude", "whatsapp", ...): log lines, and the "source" of its items
    // and events.
    virtual std::string_view name() const = 0;

    // The folders or files whose changes should start a pass (asked once, at the start of the
    // source's watcher task).
    virtual std::vector<fs::path> watch_paths() const = 0;

    // One pass: a full rescan of the source (`changed` only serves the log). Returns the
    // number of items written. A failed pass throws a std::runtime_error (tolvane::Error with
    // its chain of contexts, db::DbError, std::system_error...): the watcher logs it at WARN
    // and still publishes the queued events. Any other exception (std::logic_error, a
    // non-std type...) counts as a bug: logged at ERROR, the queued events kept for the next
    // pass. Sources that end with `settle` never throw for a failure.
    virtual std::size_t reindex(db::Db& db, std::span<const fs::path> changed) = 0;

    // Hands over the events queued during the passes and leaves the list empty.
    virtual std::vector<events::CoreEvent> take_events() = 0;
};

// What was last written to the store, per item id: the hash of the item's content. Memory
// only, starting empty, never shrinking. Owned by a source; no lock.
class Seen {
  public:
    // SipHash-1-3 with zero keys over title, body, project, at, url and extra (compact JSON,
    // sorted keys); id, source and kind are not part of it.
    static std::uint64_t hash(const db::Item& item);

    // The items, in order, whose id has no entry or whose entry differs from their hash. Of
    // items sharing an id only the last counts, as the store's upsert keeps the last: a source
    // that lists an id twice in one pass is not written again at every pass.
    std::vector<db::Item> changed(std::span<const db::Item> items) const;

    // Records the items' hashes under their ids.
    void record(std::span<const db::Item> items);

    std::size_t size() const { return hashes_.size(); }

  private:
    std::unordered_map<std::string, std::uint64_t> hashes_;
};

// Writes the changed items (by `seen`) with one Db::index_batch, without a read position, and
// records them in `seen`. Returns the count written (0, without touching the store, when
// nothing changed). Throws the store's error; `seen` is then left as it was.
std::size_t store_changed(db::Db& db, Seen& seen, std::span<const db::Item> items);

// As `store_changed`, giving `hook` the changed items (in order) before the write, while the
// store still holds their previous versions. The hook runs even when the write then fails,
// and not at all when nothing changed.
std::size_t store_changed_with(db::Db& db, Seen& seen, std::span<const db::Item> items,
                               const std::function<void(std::span<const db::Item>)>& hook);

// True when the exception or one of its nested causes is an SQLite failure whose primary
// result code is SQLITE_BUSY or SQLITE_LOCKED (another process holds the store).
bool is_busy(const std::exception& e);
bool is_busy(const std::exception_ptr& e);

// Logs a failed pass of source `name` at WARN under "tolvane_core::sources" ("<name>: source
// locked, retrying on the next pass" when busy, else "<name>: <error chain>") and returns 0.
std::size_t settle_error(std::string_view name, const std::exception& e);

// Runs the pass `fn()` (returning the count written): its count passes through; a failure
// (any std::exception) is logged by `settle_error` and counts 0. Never throws for one.
template <class Fn>
std::size_t settle(std::string_view name, Fn&& fn) {
    try {
        return std::forward<Fn>(fn)();
    } catch (const std::exception& e) {
        return settle_error(name, e);
    }
}

// A source whose pass may fail as a whole: `reindex` runs `pass` through `settle` (a failure
// is a WARN line and 0), and the events a pass queues in `events_` wait for `take_events`.
class PassSource : public Source {
  public:
    std::size_t reindex(db::Db& db, std::span<const fs::path> /*changed*/) final {
        return settle(name(), [&] { return pass(db); });
    }
    std::vector<events::CoreEvent> take_events() final { return std::exchange(events_, {}); }

    // One pass; throws when it fails.
    virtual std::size_t pass(db::Db& db) = 0;

  protected:
    std::vector<events::CoreEvent> events_;
};

// A read-only connection to another tool's SQLite store, closed when destroyed. Movable.
class Connection {
  public:
    explicit Connection(sqlite3* db) : db_(db) {}
    Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_;
};

// Opens an existing SQLite store read-only (never creating it), without SQLite's own mutex,
// with a busy time-out of 2 seconds. Throws db::DbError (with SQLite's result code).
Connection open_ro(const fs::path& path);

// Runs `sql` and gives each row as a JSON object keyed by column name (sorted keys; a later
// column of the same name wins): INTEGER as int64, REAL as a number (null when not finite),
// TEXT as text (invalid UTF-8 replaced), NULL and BLOB as null. The second form binds `param`
// to the first parameter. A parameter count that differs from the one given, or a failure
// to prepare or step, throws db::DbError.
std::vector<boost::json::object> query_maps(const Connection& conn, std::string_view sql);
std::vector<boost::json::object> query_maps(const Connection& conn, std::string_view sql,
                                            std::int64_t param);

// A timestamp as UNIX seconds (whole milliseconds): RFC 3339; or "%Y-%m-%dT%H:%M:%S" with an
// optional fraction and an offset ("Z", "+hh:mm", "+hhmm", "+hh"); or the same without offset
// read in local time (the earlier instant when ambiguous, none when skipped). A blank may
// stand for the "T"; surrounding white space is ignored. None for anything else.
std::optional<double> parse_ts(std::string_view text);

}  // namespace tolvane::sources
