// WhatsApp first pass: a bridge store of N messages (default 200,000) indexed by
// WhatsAppSource::pass into a fresh store, against the sqlite3 shell copying the same rows into
// the same items schema (same journal settings, one transaction). Each side runs in a child
// process of its own, so the time and peak RSS printed are that side's alone.
// Usage: whatsapp_pass [count] [work folder]
#include "config/config.hpp"
#include "db/db.hpp"
#include "sources/whatsapp.hpp"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

// Runs one or more semicolon-separated statements through sqlite3_exec; any failure prints the
// statement and SQLite's message and ends the process with status 1, so a half-built bridge is
// never timed.
void exec_or_die(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
        std::exit(1);
    }
}

// The bridge's two stores: `count` messages over 500 chats, 300 of them named contacts.
void make_bridge(const fs::path& store, std::size_t count) {
    fs::create_directories(store);
    sqlite3* db = nullptr;
    sqlite3_open((store / "messages.db").c_str(), &db);
    // The table definitions and BEGIN go in one call, so the transaction opened here stays open
    // across every chat and message insert until the COMMIT after the loop.
    exec_or_die(db,
                "CREATE TABLE chats (jid TEXT PRIMARY KEY, name TEXT, last_message_time "
                "TIMESTAMP);"
                "CREATE TABLE messages (id TEXT, chat_jid TEXT, sender TEXT, content TEXT, "
                "timestamp TIMESTAMP, is_from_me BOOLEAN, media_type TEXT, filename TEXT, "
                "url TEXT, media_key BLOB, file_sha256 BLOB, file_enc_sha256 BLOB, "
                "file_length INTEGER, PRIMARY KEY (id, chat_jid));"
                "BEGIN");
    for (int c = 0; c < 500; ++c) {
        std::string jid = c % 5 == 0 ? "1203630000" + std::to_string(c) + "@g.us"
                                     : "336" + std::to_string(10000000 + c) + "@s.whatsapp.net";
        // The name carries its own SQL quotes so that the bare word NULL can be spliced in the
        // same way.
        std::string name = c % 5 == 0 ? "'Group " + std::to_string(c) + "'" : "NULL";
        exec_or_die(db, "INSERT INTO chats VALUES ('" + jid + "', " + name + ", NULL)");
    }
    sqlite3_stmt* st = nullptr;
    // The chat jid is read back from the chats table: OFFSET ?8 picks row i % 500 in the order the
    // scan returns them, so message i lands in one of the 500 chats without rebuilding its jid.
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages(id, chat_jid, sender, content, timestamp, "
                       "is_from_me, media_type, filename) SELECT ?1, jid, ?2, ?3, ?4, ?5, ?6, ?7 "
                       "FROM chats LIMIT 1 OFFSET ?8",
                       -1, &st, nullptr);
    const std::string words =
        "meet tomorrow at the station bring the documents and the keys please call me back "
        "when you can the meeting moved to friday afternoon ";
    // Ids are unique per message, senders cycle over 500 numbers, and content is a slice of
    // `words` (133 characters) starting at i % 60; substr clamps the length, so i = 59 asks for
    // 119 characters and gets 74.
    for (std::size_t i = 0; i < count; ++i) {
        std::string id = "3EB0" + std::to_string(1000000000 + i);
        std::string sender = "336" + std::to_string(10000000 + i % 500);
        std::string content = words.substr(i % 60, 60 + i % 80);
        char ts[64];
        // Day stays within 1..28 so every month is valid; e.g. i = 61 gives "2025-02-06
        // 13:01:01+00:00".
        std::snprintf(ts, sizeof ts, "2025-%02zu-%02zu %02zu:%02zu:%02zu+00:00", 1 + i % 12,
                      1 + i % 28, i % 24, i % 60, (i / 60) % 60);
        // Every tenth message is media, with empty content, type "image" and file "photo.jpg"; the
        // shell script's CASE turns that into the body "[image photo.jpg]". Every third message is
        // from me.
        bool media = i % 10 == 0;
        // SQLITE_TRANSIENT makes SQLite copy these buffers, which are locals rewritten on the next
        // iteration; the string literals below can use SQLITE_STATIC.
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, sender.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, media ? "" : content.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, ts, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 5, i % 3 == 0);
        if (media) {
            sqlite3_bind_text(st, 6, "image", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 7, "photo.jpg", -1, SQLITE_STATIC);
        } else {
            sqlite3_bind_null(st, 6);
            sqlite3_bind_null(st, 7);
        }
        sqlite3_bind_int64(st, 8, static_cast<sqlite3_int64>(i % 500));
        if (sqlite3_step(st) != SQLITE_DONE) {
            std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
            std::exit(1);
        }
        // Reset does not clear bindings, which is harmless here because all eight parameters are
        // bound again on every iteration.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec_or_die(db, "COMMIT");
    sqlite3_close(db);

    // Contact store: 300 contacts with full names, whose jids have the same form as the phone chat
    // jids for c below 300.
    sqlite3_open((store / "whatsapp.db").c_str(), &db);
    exec_or_die(db,
                "CREATE TABLE whatsmeow_contacts (our_jid TEXT, their_jid TEXT, first_name TEXT, "
                "full_name TEXT, push_name TEXT, business_name TEXT, PRIMARY KEY (our_jid, "
                "their_jid));"
                "CREATE TABLE whatsmeow_lid_map (lid TEXT PRIMARY KEY, pn TEXT UNIQUE NOT NULL);"
                "BEGIN");
    for (int c = 0; c < 300; ++c) {
        std::string jid = "336" + std::to_string(10000000 + c) + "@s.whatsapp.net";
        exec_or_die(db, "INSERT INTO whatsmeow_contacts VALUES ('me', '" + jid +
                            "', 'First', 'Contact " + std::to_string(c) + "', NULL, NULL)");
    }
    exec_or_die(db, "COMMIT");
    sqlite3_close(db);
}

// Wall time from before fork to after the child is reaped, the child's own peak RSS in KiB, and
// its exit code or 128 plus the signal; -1 means unset.
struct Outcome {
    double seconds = 0;
    long max_rss_kb = 0;
    int status = -1;
};

// Runs argv in a child (stdin from `input` when given) and measures it.
Outcome measure(const std::vector<std::string>& argv, const std::string& input = "") {
    auto start = std::chrono::steady_clock::now();
    // In the child, 126 means the input file could not be opened and 127 means exec failed; _exit
    // skips the stdio flush and atexit handlers the child inherited from the parent.
    pid_t pid = fork();
    if (pid == 0) {
        if (!input.empty()) {
            FILE* f = std::freopen(input.c_str(), "r", stdin);
            if (!f) _exit(126);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the rusage of this child alone, so the bridge built by the parent does not
    // count toward the peak RSS.
    wait4(pid, &status, 0, &usage);
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.max_rss_kb = usage.ru_maxrss;
    // For example, a child killed by SIGKILL (9) reports 137.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

// The shell's copy: the bridge rows into the items schema, with the cursor, in one transaction.
const char* kShellScript = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
ATTACH '%s' AS wa;
BEGIN;
INSERT INTO offsets(path, offset, mtime)
  SELECT 'whatsapp:messages.db', max(rowid), 0 FROM wa.messages WHERE true
  ON CONFLICT(path) DO UPDATE SET offset=excluded.offset, mtime=excluded.mtime;
INSERT INTO items(id, source, kind, title, body, project, at, url, extra)
  SELECT 'wa:' || m.chat_jid || ':' || m.id, 'whatsapp', 'whatsapp_message',
         coalesce(c.name, '+' || substr(m.chat_jid, 1, instr(m.chat_jid, '@') - 1)),
         CASE WHEN m.content <> '' THEN m.content
              WHEN m.media_type <> '' THEN '[' || m.media_type || ' ' || m.filename || ']'
              ELSE '' END,
         NULL, (julianday(m.timestamp) - 2440587.5) * 86400.0, NULL,
         json_object('chat_jid', m.chat_jid, 'from_me', json(CASE WHEN m.is_from_me THEN 'true'
                     ELSE 'false' END), 'sender_name', '+' || m.sender)
  FROM wa.messages m LEFT JOIN wa.chats c ON c.jid = m.chat_jid
  WHERE m.rowid > 0 ORDER BY m.rowid
  ON CONFLICT(id) DO UPDATE SET source=excluded.source, kind=excluded.kind,
    title=excluded.title, body=excluded.body, project=excluded.project, at=excluded.at,
    url=excluded.url, extra=excluded.extra;
COMMIT;
)sql";

}  // namespace

int main(int argc, char** argv) {
    // Child mode: one first pass over the bridge under `home`.
    if (argc == 3 && std::string(argv[1]) == "--pass") {
        ::unsetenv("WHATSAPP_BRIDGE");
        // Child mode: the parent runs this same executable with "--pass <home>", so the pass gets
        // a process and RSS of its own.
        auto paths = config::Paths::under(argv[2]);
        auto db = db::Db::open(paths.db_file);
        sources::whatsapp::WhatsAppSource source(paths);
        std::size_t n = source.pass(*db);
        std::printf("pass wrote %zu items\n", n);
        // A pass that writes no items counts as a failure in the parent.
        return n > 0 ? 0 : 1;
    }

    std::size_t count = argc > 1 ? std::stoul(argv[1]) : 200000;
    fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tolvane-bench-wa";
    // Each run starts from an empty work folder, so the bridge, both stores and the script are
    // rebuilt from scratch.
    fs::remove_all(dir);
    const fs::path home = dir / "home";
    const fs::path store = home / "whatsapp-mcp" / "whatsapp-bridge" / "store";
    make_bridge(store, count);
    std::printf("messages: %zu\n", count);

    // Ours, in a child.
    Outcome ours = measure({"/proc/self/exe", "--pass", home.string()});
    // A failed pass stops the run before the shell side, so no ratio is printed against a broken
    // pass.
    if (ours.status != 0) {
        std::fprintf(stderr, "pass failed with status %d\n", ours.status);
        return 1;
    }

    // The shell, in a child, on a store whose schema the daemon's store made.
    const fs::path shell_home = dir / "shell";
    auto shell_paths = config::Paths::under(shell_home);
    // Opening a Db creates the daemon's schema, including the offsets and items tables the script
    // writes into; reset closes it at once so the shell has the file to itself.
    db::Db::open(shell_paths.db_file).reset();
    const fs::path script = dir / "copy.sql";
    {
        char buf[4096];
        // The single %s is the bridge's messages.db path, placed inside the quotes of the script's
        // ATTACH.
        std::snprintf(buf, sizeof buf, kShellScript, (store / "messages.db").c_str());
        std::ofstream(script) << buf;
    }
    // The shell reads the script on stdin, which measure redirects from the file.
    Outcome shell = measure({"sqlite3", shell_paths.db_file.string()}, script.string());
    if (shell.status != 0) {
        std::fprintf(stderr, "sqlite3 failed with status %d\n", shell.status);
        return 1;
    }

    std::printf("first pass:  %7.2f s  peak RSS %7.1f MB\n", ours.seconds,
                ours.max_rss_kb / 1024.0);
    std::printf("sqlite3:     %7.2f s  peak RSS %7.1f MB\n", shell.seconds,
                shell.max_rss_kb / 1024.0);
    // Values above 1 mean the pass took longer or used more memory than the shell.
    std::printf("ratio:       %7.2f x time, %7.2f x memory\n", ours.seconds / shell.seconds,
                double(ours.max_rss_kb) / double(shell.max_rss_kb));
    // Both stores, the bridge and the script are removed after the figures are printed.
    fs::remove_all(dir);
    return 0;
}
