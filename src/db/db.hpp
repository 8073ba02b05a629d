// The daemon's SQLite store ("core.db"): items with their full-text index, read positions,
// session rows, the event log and job runs. One connection behind one mutex, shared by every
// subsystem through std::shared_ptr<Db>; every operation is thread-safe and holds the mutex for
// its whole work on the connection. SQLite failures throw DbError (no context added); the
// operations that hide failures say so.
#pragma once

#include "db/session_status.hpp"
#include "states/states.hpp"
#include "util/error.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvane::db {

// A failure of SQLite (or of opening the store), with SQLite's result code (0 when none).
class DbError : public Error {
  public:
    DbError(const std::string& message, int code) : Error(message), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// One indexed record of a source.
struct Item {
    std::string id;      // unique, formed by the source
    std::string source;  // "claude", "whatsapp", "brisko", "quillmere", "wendril", "dorvik"
    std::string kind;
    std::string title;  // full-text indexed
    std::string body;   // full-text indexed
    std::optional<std::string> project;
    double at = 0;  // UNIX seconds
    std::optional<std::string> url;
    boost::json::value extra;  // any JSON value; stored as compact text with sorted keys

    bool operator==(const Item&) const = default;
};

// The item's JSON object: the nine keys "at", "body", "extra", "id", "kind", "project",
// "source", "title", "url" (inserted in that byte order); "project" and "url" null when absent.
boost::json::value to_json(const Item& item);
// A JSON array of the items' objects, in order.
boost::json::value to_json(std::span<const Item> items);

// One search result: the item, an excerpt with matches framed by "[" and "]", the FTS5 rank
// (lower is better).
struct Hit {
    Item item;
    std::string snippet;
    double rank = 0;

    bool operator==(const Hit&) const = default;
};

// A read position of a followed file (or another key a source chooses).
struct ReadPosition {
    std::string key;
    std::int64_t offset = 0;
    double mtime = 0;
};

// What get_offset gives back for a key.
struct Offset {
    std::int64_t offset = 0;
    double mtime = 0;
    bool operator==(const Offset&) const = default;
};

// One followed Claude Code session (a row of `sessions`).
struct SessionRow {
    std::string id;
    std::string cwd;
    std::string title;
    std::string state;  // a SessionStatus text
    std::optional<std::int64_t> pid;
    double updated = 0;  // UNIX seconds of the last change; read back finite (else 0)
    double cost = 0;     // read back finite (else 0)
    std::int64_t prompts = 0;
    std::string note;  // the hook message while waiting, else empty
    bool title_custom = false;

    bool operator==(const SessionRow&) const = default;
};

class Db {
  public:
    // Opens (creating folders and file when missing) and prepares the store: WAL journal,
    // synchronous NORMAL, schema, the `title_custom` column on older stores, the schema
    // version. The path is always a file name, never an SQLite URI. The store's files are
    // readable by their owner only (mode 0600, also for a store left readable before, and
    // where the path's symbolic links lead); one that still shows bits for group or others
    // (the companions once the opening has made them) is named in a warning.
    // Throws DbError (or std::filesystem::filesystem_error for the folder) on failure.
    static std::shared_ptr<Db> open(const std::filesystem::path& path);

    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // --- Items, read positions, search, timeline ---

    // Writes the read position (when given) and upserts every item (same id keeps its row),
    // all in one transaction. Returns items.size(). All or nothing: on any failure nothing of
    // the batch stays and DbError (or the exception met) is thrown.
    std::size_t index_batch(std::span<const Item> items,
                            const std::optional<ReadPosition>& position = std::nullopt);

    // The stored read position of `key`; absent when none or on any failure.
    std::optional<Offset> get_offset(std::string_view key);

    // The item with this id; absent when none or on any failure.
    std::optional<Item> item(std::string_view id);

    // Items holding every white-space separated word of `query` (each word searched as a
    // quoted phrase, so no query text is FTS5 syntax), best rank first, at most `limit`.
    // Empty without touching the store when the query has no word. Throws DbError.
    std::vector<Hit> search(std::string_view query, std::int64_t limit);

    // Items with `at` >= since, of the given kinds (every kind when empty), newest first,
    // then by ascending id, at most `limit`. Throws DbError.
    std::vector<Item> timeline(const std::vector<std::string>& kinds, std::int64_t limit,
                               double since);

    // --- Sessions, events, job runs ---

    // The session row with this id; absent when none or on any failure.
    std::optional<SessionRow> session(std::string_view id);

    // Every session row, latest `updated` first. Throws DbError.
    std::vector<SessionRow> sessions();

    // The session rows that hold a pid (written while their session was live), latest
    // `updated` first. Throws DbError.
    std::vector<SessionRow> sessions_with_pid();

    // Inserts the row, or replaces every other column of the row with the same id.
    // Throws DbError.
    void upsert_session(const SessionRow& row);

    // Appends an event row stamped now; returns its id. Throws DbError.
    std::int64_t log_event(std::string_view kind, std::string_view session,
                           std::string_view payload);

    // Appends a "hook" event row for `row.id` with `payload` and writes `row`, in one
    // transaction; returns the event row's id. The event row never depends on the session
    // row: when `row` cannot be written, the event is committed alone and the session's
    // DbError is thrown afterwards. Throws DbError with nothing stored when the event itself
    // (or the commit) fails.
    std::int64_t record_hook(std::string_view payload, const SessionRow& row);

    // The payload of the session's "hook" event row with the highest id, parsed as a
    // HookEvent; absent when none, when it does not parse, or on any failure.
    std::optional<states::HookEvent> last_hook_event(std::string_view session_id);

    // Records a run of `job` started now, status "running"; returns its id. Throws DbError.
    std::int64_t job_start(std::string_view job);

    // Marks the run ended now, "ok" or "error", with its output; an unknown id changes
    // nothing. Throws DbError.
    void job_end(std::int64_t run_id, bool ok, std::string_view output);

    // The latest start time of `job` (running runs included); absent when never run or on
    // any failure.
    std::optional<double> last_job_start(std::string_view job);

    // Deletes event rows, then job runs, older than `max_age_seconds`; returns the number of
    // rows deleted. Throws DbError (events already deleted stay deleted).
    std::int64_t prune(double max_age_seconds);

  private:
    explicit Db(sqlite3* conn);
    // The statements behind log_event and upsert_session; the caller holds mutex_.
    std::int64_t append_event(std::string_view kind, std::string_view session,
                              std::string_view payload);
    void write_session(const SessionRow& row);
    // The cached statement `which` (an index defined in db.cpp), prepared on first use.
    // The caller holds mutex_.
    sqlite3_stmt* stmt(int which);

    std::mutex mutex_;
    sqlite3* conn_;
    std::vector<sqlite3_stmt*> stmts_;
};

}  // namespace tolvane::db
