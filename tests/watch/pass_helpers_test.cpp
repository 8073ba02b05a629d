// The sources' pass helpers: content hashes, writing only what changed, settling failures,
// read-only access to other tools' stores, timestamps.
#include "sources/source.hpp"

#include "log/log.hpp"
#include "support/support.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>

namespace fs = std::filesystem;
namespace src = tolvane::sources;
using tolvane::db::Item;
using tolvane::test::TempDir;

namespace {

// Items built here with the same title differ only in id, so their content hashes match; extra is
// given its keys out of order so that the reorder check below has something to compare.
Item item(std::string id, std::string title = "title") {
    Item i;
    i.id = std::move(id);
    i.source = "brisko";
    i.kind = "brisko_item";
    i.title = std::move(title);
    i.body = "body";
    i.at = 1748772000.5;
    i.extra = boost::json::object{{"b", 1}, {"a", "x"}};
    return i;
}

// Runs SQL on a fresh store file; returns its path.
fs::path make_store(const TempDir& dir, const std::string& sql) {
    // sqlite3_open creates the file when it is missing; results are checked with EXPECT so that a
    // failed setup shows in the test, and sqlite3_free on a null error text does nothing.
    auto path = dir / "other.db";
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    return path;
}

}  // namespace

TEST(Seen, HashCoversContentButNotIdentity) {
    auto base = item("a");
    auto h = src::Seen::hash(base);

    auto other_id = base;
    other_id.id = "b";
    other_id.kind = "other_kind";
    other_id.source = "other";
    EXPECT_EQ(src::Seen::hash(other_id), h);  // id, source and kind are not hashed

    // Each of the six variants changes one content field of a copy of base, and each must change
    // the hash.
    std::vector<Item> variants(6, base);
    variants[0].title += "!";
    variants[1].body = "";
    variants[2].project = "";                       // present but empty differs from absent
    variants[3].at = std::nextafter(base.at, 2e9);  // the last bit
    variants[4].url = "https://x";
    variants[5].extra.as_object()["c"] = nullptr;  // a new key
    for (auto& v : variants)
        EXPECT_NE(src::Seen::hash(v), h);

    // Key order of `extra` does not matter (sorted before hashing).
    auto reordered = base;
    reordered.extra = boost::json::object{{"a", "x"}, {"b", 1}};
    EXPECT_EQ(src::Seen::hash(reordered), h);
}

TEST(Seen, StoreChangedWritesOnlyWhatChanged) {
    TempDir dir;
    auto db = tolvane::db::Db::open(dir / "core.db");
    src::Seen seen;
    std::vector<Item> items{item("a"), item("b")};  // same content, different ids
    int hook_calls = 0;
    auto hook = [&](std::span<const Item> changed) {
        ++hook_calls;
        // The hook sees the previous version still stored.
        for (auto& c : changed) {
            if (auto stored = db->item(c.id)) {
                EXPECT_NE(stored->title, c.title);
            }
        }
    };

    // The first call hooks once with both items and writes both. Seen then holds both hashes, so
    // the same items a second time are skipped with no hook call, and an empty list neither writes
    // nor hooks, which leaves hook_calls at 1.
    EXPECT_EQ(src::store_changed_with(*db, seen, items, hook), 2u);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(src::store_changed_with(*db, seen, items, hook), 0u);  // unchanged: no hook
    EXPECT_EQ(src::store_changed(*db, seen, {}), 0u);
    EXPECT_EQ(hook_calls, 1);

    items[1].title = "new title";
    // changed only reports and does not record, since the store_changed_with that follows still
    // finds the one change and returns 1.
    EXPECT_EQ(seen.changed(items).size(), 1u);
    EXPECT_EQ(src::store_changed_with(*db, seen, items, hook), 1u);
    EXPECT_EQ(hook_calls, 2);
    EXPECT_EQ(db->item("b")->title, "new title");
}

// A failed write records nothing: the hook has seen the items, and the next call hooks and
// writes the same items again (the dorvik source raises its decision events in the hook).
TEST(Seen, FailedWriteIsHookedAndWrittenAgain) {
    TempDir dir;
    auto db = tolvane::db::Db::open(dir / "core.db");
    src::Seen seen;
    std::vector<Item> items{item("a"), item("b")};
    std::vector<std::vector<std::string>> hooked;
    auto hook = [&](std::span<const Item> changed) {
        auto& ids = hooked.emplace_back();
        for (const auto& c : changed)
            ids.push_back(c.id);
    };

    // The store refuses the second item.
    sqlite3* raw = nullptr;
    // A second connection to the same file adds a trigger that aborts the insert of id b, so the
    // batch write fails after the hook has already run.
    ASSERT_EQ(sqlite3_open((dir / "core.db").c_str(), &raw), SQLITE_OK);
    auto exec = [&](const char* sql) {
        EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    };
    exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN new.id = 'b' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // After the throw, a is absent too, so the batch is stored whole or not at all. Seen stays
    // empty, so the next call treats both items as changed again.
    EXPECT_THROW(src::store_changed_with(*db, seen, items, hook), tolvane::db::DbError);
    EXPECT_EQ(hooked, (std::vector<std::vector<std::string>>{{"a", "b"}}));
    EXPECT_EQ(seen.size(), 0u);
    EXPECT_FALSE(db->item("a"));

    exec("DROP TRIGGER refuse");
    sqlite3_close(raw);
    // With the trigger dropped, the same Seen retries: the hook sees both items a second time and
    // both are stored.
    EXPECT_EQ(src::store_changed_with(*db, seen, items, hook), 2u);
    EXPECT_EQ(hooked, (std::vector<std::vector<std::string>>{{"a", "b"}, {"a", "b"}}));
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(db->item("a"));
    EXPECT_TRUE(db->item("b"));
}

TEST(Settle, FailuresBecomeAWarningAndZero) {
    std::mutex mu;
    std::vector<std::string> lines;
    // Every log line goes to this capture until it is cleared below; the mutex guards lines in
    // case a line arrives from another thread.
    tolvane::log::set_capture([&](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
    });
    // The busy DbError is wrapped in context, so settle has to look through the chain to find the
    // busy code; the trailing return is never reached.
    auto busy = [] {
        try {
            throw tolvane::db::DbError("database is locked", SQLITE_BUSY);
        } catch (...) {
            tolvane::rethrow_with_context("reading the store");
        }
        return std::size_t{0};
    };
    // A busy failure logs the retry line and gives 0, a success returns its own count, and any
    // other error logs a WARN line with the source name and message and gives 0.
    EXPECT_EQ(src::settle("wendril", busy), 0u);
    EXPECT_EQ(src::settle("wendril", [] { return std::size_t{7}; }), 7u);
    EXPECT_EQ(src::settle("quillmere", []() -> std::size_t { throw tolvane::Error("bad file"); }),
              0u);
    tolvane::log::set_capture({});
    // Only the two failures were logged, so the call that returned seven wrote no line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("wendril: source locked, retrying on the next pass"),
              std::string::npos);
    EXPECT_NE(lines[1].find("quillmere: bad file"), std::string::npos);
    EXPECT_NE(lines[1].find("WARN"), std::string::npos);
}

TEST(Settle, BusyMeansBusyOrLockedAnywhereInTheChain) {
    struct Case {
        int code;
        bool busy;
    };
    // Extended codes count by their primary code, so SQLITE_BUSY_SNAPSHOT and
    // SQLITE_LOCKED_SHAREDCACHE are busy, while code 0 and other errors are not.
    for (auto c : {Case{SQLITE_BUSY, true}, Case{SQLITE_LOCKED, true},
                   Case{SQLITE_BUSY_SNAPSHOT, true}, Case{SQLITE_LOCKED_SHAREDCACHE, true},
                   Case{SQLITE_ERROR, false}, Case{SQLITE_CORRUPT, false}, Case{0, false}}) {
        tolvane::db::DbError plain("x", c.code);
        EXPECT_EQ(src::is_busy(plain), c.busy) << c.code;
        // Once wrapped in context, the busy code must still be found, both from the caught
        // exception and through the exception_ptr overload.
        try {
            try {
                throw plain;
            } catch (...) {
                tolvane::rethrow_with_context("outer");
            }
        } catch (const std::exception& e) {
            EXPECT_EQ(src::is_busy(e), c.busy) << c.code;
            EXPECT_EQ(src::is_busy(std::current_exception()), c.busy) << c.code;
        }
    }
}

TEST(OtherStores, OpenReadOnlyNeverCreates) {
    TempDir dir;
    // Opening a missing file throws and leaves no file behind, unlike the sqlite3_open in
    // make_store.
    EXPECT_THROW(src::open_ro(dir / "missing.db"), tolvane::db::DbError);
    EXPECT_FALSE(fs::exists(dir / "missing.db"));

    auto path = make_store(dir, "create table t(x); insert into t values (1);");
    auto conn = src::open_ro(path);
    // A write throws on the read-only connection, and the count read afterwards is still 1.
    EXPECT_THROW(src::query_maps(conn, "insert into t values (2)"), tolvane::db::DbError);
    EXPECT_EQ(src::query_maps(conn, "select count(*) as n from t")[0].at("n").as_int64(), 1);
}

TEST(OtherStores, RowsAsSortedJsonObjects) {
    TempDir dir;
    auto path = make_store(dir,
                           "create table t(id integer, r real, s text, b blob, n);"
                           "insert into t values (-1, 1e999, 'ok', x'00ff', null);"
                           "insert into t values (2, 2.5, cast(x'61ff62' as text), null, 7);");
    auto conn = src::open_ro(path);
    // s is selected twice; the later column (id as s) replaces the text one, which is why row 0
    // shows s as -1. Keys come out sorted whatever the select order.
    auto rows = src::query_maps(conn, "select s, id, r, b, n, id as s from t order by id");
    ASSERT_EQ(rows.size(), 2u);
    // In the first row, the real that 1e999 overflowed to and the blob both come back as null.
    EXPECT_EQ(boost::json::serialize(rows[0]), R"({"b":null,"id":-1,"n":null,"r":null,"s":-1})");
    EXPECT_EQ(rows[1].at("r").as_double(), 2.5);

    // The trailing argument binds to the single placeholder; text holding an invalid byte comes
    // back repaired.
    auto text = src::query_maps(conn, "select s from t where id = ?", 2);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].at("s").as_string(),
              "a\xEF\xBF\xBD"
              "b");  // repaired UTF-8

    // A placeholder with no argument, an argument with no placeholder and a missing table each
    // throw DbError.
    EXPECT_THROW(src::query_maps(conn, "select * from t where id = ?"), tolvane::db::DbError);
    EXPECT_THROW(src::query_maps(conn, "select * from t", 1), tolvane::db::DbError);
    EXPECT_THROW(src::query_maps(conn, "select * from missing"), tolvane::db::DbError);
}

TEST(ParseTs, FormsOffsetsAndLocalTime) {
    // Local times are read in a zone with daylight saving time.
    const char* old_tz = std::getenv("TZ");
    // The zone is copied because a later setenv may invalidate the pointer that getenv returned;
    // it is restored at the end of the test.
    std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();

    struct Case {
        const char* text;
        std::optional<double> want;
    };
    const double t0 = 1748772000;  // 2025-06-01T10:00:00Z
    // Fractions are cut to milliseconds: .123456789 must read as t0 + 0.123 within a few ulps,
    // which t0 + 0.123456789 would miss. A text with no offset is read in local time, at +02:00 in
    // summer. A local time in the skipped hour gives none. Date-only text, a bare number, an
    // impossible day, an offset beyond a day, trailing text and empty input also give none.
    const Case cases[] = {
        {"2025-06-01T10:00:00Z", t0},
        {"2025-06-01T12:00:00+02:00", t0},
        {"2025-06-01 12:00:00+0200", t0},
        {"2025-06-01T12:00:00+02", t0},
        {"2025-06-01T07:30:00-02:30", t0},
        {"2025-06-01T10:00:00.123456789Z", t0 + 0.123},
        {"2025-06-01T10:00:00.5Z", t0 + 0.5},
        {"  2025-06-01 12:00:00  ", t0},  // local: CEST, +02:00
        {"2025-06-01T12:00:00.250", t0 + 0.25},
        {"2025-03-30T02:30:00", std::nullopt},  // skipped hour
        {"2025-10-26T02:30:00", 1761438600},    // repeated hour: the earlier (+02:00)
        {"1969-12-31T23:59:59.5Z", -0.5},
        {"2025-06-01", std::nullopt},
        {"1748772000", std::nullopt},
        {"2025-02-30T10:00:00Z", std::nullopt},
        {"2025-06-01T10:00:00+25:00", std::nullopt},
        {"2025-06-01T10:00:00Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    // has_value is asserted first, so the comparison only dereferences when both sides hold a
    // value.
    for (const auto& c : cases) {
        auto got = src::parse_ts(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
        }
    }

    // The earlier zone is put back, or TZ is removed if it was unset, and tzset applies the
    // change, so later tests in the process read local times as before.
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
