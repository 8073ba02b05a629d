// Fixtures shared by the source tests: other tools' SQLite stores built with the C API, a
// temporary daemon store, captured log lines, and the bad-input files every source is tried on.
#pragma once

#include "config/config.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::test {

// One value bound to a statement parameter.
struct Blob {
    std::string bytes;
};
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// A SQLite file written by the test, as another tool would write it.
class SqliteFile {
  public:
    // `vfs`: the file system layer to open it through (SQLite's own by default).
    explicit SqliteFile(const fs::path& path, const char* vfs = nullptr) {
        fs::create_directories(path.parent_path());
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) !=
            SQLITE_OK) {
            ADD_FAILURE() << "cannot create " << path;
        }
        // The tests need no durability: no waiting for the disk at each row.
        exec("PRAGMA synchronous=OFF");
    }
    ~SqliteFile() { sqlite3_close_v2(db_); }
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
        }
        sqlite3_free(err);
    }

    // Runs `sql` with `values` bound to ?1, ?2, ...
    void run(const std::string& sql, const std::vector<SqlValue>& values) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return;
        }
        int i = 1;
        for (const SqlValue& v : values) {
            if (std::holds_alternative<std::nullptr_t>(v)) {
                sqlite3_bind_null(st, i);
            } else if (auto n = std::get_if<std::int64_t>(&v)) {
                sqlite3_bind_int64(st, i, *n);
            } else if (auto d = std::get_if<double>(&v)) {
                sqlite3_bind_double(st, i, *d);
            } else if (auto s = std::get_if<std::string>(&v)) {
                sqlite3_bind_text(st, i, s->data(), int(s->size()), SQLITE_TRANSIENT);
            } else {
                const auto& b = std::get<Blob>(v).bytes;
                sqlite3_bind_blob(st, i, b.data(), int(b.size()), SQLITE_TRANSIENT);
            }
            ++i;
        }
        if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(st);
    }

    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// A tool's store kept open in WAL mode, as a long-running application keeps it, by a writer
// that never checkpoints: its commits stay in the write-ahead log ("-wal" beside the store),
// and the store file itself is not written while the writer lives.
inline std::unique_ptr<SqliteFile> held_in_wal_mode(const fs::path& file,
                                                    const char* vfs = nullptr) {
    auto store = std::make_unique<SqliteFile>(file, vfs);
    store->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
    return store;
}

// The store of each SQLite source as its tool lays it out, under a home whose tools' folders
// are those `daemon_env` gives: its tables with a first row, a row committed later, the items
// these rows give, and another store in a folder the source watches that is not its own.
struct ToolStore {
    std::string source;
    fs::path file;  // below the home
    std::string schema;
    std::string commit;
    std::string first_item, committed_item;
    fs::path other;  // below the home
};

inline const std::vector<ToolStore> tool_stores = {
    {"whatsapp", "bridge/store/messages.db",
     "CREATE TABLE chats (jid TEXT PRIMARY KEY, name TEXT, last_message_time TIMESTAMP);"
     "CREATE TABLE messages (id TEXT, chat_jid TEXT, sender TEXT, content TEXT, "
     "timestamp TIMESTAMP, is_from_me BOOLEAN, media_type TEXT, filename TEXT, url TEXT, "
     "media_key BLOB, file_sha256 BLOB, file_enc_sha256 BLOB, file_length INTEGER, "
     "PRIMARY KEY (id, chat_jid));"
     "INSERT INTO messages(id, chat_jid, sender, content, timestamp, is_from_me) VALUES "
     "('M1', '33622222222@s.whatsapp.net', '33622222222', 'one', '2026-12-17 08:00:00Z', 0)",
     "INSERT INTO messages(id, chat_jid, sender, content, timestamp, is_from_me) VALUES "
     "('M2', '33622222222@s.whatsapp.net', '33622222222', 'two', '2026-12-17 08:01:00Z', 0)",
     "wa:33622222222@s.whatsapp.net:M1", "wa:33622222222@s.whatsapp.net:M2",
     // The bridge's device store: its contacts name senders, but a change there adds no message.
     "bridge/store/whatsapp.db"},
    {"quillmere", "Projects/Quillmere/data/quillmere.sqlite",
     "CREATE TABLE videos (id TEXT PRIMARY KEY, author_handle TEXT, author_name TEXT, "
     "title TEXT, created_at TEXT, canonical_url TEXT, url TEXT, status TEXT);"
     "CREATE TABLE analyses (id INTEGER PRIMARY KEY, video_id TEXT, result TEXT, format_slug, "
     "is_current INTEGER);"
     "INSERT INTO videos(id, author_handle, created_at) VALUES ('v1', 'ana', "
     "'2026-12-17T08:00:00Z')",
     "INSERT INTO videos(id, author_handle, created_at) VALUES ('v2', 'bob', "
     "'2026-12-17T09:00:00Z')",
     "quil:v1", "quil:v2", "Projects/Quillmere/data/cache.sqlite"},
    {"wendril", "Projects/pinwell/wendril.db",
     "CREATE TABLE runs (id, status, started, ended, project, recipe, video);"
     "CREATE TABLE steps (id INTEGER PRIMARY KEY, run_id, step, engine, seconds, cache_hit, "
     "status, error);"
     "INSERT INTO runs(id, status, recipe) VALUES (1, 'done', 'teaser')",
     "INSERT INTO runs(id, status, recipe) VALUES (2, 'running', 'trailer')", "wendril:1",
     "wendril:2", "Projects/pinwell/other.db"},
    {"dorvik", "Projects/dorvik-hub/data/qmx.db",
     "CREATE TABLE projects (id TEXT, slug TEXT);"
     "CREATE TABLE agent_actions (id, at, tool_name, preview, status, project_id, origin);"
     "CREATE TABLE alerts (id, kind, level, title, detail, first_seen_at, resolved_at, "
     "project_id);"
     "CREATE TABLE jobs (id, label, status, project_id, step, error, queued_at, lane);"
     "CREATE TABLE sync_runs (id, job, status, started_at, accounts_failed, error);"
     "INSERT INTO projects VALUES ('p1', 'boutique');"
     "INSERT INTO agent_actions VALUES ('a1', 1000, 'mail', 'Send mail', 'accepted', 'p1', "
     "NULL)",
     "INSERT INTO agent_actions VALUES ('a2', 2000, 'refund', 'Refund order 12', 'proposed', "
     "'p1', NULL)",
     "dorvik:action:a1", "dorvik:action:a2", "Projects/dorvik-hub/data/other.db"},
};

// A temporary home with the daemon's paths and store. The outside tools' folders all default
// to places under this home; the variables that would move them are cleared.
struct Home {
    TempDir dir;
    config::Paths paths = config::Paths::under(dir.path());
    std::shared_ptr<db::Db> db;

    Home() {
        for (const char* var : {"WHATSAPP_BRIDGE", "QUILLMERE_DATA", "QUILLMERE_REPO", "PINWELL",
                                "TOLVANE_PROJECTS_ROOT", "TOLVANE_LANG"}) {
            ::unsetenv(var);
        }
        fs::create_directories(paths.app_dir);
        db = db::Db::open(paths.db_file);
    }

    void set_language(std::string_view lang) {
        write_file(paths.app_dir / "config.json", "{\"language\":\"" + std::string(lang) + "\"}");
    }
};

// Another connection holding an exclusive lock on a SQLite file until destroyed, as a tool
// writing its store would.
class ExclusiveLock {
  public:
    explicit ExclusiveLock(const fs::path& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        char* err = nullptr;
        if (sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << "cannot lock " << path << ": " << (err ? err : "?");
        }
        sqlite3_free(err);
    }
    ~ExclusiveLock() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
    }

  private:
    sqlite3* db_ = nullptr;
};

// Ways a tool's SQLite store can be broken; `damage` turns a good file into the
// bad one.
enum class Damage { truncated, garbage, empty_file, no_tables, directory, fifo };

inline const char* to_string(Damage d) {
    switch (d) {
        case Damage::truncated:
            return "truncated";
        case Damage::garbage:
            return "garbage";
        case Damage::empty_file:
            return "empty_file";
        case Damage::no_tables:
            return "no_tables";
        case Damage::directory:
            return "directory";
        case Damage::fifo:
            return "fifo";
    }
    return "?";
}

inline void damage(const fs::path& file, Damage d) {
    switch (d) {
        case Damage::truncated: {
            // Keep the first page only: the schema points at table pages that are gone.
            auto size = fs::file_size(file);
            fs::resize_file(file, size > 4096 ? 4096 : size / 2);
            break;
        }
        case Damage::garbage: {
            std::string bytes(8192, '\0');
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = char((i * 7919) % 251);
            write_file(file, bytes);
            break;
        }
        case Damage::empty_file:
            write_file(file, "");
            break;
        case Damage::no_tables: {
            fs::remove(file);
            SqliteFile other(file);
            other.exec("CREATE TABLE unrelated(x)");
            break;
        }
        case Damage::directory:
            fs::remove(file);
            fs::create_directories(file);
            break;
        case Damage::fifo:
            fs::remove(file);
            if (::mkfifo(file.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << file;
            break;
    }
}

inline const std::vector<Damage> all_damages{Damage::truncated,  Damage::garbage,
                                             Damage::empty_file, Damage::no_tables,
                                             Damage::directory,  Damage::fifo};

// Counts the items of a source in the daemon's store.
inline std::size_t count_items(db::Db& db, const std::string& kind) {
    return db.timeline({kind}, 1'000'000, -1e18).size();
}

}  // namespace tolvane::test
