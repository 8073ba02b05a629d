// The daemon's SQLite store: opening and schema, items with their FTS5 index, read positions,
// session rows, the event log and job runs. Every store call of every subsystem comes through
// here (sources' passes, API handlers, the hook handler, the job runner, the announcer, the
// scheduler), always on a thread that may block.
//
// DESIGN. One connection, opened without SQLite's own locking, is guarded by `mutex_`; each
// operation holds it from its first statement to its last. Statements are prepared once and
// kept in `stmts_`, indexed by `Stmt`; a `Use` guard resets and unbinds a statement on every way
// out, and a `Transaction` guard rolls back on every way out but an explicit commit, so an
// exception in the middle of an operation leaves the connection idle and usable. A batch of
// items is first copied into an in-memory temporary table (no triggers, so no statement
// savepoints), then written into `items` by one INSERT ... SELECT upsert: one statement for the
// whole batch lets FTS5 keep its pending terms in memory instead of flushing them at each row.
#include "db/db.hpp"

#include "log/log.hpp"
#include "util/clock.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <sqlite3.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <string>

namespace tolvane::db {

namespace bj = boost::json;

// ---------------------------------------------------------------------------------------------
// SQL
// ---------------------------------------------------------------------------------------------

namespace {

// The schema, run whole at every opening; every statement is IF NOT EXISTS.
constexpr const char* schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS items (
    rowid INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    source TEXT NOT NULL,
    kind TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    project TEXT,
    at REAL NOT NULL,
    url TEXT,
    extra TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS items_at ON items(at DESC);
CREATE INDEX IF NOT EXISTS items_kind_at ON items(kind, at DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS items_fts USING fts5(
    title, body, content='items', content_rowid='rowid',
    tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS items_ai AFTER INSERT ON items BEGIN
    INSERT INTO items_fts(rowid, title, body) VALUES (new.rowid, new.title, new.body);
END;
CREATE TRIGGER IF NOT EXISTS items_ad AFTER DELETE ON items BEGIN
    INSERT INTO items_fts(items_fts, rowid, title, body)
        VALUES ('delete', old.rowid, old.title, old.body);
END;
CREATE TRIGGER IF NOT EXISTS items_au AFTER UPDATE ON items BEGIN
    INSERT INTO items_fts(items_fts, rowid, title, body)
        VALUES ('delete', old.rowid, old.title, old.body);
    INSERT INTO items_fts(rowid, title, body) VALUES (new.rowid, new.title, new.body);
END;
CREATE TABLE IF NOT EXISTS offsets (path TEXT PRIMARY KEY, offset INTEGER NOT NULL,
                                    mtime REAL NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    cwd TEXT,
    title TEXT,
    state TEXT,
    pid INTEGER,
    updated REAL,
    cost REAL,
    prompts INTEGER,
    note TEXT
);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at REAL NOT NULL,
    kind TEXT NOT NULL,
    session TEXT,
    payload TEXT
);
CREATE INDEX IF NOT EXISTS events_at ON events(at);
CREATE INDEX IF NOT EXISTS events_session ON events(session, kind, id);
CREATE TABLE IF NOT EXISTS job_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job TEXT NOT NULL,
    started REAL NOT NULL,
    ended REAL,
    status TEXT,
    output TEXT
);
)sql";

// Stores made before `title_custom` existed gain it here; on every later opening this fails
// (duplicate column) and the failure is dropped.
constexpr const char* add_title_custom_sql =
    "ALTER TABLE sessions ADD COLUMN title_custom INTEGER NOT NULL DEFAULT 0";

// Pragmas set on every connection. Debian's build defaults to synchronous=FULL and
// secure_delete=ON; WAL with NORMAL does not wait for the disk at each commit.
constexpr const char* journal_sql = "PRAGMA journal_mode=WAL";
constexpr const char* pragmas_sql =
    "PRAGMA synchronous=NORMAL; PRAGMA secure_delete=FAST; PRAGMA temp_store=MEMORY;";

// Staging table of a batch of items: private to the connection, kept in memory, no triggers.
constexpr const char* batch_table_sql =
    "CREATE TEMP TABLE IF NOT EXISTS batch_items (id TEXT, source TEXT, kind TEXT, title TEXT, "
    "body TEXT, project TEXT, at REAL, url TEXT, extra TEXT)";

// The nine item columns in the order the row reader expects them.
#define ITEM_COLUMNS "i.id, i.source, i.kind, i.title, i.body, i.project, i.at, i.url, i.extra"
#define SESSION_COLUMNS "id, cwd, title, state, pid, updated, cost, prompts, note, title_custom"

// Timeline statements are cached for up to this many kinds; more are prepared per call.
constexpr std::size_t max_cached_kinds = 16;

// Cached prepared statements, in the order of `stmt_sql`'s cases.
namespace sql {
enum Stmt : int {
    begin,
    commit,
    rollback,
    savepoint,
    release_savepoint,
    rollback_to_savepoint,
    set_schema_version,
    upsert_offset,
    stage_item,
    upsert_staged_items,
    clear_staged_items,
    get_offset,
    item_by_id,
    search,
    session_by_id,
    all_sessions,
    sessions_with_pid,
    upsert_session,
    log_event,
    last_hook_payload,
    job_start,
    job_end,
    last_job_start,
    prune_events,
    prune_job_runs,
    timeline,  // + number of kinds, up to max_cached_kinds
};
}  // namespace sql

constexpr std::size_t stmt_count = sql::timeline + max_cached_kinds + 1;

const char* stmt_sql(int which) {
    switch (which) {
        // Write transactions take the write lock at once, so a busy store is waited for with
        // the busy time-out instead of failing at the first write.
        case sql::begin:
            return "BEGIN IMMEDIATE";
        case sql::commit:
            return "COMMIT";
        case sql::rollback:
            return "ROLLBACK";
        // A part of a transaction that may fail alone (the session row of a hook).
        case sql::savepoint:
            return "SAVEPOINT part";
        case sql::release_savepoint:
            return "RELEASE part";
        case sql::rollback_to_savepoint:
            return "ROLLBACK TO part";
        // The version is written once; an existing value, whatever it is, stays.
        case sql::set_schema_version:
            return "INSERT OR IGNORE INTO meta(key, value) VALUES ('schema_version', ?1)";
        // A read position, replaced when its key exists.
        case sql::upsert_offset:
            return "INSERT INTO offsets(path, offset, mtime) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(path) DO UPDATE SET offset=excluded.offset, mtime=excluded.mtime";
        // One item of a batch into the staging table.
        case sql::stage_item:
            return "INSERT INTO temp.batch_items(id, source, kind, title, body, project, at, url, "
                   "extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
        // The whole batch, in the order given, into `items`; an existing id keeps its rowid, so
        // items_au replaces its words in the full-text index.
        case sql::upsert_staged_items:
            return "INSERT INTO items(id, source, kind, title, body, project, at, url, extra) "
                   "SELECT id, source, kind, title, body, project, at, url, extra "
                   "FROM temp.batch_items WHERE true ORDER BY rowid "
                   "ON CONFLICT(id) DO UPDATE SET source=excluded.source, kind=excluded.kind, "
                   "title=excluded.title, body=excluded.body, project=excluded.project, "
                   "at=excluded.at, url=excluded.url, extra=excluded.extra";
        case sql::clear_staged_items:
            return "DELETE FROM temp.batch_items";
        // The read position of a key.
        case sql::get_offset:
            return "SELECT offset, mtime FROM offsets WHERE path=?1";
        // One item by id.
        case sql::item_by_id:
            return "SELECT " ITEM_COLUMNS " FROM items i WHERE i.id=?1";
        // Full-text search: ?1 is a query of quoted words only, ?2 the limit.
        case sql::search:
            return "SELECT " ITEM_COLUMNS
                   ", snippet(items_fts, -1, '[', ']', '…', 12), items_fts.rank "
                   "FROM items_fts JOIN items i ON i.rowid = items_fts.rowid "
                   "WHERE items_fts MATCH ?1 ORDER BY items_fts.rank LIMIT ?2";
        // Sessions.
        case sql::session_by_id:
            return "SELECT " SESSION_COLUMNS " FROM sessions WHERE id=?1";
        case sql::all_sessions:
            return "SELECT " SESSION_COLUMNS " FROM sessions ORDER BY updated DESC";
        // The rows last written as live.
        case sql::sessions_with_pid:
            return "SELECT " SESSION_COLUMNS
                   " FROM sessions WHERE pid IS NOT NULL "
                   "ORDER BY updated DESC";
        case sql::upsert_session:
            return "INSERT INTO sessions(" SESSION_COLUMNS
                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                   "ON CONFLICT(id) DO UPDATE SET cwd=excluded.cwd, title=excluded.title, "
                   "state=excluded.state, pid=excluded.pid, updated=excluded.updated, "
                   "cost=excluded.cost, prompts=excluded.prompts, note=excluded.note, "
                   "title_custom=excluded.title_custom";
        // The event log.
        case sql::log_event:
            return "INSERT INTO events(at, kind, session, payload) VALUES (?1, ?2, ?3, ?4)";
        case sql::last_hook_payload:
            return "SELECT payload FROM events WHERE session=?1 AND kind='hook' "
                   "ORDER BY id DESC LIMIT 1";
        // Job runs.
        case sql::job_start:
            return "INSERT INTO job_runs(job, started, status) VALUES (?1, ?2, 'running')";
        case sql::job_end:
            return "UPDATE job_runs SET ended=?1, status=?2, output=?3 WHERE id=?4";
        case sql::last_job_start:
            return "SELECT max(started) FROM job_runs WHERE job=?1";
        // Pruning by age.
        case sql::prune_events:
            return "DELETE FROM events WHERE at < ?1";
        case sql::prune_job_runs:
            return "DELETE FROM job_runs WHERE started < ?1";
        default:
            return nullptr;  // timeline statements are built from the number of kinds
    }
}

// The timeline query for `kinds` kinds: ?1 since, ?2.. the kinds, then the limit.
std::string timeline_sql(std::size_t kinds) {
    std::string sql = "SELECT " ITEM_COLUMNS " FROM items i WHERE i.at >= ?";
    if (kinds > 0) {
        sql += " AND i.kind IN (";
        for (std::size_t k = 0; k < kinds; ++k)
            sql += k == 0 ? "?" : ",?";
        sql += ')';
    }
    sql += " ORDER BY i.at DESC, i.id ASC LIMIT ?";
    return sql;
}

// ---------------------------------------------------------------------------------------------
// Small helpers over the C API
// ---------------------------------------------------------------------------------------------

[[noreturn]] void fail(sqlite3* conn, int rc) {
    std::string message = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    throw DbError(message, rc);
}

void check(sqlite3* conn, int rc) {
    if (rc != SQLITE_OK) fail(conn, rc);
}

void exec(sqlite3* conn, const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(conn, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw DbError(message, rc);
    }
}

// Resets and unbinds a cached statement on every way out of its use.
class Use {
  public:
    explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Use() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    operator sqlite3_stmt*() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_;
};

void bind_text(sqlite3* conn, sqlite3_stmt* s, int i, std::string_view v) {
    // SQLITE_STATIC: every bound text outlives the statement's use (see `Use`). A null data
    // pointer would bind NULL, so an empty view is bound as "".
    const char* data = v.data() ? v.data() : "";
    check(conn, sqlite3_bind_text64(s, i, data, v.size(), SQLITE_STATIC, SQLITE_UTF8));
}
void bind_optional_text(sqlite3* conn, sqlite3_stmt* s, int i,
                        const std::optional<std::string>& v) {
    if (v) {
        bind_text(conn, s, i, *v);
    } else {
        check(conn, sqlite3_bind_null(s, i));
    }
}
void bind_int(sqlite3* conn, sqlite3_stmt* s, int i, std::int64_t v) {
    check(conn, sqlite3_bind_int64(s, i, v));
}
void bind_real(sqlite3* conn, sqlite3_stmt* s, int i, double v) {
    check(conn, sqlite3_bind_double(s, i, v));
}

// Steps a statement that returns no row.
void run(sqlite3* conn, sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(conn, rc);
}

// Steps a query: true for a row, false at the end.
bool next_row(sqlite3* conn, sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(conn, rc);
}

[[noreturn]] void bad_column(sqlite3_stmt* s, int col) {
    const char* name = sqlite3_column_name(s, col);
    throw DbError(std::string("unexpected value type in column ") + (name ? name : "?"),
                  SQLITE_MISMATCH);
}

// Column readers: a value of another type than the one read makes the row fail.
// Texts come out as valid UTF-8 whoever wrote them: SQLite keeps whatever bytes another program
// cast to TEXT, and these texts go straight into JSON answers.
std::string column_text(sqlite3_stmt* s, int col) {
    if (sqlite3_column_type(s, col) != SQLITE_TEXT) bad_column(s, col);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    std::string_view bytes(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    return text::to_valid_utf8(bytes);
}
std::optional<std::string> column_optional_text(sqlite3_stmt* s, int col) {
    if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
    return column_text(s, col);
}
std::optional<double> column_optional_real(sqlite3_stmt* s, int col) {
    switch (sqlite3_column_type(s, col)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return sqlite3_column_double(s, col);
        default:
            bad_column(s, col);
    }
}
double column_real(sqlite3_stmt* s, int col) {
    auto v = column_optional_real(s, col);
    if (!v) bad_column(s, col);
    return *v;
}
std::optional<std::int64_t> column_optional_int(sqlite3_stmt* s, int col) {
    switch (sqlite3_column_type(s, col)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_INTEGER:
            return sqlite3_column_int64(s, col);
        default:
            bad_column(s, col);
    }
}

// A stored real that is not finite (as earlier versions could store one) reads as 0, so that
// every reader, and every writer putting the row back, has a number.
double finite_or_zero(double v) {
    return std::isfinite(v) ? v : 0;
}

// The item row reader: columns id, source, kind, title, body, project, at, url, extra.
// `extra` text that is not JSON reads as null; an `at` that is not finite reads as 0.
Item read_item(sqlite3_stmt* s) {
    std::string extra = column_text(s, 8);
    Item item;
    item.id = column_text(s, 0);
    item.source = column_text(s, 1);
    item.kind = column_text(s, 2);
    item.title = column_text(s, 3);
    item.body = column_text(s, 4);
    item.project = column_optional_text(s, 5);
    item.at = finite_or_zero(column_real(s, 6));
    item.url = column_optional_text(s, 7);
    if (auto v = json::parse(extra)) item.extra = std::move(*v);
    return item;
}

// The session row reader: columns id, cwd, title, state, pid, updated, cost, prompts, note,
// title_custom; NULLs read as empty texts and zeros (pid stays absent), and so do an `updated`
// and a `cost` that are not finite.
SessionRow read_session(sqlite3_stmt* s) {
    SessionRow row;
    row.id = column_text(s, 0);
    row.cwd = column_optional_text(s, 1).value_or("");
    row.title = column_optional_text(s, 2).value_or("");
    row.state = column_optional_text(s, 3).value_or("");
    row.pid = column_optional_int(s, 4);
    row.updated = finite_or_zero(column_optional_real(s, 5).value_or(0));
    row.cost = finite_or_zero(column_optional_real(s, 6).value_or(0));
    row.prompts = column_optional_int(s, 7).value_or(0);
    row.note = column_optional_text(s, 8).value_or("");
    row.title_custom = column_optional_int(s, 9).value_or(0) != 0;
    return row;
}

// Every session row that the prepared statement `stmt` (without parameters) selects.
std::vector<SessionRow> read_sessions(sqlite3* conn, sqlite3_stmt* stmt) {
    Use s(stmt);
    std::vector<SessionRow> rows;
    while (next_row(conn, s))
        rows.push_back(read_session(s));
    return rows;
}

// The FTS5 query of a search text: every word quoted as a string (inner quotes doubled) and
// joined by spaces, so no text of the query is ever FTS5 syntax. Empty when there is no word.
// NUL characters count as separators: FTS5 would end its query text at them.
std::string fts_query(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        for (std::string_view word : text::split_whitespace(text.substr(start, end - start))) {
            if (!out.empty()) out += ' ';
            out += '"';
            for (char c : word) {
                if (c == '"') out += '"';
                out += c;
            }
            out += '"';
        }
        start = end + 1;
    }
    return out;
}

// Closes a connection (and its statements' owner) unless released.
struct ConnCloser {
    void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
using ConnPtr = std::unique_ptr<sqlite3, ConnCloser>;

struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Removes the group and other bits of one of the store's files, by name, never opened
// (`util::make_private`): closing a descriptor of a file would drop the POSIX locks that
// another connection of this process holds on it. One that still shows bits for group or
// others afterwards (a file system that refuses changes of mode, or accepts them and changes
// nothing) is used as it is, and named in a warning.
void make_store_file_private(const std::string& file) {
    if (auto error = util::make_private(file)) {
        log::warn("tolvane_core::db", util::not_private_text("store file", file, error));
    }
}

// The store holds the user's prompts, answers and messages: only its owner may read it,
// whatever the umask. A missing store file is created 0600 before SQLite opens it; one that an
// earlier version left readable loses its group and other bits. Nothing else is changed, and a
// failure here is left to SQLite's opening to report (a folder at the path, a file without
// permission).
void keep_private(const std::string& name) {
    if (int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        fd >= 0)
        ::close(fd);
    make_store_file_private(name);
}

// The companions, once the opening has written the schema in WAL mode: SQLite has made "-wal"
// and "-shm" by then, with the store file's mode, which a file system that refuses changes of
// mode may have left readable; those an earlier run left behind are there too. Judged now, not
// before the opening, so that none of them goes unnamed.
void keep_companions_private(const std::string& name) {
    for (const char* suffix : {"-wal", "-shm"})
        make_store_file_private(name + suffix);
}

// The file that the store path names once its symbolic links are followed, also a link to a
// file yet to be made. SQLite follows them the same way and keeps "-wal" and "-shm" next to
// that file, so the store is created and its modes are fixed there, not by the link's name.
// A link that cannot be read, or a chain longer than SQLite follows, ends the walk: what is
// left is for SQLite's opening to report.
std::filesystem::path follow_links(std::filesystem::path path) {
    for (int hops = 0; hops < 100; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(path, ec)) break;
        auto target = std::filesystem::read_symlink(path, ec);
        if (ec) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

}  // namespace

// A write transaction as a scope: committed only by `commit`, rolled back on every other way
// out (a rollback failure is ignored; the connection is idle afterwards either way).
class Transaction {
  public:
    Transaction(sqlite3* conn, sqlite3_stmt* begin, sqlite3_stmt* commit, sqlite3_stmt* rollback)
        : conn_(conn), commit_(commit), rollback_(rollback) {
        Use use(begin);
        run(conn_, use);
    }
    ~Transaction() { rollback(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        try {
            Use use(commit_);
            run(conn_, use);
        } catch (...) {
            rollback();
            throw;
        }
    }

  private:
    void rollback() {
        if (sqlite3_get_autocommit(conn_)) return;  // no transaction open
        Use use(rollback_);
        sqlite3_step(use);
    }

    sqlite3* conn_;
    sqlite3_stmt* commit_;
    sqlite3_stmt* rollback_;
};

// ---------------------------------------------------------------------------------------------
// JSON form of items
// ---------------------------------------------------------------------------------------------

bj::value to_json(const Item& item) {
    // Keys inserted in byte order.
    bj::object obj;
    obj["at"] = item.at;
    obj["body"] = item.body;
    obj["extra"] = item.extra;
    obj["id"] = item.id;
    obj["kind"] = item.kind;
    obj["project"] = item.project ? bj::value(*item.project) : bj::value(nullptr);
    obj["source"] = item.source;
    obj["title"] = item.title;
    obj["url"] = item.url ? bj::value(*item.url) : bj::value(nullptr);
    return obj;
}

bj::value to_json(std::span<const Item> items) {
    bj::array arr;
    arr.reserve(items.size());
    for (const auto& item : items)
        arr.push_back(to_json(item));
    return arr;
}

// ---------------------------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------------------------

std::shared_ptr<Db> Db::open(const std::filesystem::path& path) {
    // 1. The folder, with every missing ancestor.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());

    // 2. Open read-write, creating the file (private to its owner: `keep_private`), at the
    //    end of the path's symbolic links. The name is never read as a URI: no
    //    SQLITE_OPEN_URI, and a relative name gets "./" so that even a build that enables URIs
    //    globally cannot see "file:" at its start.
    if (path.native().find('\0') != std::string::npos) {
        throw DbError("store path holds a NUL character", SQLITE_CANTOPEN);
    }
    const auto file = follow_links(path);
    std::string name = file.string();
    if (file.is_relative()) name = "./" + name;
    keep_private(name);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(
        name.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    ConnPtr conn(raw);
    if (rc != SQLITE_OK) fail(conn.get(), rc);

    // 3. Wait up to 5 s for locks held by other processes.
    check(conn.get(), sqlite3_busy_timeout(conn.get(), 5000));

    // 4. WAL journal; the query must give a row (the mode it reports is not checked).
    {
        sqlite3_stmt* raw_stmt = nullptr;
        check(conn.get(), sqlite3_prepare_v2(conn.get(), journal_sql, -1, &raw_stmt, nullptr));
        StmtPtr stmt(raw_stmt);
        if (sqlite3_bind_parameter_count(stmt.get()) != 0 || !next_row(conn.get(), stmt.get())) {
            throw DbError("PRAGMA journal_mode=WAL gave no row", SQLITE_ERROR);
        }
    }

    // 5. Durability and the other connection settings.
    exec(conn.get(), pragmas_sql);

    // 6. The schema, whole.
    exec(conn.get(), schema_sql);

    // 7. The column added after the first version; failure means it is there already.
    sqlite3_exec(conn.get(), add_title_custom_sql, nullptr, nullptr, nullptr);

    exec(conn.get(), batch_table_sql);

    std::shared_ptr<Db> db(new Db(conn.release()));

    // 8. The schema version, written once.
    {
        std::lock_guard lock(db->mutex_);
        Use s(db->stmt(sql::set_schema_version));
        bind_text(db->conn_, s, 1, "1");
        run(db->conn_, s);
    }
    keep_companions_private(name);
    return db;
}

Db::Db(sqlite3* conn) : conn_(conn), stmts_(stmt_count, nullptr) {}

Db::~Db() {
    for (auto* s : stmts_)
        sqlite3_finalize(s);
    sqlite3_close_v2(conn_);
}

sqlite3_stmt* Db::stmt(int which) {
    auto index = static_cast<std::size_t>(which);
    sqlite3_stmt*& slot = stmts_.at(index);
    if (!slot) {
        std::string sql;
        if (const char* fixed = stmt_sql(which)) {
            sql = fixed;
        } else {
            sql = timeline_sql(index - sql::timeline);
        }
        check(conn_, sqlite3_prepare_v3(conn_, sql.c_str(), static_cast<int>(sql.size() + 1),
                                        SQLITE_PREPARE_PERSISTENT, &slot, nullptr));
    }
    return slot;
}

// ---------------------------------------------------------------------------------------------
// Items, read positions, search, timeline
// ---------------------------------------------------------------------------------------------

std::size_t Db::index_batch(std::span<const Item> items,
                            const std::optional<ReadPosition>& position) {
    std::lock_guard lock(mutex_);
    Transaction tx(conn_, stmt(sql::begin), stmt(sql::commit), stmt(sql::rollback));

    // The read position first, so that it moves together with the items.
    if (position) {
        Use s(stmt(sql::upsert_offset));
        bind_text(conn_, s, 1, position->key);
        bind_int(conn_, s, 2, position->offset);
        bind_real(conn_, s, 3, position->mtime);
        run(conn_, s);
    }

    if (!items.empty()) {
        // Stage the batch (a leftover of an interrupted batch was rolled back with it).
        {
            Use clear(stmt(sql::clear_staged_items));
            run(conn_, clear);
        }
        sqlite3_stmt* stage = stmt(sql::stage_item);
        std::string extra;
        for (const Item& item : items) {
            Use s(stage);
            extra = json::write(item.extra);
            bind_text(conn_, s, 1, item.id);
            bind_text(conn_, s, 2, item.source);
            bind_text(conn_, s, 3, item.kind);
            bind_text(conn_, s, 4, item.title);
            bind_text(conn_, s, 5, item.body);
            bind_optional_text(conn_, s, 6, item.project);
            bind_real(conn_, s, 7, item.at);
            bind_optional_text(conn_, s, 8, item.url);
            bind_text(conn_, s, 9, extra);
            run(conn_, s);
        }
        // Write them all with one statement, then empty the staging table.
        {
            Use s(stmt(sql::upsert_staged_items));
            run(conn_, s);
        }
        {
            Use clear(stmt(sql::clear_staged_items));
            run(conn_, clear);
        }
    }

    tx.commit();
    return items.size();
}

std::optional<Offset> Db::get_offset(std::string_view key) {
    try {
        std::lock_guard lock(mutex_);
        Use s(stmt(sql::get_offset));
        bind_text(conn_, s, 1, key);
        if (!next_row(conn_, s)) return std::nullopt;
        auto offset = column_optional_int(s, 0);
        auto mtime = column_optional_real(s, 1);
        if (!offset || !mtime) return std::nullopt;
        return Offset{*offset, *mtime};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Item> Db::item(std::string_view id) {
    try {
        std::lock_guard lock(mutex_);
        Use s(stmt(sql::item_by_id));
        bind_text(conn_, s, 1, id);
        if (!next_row(conn_, s)) return std::nullopt;
        return read_item(s);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<Hit> Db::search(std::string_view query, std::int64_t limit) {
    // The query is built before taking the mutex; no word, no store access.
    std::string match = fts_query(query);
    if (match.empty()) return {};

    std::lock_guard lock(mutex_);
    Use s(stmt(sql::search));
    bind_text(conn_, s, 1, match);
    bind_int(conn_, s, 2, limit);
    std::vector<Hit> hits;
    while (next_row(conn_, s)) {
        Hit hit;
        hit.item = read_item(s);
        hit.snippet = column_optional_text(s, 9).value_or("");
        hit.rank = column_real(s, 10);
        hits.push_back(std::move(hit));
    }
    return hits;
}

std::vector<Item> Db::timeline(const std::vector<std::string>& kinds, std::int64_t limit,
                               double since) {
    std::lock_guard lock(mutex_);

    // One cached statement per number of kinds; an unusual number is prepared for this call.
    StmtPtr own;
    sqlite3_stmt* raw;
    if (kinds.size() <= max_cached_kinds) {
        raw = stmt(sql::timeline + static_cast<int>(kinds.size()));
    } else {
        std::string sql = timeline_sql(kinds.size());
        sqlite3_stmt* p = nullptr;
        check(conn_, sqlite3_prepare_v2(conn_, sql.c_str(), static_cast<int>(sql.size() + 1), &p,
                                        nullptr));
        own.reset(p);
        raw = p;
    }

    Use s(raw);
    int i = 1;
    bind_real(conn_, s, i++, since);
    for (const auto& kind : kinds)
        bind_text(conn_, s, i++, kind);
    bind_int(conn_, s, i, limit);
    std::vector<Item> items;
    while (next_row(conn_, s))
        items.push_back(read_item(s));
    return items;
}

// ---------------------------------------------------------------------------------------------
// Sessions, events, job runs
// ---------------------------------------------------------------------------------------------

std::optional<SessionRow> Db::session(std::string_view id) {
    try {
        std::lock_guard lock(mutex_);
        Use s(stmt(sql::session_by_id));
        bind_text(conn_, s, 1, id);
        if (!next_row(conn_, s)) return std::nullopt;
        return read_session(s);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<SessionRow> Db::sessions() {
    std::lock_guard lock(mutex_);
    return read_sessions(conn_, stmt(sql::all_sessions));
}

std::vector<SessionRow> Db::sessions_with_pid() {
    std::lock_guard lock(mutex_);
    return read_sessions(conn_, stmt(sql::sessions_with_pid));
}

void Db::upsert_session(const SessionRow& row) {
    std::lock_guard lock(mutex_);
    write_session(row);
}

std::int64_t Db::log_event(std::string_view kind, std::string_view session,
                           std::string_view payload) {
    std::lock_guard lock(mutex_);
    return append_event(kind, session, payload);
}

std::int64_t Db::record_hook(std::string_view payload, const SessionRow& row) {
    std::lock_guard lock(mutex_);
    Transaction tx(conn_, stmt(sql::begin), stmt(sql::commit), stmt(sql::rollback));
    const std::int64_t id = append_event("hook", row.id, payload);

    // The session row in a savepoint of its own: when it cannot be written, the event is still
    // committed (Claude Code never sends a hook twice, and the next pass of the Claude Code
    // source applies the stored event), and the failure is reported afterwards.
    std::exception_ptr session_failure;
    {
        Use s(stmt(sql::savepoint));
        run(conn_, s);
    }
    try {
        write_session(row);
        Use s(stmt(sql::release_savepoint));
        run(conn_, s);
    } catch (const std::exception&) {
        // Some failures (a full disk, an I/O error) make SQLite roll back the whole
        // transaction: the event is gone with it and there is nothing left to keep.
        if (sqlite3_get_autocommit(conn_)) throw;
        session_failure = std::current_exception();
        Use back(stmt(sql::rollback_to_savepoint));
        run(conn_, back);
        Use release(stmt(sql::release_savepoint));
        run(conn_, release);
    }

    tx.commit();
    if (session_failure) std::rethrow_exception(session_failure);
    return id;
}

void Db::write_session(const SessionRow& row) {
    Use s(stmt(sql::upsert_session));
    bind_text(conn_, s, 1, row.id);
    bind_text(conn_, s, 2, row.cwd);
    bind_text(conn_, s, 3, row.title);
    bind_text(conn_, s, 4, row.state);
    if (row.pid) {
        bind_int(conn_, s, 5, *row.pid);
    } else {
        check(conn_, sqlite3_bind_null(s, 5));
    }
    bind_real(conn_, s, 6, row.updated);
    bind_real(conn_, s, 7, row.cost);
    bind_int(conn_, s, 8, row.prompts);
    bind_text(conn_, s, 9, row.note);
    bind_int(conn_, s, 10, row.title_custom ? 1 : 0);
    run(conn_, s);
}

std::int64_t Db::append_event(std::string_view kind, std::string_view session,
                              std::string_view payload) {
    Use s(stmt(sql::log_event));
    // The stamp is taken under the mutex, so stamps follow the order of the rows.
    bind_real(conn_, s, 1, util::unix_now());
    bind_text(conn_, s, 2, kind);
    bind_text(conn_, s, 3, session);
    bind_text(conn_, s, 4, payload);
    run(conn_, s);
    return sqlite3_last_insert_rowid(conn_);
}

std::optional<states::HookEvent> Db::last_hook_event(std::string_view session_id) {
    std::string payload;
    try {
        std::lock_guard lock(mutex_);
        Use s(stmt(sql::last_hook_payload));
        bind_text(conn_, s, 1, session_id);
        if (!next_row(conn_, s)) return std::nullopt;
        if (sqlite3_column_type(s, 0) != SQLITE_TEXT) return std::nullopt;
        payload = column_text(s, 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Parsed after the mutex is released.
    return states::parse_hook_event(payload);
}

std::int64_t Db::job_start(std::string_view job) {
    std::lock_guard lock(mutex_);
    Use s(stmt(sql::job_start));
    bind_text(conn_, s, 1, job);
    bind_real(conn_, s, 2, util::unix_now());
    run(conn_, s);
    return sqlite3_last_insert_rowid(conn_);
}

void Db::job_end(std::int64_t run_id, bool ok, std::string_view output) {
    std::lock_guard lock(mutex_);
    Use s(stmt(sql::job_end));
    bind_real(conn_, s, 1, util::unix_now());
    bind_text(conn_, s, 2, ok ? "ok" : "error");
    bind_text(conn_, s, 3, output);
    bind_int(conn_, s, 4, run_id);
    run(conn_, s);
}

std::optional<double> Db::last_job_start(std::string_view job) {
    try {
        std::lock_guard lock(mutex_);
        Use s(stmt(sql::last_job_start));
        bind_text(conn_, s, 1, job);
        if (!next_row(conn_, s)) return std::nullopt;
        return column_optional_real(s, 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::int64_t Db::prune(double max_age_seconds) {
    double cutoff = util::unix_now() - max_age_seconds;
    std::lock_guard lock(mutex_);
    std::int64_t deleted = 0;
    {
        Use s(stmt(sql::prune_events));
        bind_real(conn_, s, 1, cutoff);
        run(conn_, s);
        deleted += sqlite3_changes64(conn_);
    }
    {
        Use s(stmt(sql::prune_job_runs));
        bind_real(conn_, s, 1, cutoff);
        run(conn_, s);
        deleted += sqlite3_changes64(conn_);
    }
    return deleted;
}

}  // namespace tolvane::db
