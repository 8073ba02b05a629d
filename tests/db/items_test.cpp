/*
 * Exercises the item store through Db and inspects the same file through RawDb, which runs plain
 * SQL on it. Tests open a store with Db::open, write items and read positions with index_batch,
 * and read them back with item, search, timeline and get_offset. RawDb inserts odd rows, adds a
 * refusing trigger or drops the index to reach states that Db's own calls do not produce. Helpers
 * build items and reduce results to id lists, so tables can compare order, and after rewrites and
 * deletes the full-text index is checked against the items table.
 */
#include "db/db.hpp"
#include "db/raw_db.hpp"
#include "support/support.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <thread>

namespace tolvane::db {
namespace {

using test::RawDb;
using test::TempDir;

// Fills the required fields with fixed test values. extra starts as an empty JSON object rather
// than null, and at defaults to 100, so a timeline with since 0 includes the item.
Item make_item(std::string id, std::string title, std::string body = "", double at = 100,
               std::string kind = "note") {
    Item item;
    item.id = std::move(id);
    item.source = "test";
    item.kind = std::move(kind);
    item.title = std::move(title);
    item.body = std::move(body);
    item.at = at;
    item.extra = boost::json::object{};
    return item;
}

// Keeps the order results came in, so comparing these vectors checks ranking and sort order too.
std::vector<std::string> hit_ids(const std::vector<Hit>& hits) {
    std::vector<std::string> ids;
    for (const auto& h : hits)
        ids.push_back(h.item.id);
    return ids;
}

std::vector<std::string> item_ids(const std::vector<Item>& items) {
    std::vector<std::string> ids;
    for (const auto& i : items)
        ids.push_back(i.id);
    return ids;
}

// The FTS5 'integrity-check' command verifies that the full-text index agrees with its content
// table; a mismatch makes the statement fail, which this expects to surface as a throw.
void expect_fts_consistent(const std::filesystem::path& file) {
    RawDb raw(file);
    EXPECT_NO_THROW(raw.exec("INSERT INTO items_fts(items_fts) VALUES('integrity-check')"));
}

// --- Opening ---

TEST(DbOpen, FreshStoreGetsFolderSchemaAndWal) {
    TempDir dir;
    // Two levels of missing folders, which open must create before the database file.
    auto file = dir / "a" / "b" / "core.db";
    {
        auto db = Db::open(file);
        EXPECT_TRUE(std::filesystem::exists(file));
        EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));
        RawDb raw(file);
        EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
        // Every object outside SQLite's internals and the FTS5 shadow tables is listed by name, so
        // adding any schema object means updating this string.
        EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                             "WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'items_fts_%' "
                             "ORDER BY name)"),
                  "events,events_at,events_session,items,items_ad,items_ai,items_at,items_au,"
                  "items_fts,items_kind_at,job_runs,meta,offsets,sessions");
        EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM pragma_table_info('sessions')"),
                  "id,cwd,title,state,pid,updated,cost,prompts,note,title_custom");
        db->index_batch(std::vector{make_item("x", "kept")});
    }
    // A second opening changes nothing.
    auto db = Db::open(file);
    RawDb raw(file);
    // Count and max are joined by ':', so "1:1" means meta still holds one row, whose value is 1,
    // after the second open.
    EXPECT_EQ(raw.scalar("SELECT count(*) || ':' || max(value) FROM meta"), "1:1");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM items"), "1");
    EXPECT_TRUE(db->item("x"));
}

TEST(DbOpen, OlderSessionsTableGainsTitleCustom) {
    TempDir dir;
    auto file = dir / "core.db";
    {
        RawDb raw(file);
        // A sessions table without title_custom and a schema_version of 7. Opening adds the column
        // with 0 for the existing row and keeps both that row and the version value.
        raw.exec(
            "CREATE TABLE sessions (id TEXT PRIMARY KEY, cwd TEXT, title TEXT, state TEXT, "
            "pid INTEGER, updated REAL, cost REAL, prompts INTEGER, note TEXT);"
            "INSERT INTO sessions VALUES ('s1', '/p', 'T', 'idle', NULL, 5, 1.5, 2, '');"
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
            "INSERT INTO meta VALUES ('schema_version', '7');");
    }
    auto db = Db::open(file);
    auto row = db->session("s1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->title, "T");
    EXPECT_EQ(row->cost, 1.5);
    EXPECT_FALSE(row->title_custom);
    RawDb raw(file);
    EXPECT_EQ(raw.scalar("SELECT title_custom FROM sessions"), "0");
    EXPECT_EQ(raw.scalar("SELECT value FROM meta WHERE key='schema_version'"), "7");
}

TEST(DbOpen, FailsOnWhatIsNotAStore) {
    TempDir dir;
    // 4096 bytes of 'x' are not an SQLite database, so open throws DbError. The path with an
    // embedded NUL byte also gives DbError, while the folder cases only promise some exception.
    test::write_file(dir / "core.db", std::string(4096, 'x'));
    EXPECT_THROW(Db::open(dir / "core.db"), DbError);
    // A folder where the file should be, and a file where a folder should be.
    std::filesystem::create_directories(dir / "folder.db");
    EXPECT_THROW(Db::open(dir / "folder.db"), std::exception);
    EXPECT_THROW(Db::open(dir / "core.db" / "inner.db"), std::exception);
    EXPECT_THROW(Db::open(std::string("a\0b", 3)), DbError);
}

// Names containing "file:" and a query string must not be read as SQLite URIs. The mode=memory and
// mode=ro parts stay in the file name, and a file with that exact name appears.
TEST(DbOpen, PathIsNeverAnSqliteUri) {
    TempDir dir;
    // Absolute: the name is taken literally.
    auto odd = dir / "file:odd.db?mode=memory";
    Db::open(odd)->index_batch(std::vector{make_item("x", "t")});
    EXPECT_TRUE(std::filesystem::exists(odd));

    // Relative, starting with "file:": still a plain file in the current folder.
    auto old_cwd = std::filesystem::current_path();
    // The working folder is process-wide, so it is restored on the error path as well as after
    // success; otherwise later tests would resolve relative paths inside this temporary folder.
    std::filesystem::current_path(dir.path());
    try {
        auto db = Db::open("file:rel.db?mode=ro");
        db->index_batch(std::vector{make_item("y", "t")});
        EXPECT_TRUE(db->item("y"));
    } catch (...) {
        std::filesystem::current_path(old_cwd);
        throw;
    }
    std::filesystem::current_path(old_cwd);
    EXPECT_TRUE(std::filesystem::exists(dir / "file:rel.db?mode=ro"));
}

// --- Batches and read positions ---

class DbTest : public ::testing::Test {
  protected:
    // Members initialise in declaration order, which this fixture relies on: file_ is built from
    // dir_, and db_ opens file_.
    TempDir dir_;
    std::filesystem::path file_ = dir_ / "core.db";
    std::shared_ptr<Db> db_ = Db::open(file_);
};

TEST_F(DbTest, ReadPositions) {
    EXPECT_FALSE(db_->get_offset("missing"));
    // An empty batch with a read position still stores the position and reports 0 items written.
    EXPECT_EQ(db_->index_batch({}, ReadPosition{"/t.jsonl", 120, 5.5}), 0u);
    EXPECT_EQ(db_->get_offset("/t.jsonl"), (Offset{120, 5.5}));
    // 9,000,000,000 exceeds 32 bits, so this checks that the offset is kept in full.
    db_->index_batch({}, ReadPosition{"/t.jsonl", 9'000'000'000, 6});
    EXPECT_EQ(db_->get_offset("/t.jsonl"), (Offset{9'000'000'000, 6}));

    // Rows another tool wrote with odd types read as absent.
    RawDb raw(file_);
    // Offsets with a text or real value read as absent, while an integer one is returned.
    raw.exec("INSERT INTO offsets VALUES ('text', 'abc', 1), ('real', 1.5, 1), ('int', 3, 2)");
    EXPECT_FALSE(db_->get_offset("text"));
    EXPECT_FALSE(db_->get_offset("real"));
    EXPECT_EQ(db_->get_offset("int"), (Offset{3, 2}));
}

TEST_F(DbTest, BatchIsAllOrNothing) {
    // Sets up a stored item and offset that the failing batch must not disturb.
    db_->index_batch(std::vector{make_item("old", "before")}, ReadPosition{"k", 1, 1});

    // A row the store refuses in the middle of a batch.
    RawDb raw(file_);
    // The trigger aborts the third item. Everything before it, the update to "old" after it and
    // the new position 99 must all roll back together.
    raw.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN new.id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector batch{make_item("a", "first"), make_item("b", "second"), make_item("bad", "x"),
                      make_item("old", "after")};
    EXPECT_THROW(db_->index_batch(batch, ReadPosition{"k", 99, 9}), DbError);
    EXPECT_FALSE(db_->item("a"));
    EXPECT_FALSE(db_->item("b"));
    EXPECT_EQ(db_->item("old")->title, "before");
    EXPECT_EQ(db_->get_offset("k"), (Offset{1, 1}));
    EXPECT_TRUE(db_->search("first", 10).empty());

    // The store stays usable, from this thread and another.
    raw.exec("DROP TRIGGER refuse");
    // Without the refused item the batch holds a, b and old, so 3 items are reported.
    batch.erase(batch.begin() + 2);
    EXPECT_EQ(db_->index_batch(batch, ReadPosition{"k", 99, 9}), 3u);
    std::thread([&] { EXPECT_EQ(db_->item("old")->title, "after"); }).join();
    EXPECT_EQ(db_->get_offset("k"), (Offset{99, 9}));
    EXPECT_EQ(hit_ids(db_->search("first", 10)), std::vector<std::string>{"a"});
    expect_fts_consistent(file_);
}

TEST_F(DbTest, UpsertKeepsRowAndIndexRight) {
    db_->index_batch(
        std::vector{make_item("x", "alpha title", "one body"), make_item("y", "other", "alpha")});
    RawDb raw(file_);
    // The rowid is recorded so the check below can show that the upsert keeps the same rowid for
    // x.
    std::string rowid = raw.scalar("SELECT rowid FROM items WHERE id='x'");

    Item changed = make_item("x", "beta title", "two body", 200, "kind2");
    changed.project = "proj";
    changed.url = "https://example.invalid/x";
    changed.extra = boost::json::object{{"z", 1}, {"a", boost::json::object{{"y", 2}, {"b", 3}}}};
    EXPECT_EQ(db_->index_batch(std::vector{changed}), 1u);

    EXPECT_EQ(raw.scalar("SELECT rowid FROM items WHERE id='x'"), rowid);
    // extra is stored with object keys sorted at every level: z,a{y,b} becomes a{b,y},z.
    EXPECT_EQ(raw.scalar("SELECT extra FROM items WHERE id='x'"), R"({"a":{"b":3,"y":2},"z":1})");
    // Old words leave the index on update: "alpha" now finds only y, and "one" finds nothing.
    EXPECT_EQ(hit_ids(db_->search("alpha", 10)), std::vector<std::string>{"y"});
    EXPECT_EQ(hit_ids(db_->search("beta", 10)), std::vector<std::string>{"x"});
    EXPECT_TRUE(db_->search("one", 10).empty());
    auto back = db_->item("x");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, "kind2");
    EXPECT_EQ(back->project, "proj");
    EXPECT_EQ(back->url, changed.url);
    EXPECT_EQ(back->at, 200);
    EXPECT_EQ(back->extra, changed.extra);
    EXPECT_TRUE(*back == changed);

    // The same id twice in one batch: the later one wins.
    db_->index_batch(std::vector{make_item("z", "first"), make_item("z", "second")});
    EXPECT_EQ(db_->item("z")->title, "second");
    EXPECT_TRUE(db_->search("first", 10).empty());

    // Rewrites and deletes keep the external-content index consistent.
    for (int round = 0; round < 3; ++round) {
        db_->index_batch(std::vector{make_item("x", "round " + std::to_string(round))});
    }
    // The delete bypasses Db, yet "alpha" no longer finds y, so the index follows deletes made
    // directly in SQL.
    raw.exec("DELETE FROM items WHERE id='y'");
    EXPECT_TRUE(db_->search("alpha", 10).empty());
    expect_fts_consistent(file_);
}

TEST_F(DbTest, ItemJsonFormAndBadExtra) {
    Item item = make_item("i1", "T", "B", 1748772000.5);
    item.extra = boost::json::object{{"z", true}, {"b", boost::json::object{{"y", 1}, {"a", 2}}}};
    db_->index_batch(std::vector{item});
    auto back = db_->item("i1");
    ASSERT_TRUE(back);
    // to_json writes keys in sorted order and absent project and url as null; at keeps its
    // fraction.
    EXPECT_EQ(json::write(to_json(*back)),
              R"({"at":1748772000.5,"body":"B","extra":{"b":{"a":2,"y":1},"z":true},)"
              R"("id":"i1","kind":"note","project":null,"source":"test","title":"T","url":null})");
    EXPECT_EQ(json::write(to_json(std::vector{*back, *back})).front(), '[');

    RawDb raw(file_);
    // Unparsable extra reads as null, but the rest of the item is still returned.
    raw.exec("UPDATE items SET extra='{not json' WHERE id='i1'");
    back = db_->item("i1");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->extra.is_null());
    EXPECT_FALSE(db_->item("nope"));

    // A row that cannot be read is absent from item() and fails timeline(); the store goes on.
    raw.exec("UPDATE items SET project=x'05' WHERE id='i1'");
    EXPECT_FALSE(db_->item("i1"));
    EXPECT_THROW(db_->timeline({}, 10, 0), DbError);
    db_->index_batch(std::vector{make_item("i1", "T")});
    EXPECT_EQ(db_->timeline({}, 10, 0).size(), 1u);
}

// Another program may store any bytes as TEXT; what the store hands out is valid UTF-8.
TEST_F(DbTest, TextWrittenByOthersIsReadAsValidUtf8) {
    RawDb raw(file_);
    raw.exec(
        "INSERT INTO items(id, source, kind, title, body, project, at, url, extra) VALUES ("
        "'odd', 'test', 'note', CAST(x'41ff42' AS TEXT), CAST(x'41ff42206e6565646c65' AS TEXT), "
        "CAST(x'41ff42' AS TEXT), 100, CAST(x'41ff42' AS TEXT), "
        "CAST(x'7b2261223a2241ff42227d' AS TEXT))");  // extra: {"a":"A\xffB"}
    const std::string fixed = "A\uFFFDB";

    Item want = make_item("odd", fixed, fixed + " needle");
    want.project = fixed;
    want.url = fixed;
    want.extra = boost::json::object{{"a", fixed}};
    EXPECT_EQ(db_->item("odd"), want);
    EXPECT_EQ(db_->timeline({}, 10, 0), std::vector{want});
    auto hits = db_->search("needle", 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].item, want);
    // The snippet brackets the matched word, and its text gets the same replacement as the body.
    EXPECT_EQ(hits[0].snippet, fixed + " [needle]");
}

// A time beyond a double, as an earlier version could store it, reads as 0: every reader of
// the item gets a number.
TEST_F(DbTest, TimesBeyondADoubleReadAsZero) {
    RawDb raw(file_);
    raw.exec(
        "INSERT INTO items(id, source, kind, title, body, at, extra) VALUES "
        "('up', 'test', 'note', 't', 'needle', 9e999, 'null'), "
        "('down', 'test', 'note', 't', 'b', -9e999, 'null')");
    // 9e999 and -9e999 are beyond a double's range; both read back as 0.0 through item, timeline
    // and search.
    EXPECT_EQ(db_->item("up")->at, 0.0);
    EXPECT_EQ(db_->item("down")->at, 0.0);
    // A since of -1e300 keeps items with small times from being filtered out; every item returned
    // must have at equal to 0.
    for (const auto& item : db_->timeline({}, 10, -1e300))
        EXPECT_EQ(item.at, 0.0) << item.id;
    auto hits = db_->search("needle", 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].item.at, 0.0);
}

// --- Search ---

TEST_F(DbTest, SearchQuotesEveryWord) {
    db_->index_batch(std::vector{
        make_item("near", "near field", "alpha AND beta"),
        make_item("col", "col x", "gamma"),
        make_item("quote", "say hello", "to the world"),
    });
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // Each word is taken literally, so FTS5 operators, column filters, prefixes and quotes lose
    // their meaning. "alpha*" matches the word alpha, but "alph*" matches nothing. "AND" is a word
    // found in near's body, so "alpha AND gamma" needs all three words in one item. Punctuation
    // splits words, so "col:x" finds the item titled "col x".
    const Case cases[] = {
        {"NEAR(", {"near"}},
        {"NEAR(alpha beta)", {}},  // "near(alpha" is two tokens in sequence
        {"near( alpha", {"near"}},
        {"\"", {}},
        {"*", {}},
        {"alpha*", {"near"}},
        {"alph*", {}},
        {"AND", {"near"}},
        {"alpha AND gamma", {}},
        {"alpha OR gamma", {}},
        {"NOT gamma", {}},
        {"col:x", {"col"}},
        {"title:gamma", {}},
        {"{title}:gamma", {}},
        {"\"alpha", {"near"}},
        {"alpha\"", {"near"}},
        {"\"say hello\"", {"quote"}},
        {"say \"hello\" world", {"quote"}},
        {"(gamma", {"col"}},
        {"gamma)", {"col"}},
        {"^gamma", {"col"}},
        {"-gamma", {"col"}},
        {"+", {}},
        {"x + col", {"col"}},
        {"'; DROP TABLE items; --", {}},
        {std::string("gam\0ma", 6), {}},
        {std::string("gamma\0", 6), {"col"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<Hit> hits;
        // No query, however odd, may surface an error from the store.
        EXPECT_NO_THROW(hits = db_->search(c.query, 10));
        EXPECT_EQ(hit_ids(hits), c.ids);
    }
    // The SQL-like query was only a value: all three items are still there.
    EXPECT_EQ(db_->timeline({}, 10, 0).size(), 3u);
}

TEST_F(DbTest, SearchWordsRankSnippetAndLimit) {
    db_->index_batch(std::vector{
        make_item("both-title", "apple pie", "x"),
        make_item("both-body", "x", "an apple a day and a pie and many other words here"),
        make_item("one", "apple", "only"),
        make_item("accent", "Café crème", "déjà vu"),
        make_item("plain", "resume", "naive"),
    });
    // Both words are required, so "one" (apple only) is left out. Of the two hits, the shorter
    // item ranks first, and a lower rank means a better match.
    auto hits = db_->search("apple pie", 10);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].item.id, "both-title");  // shorter document, better rank
    EXPECT_LE(hits[0].rank, hits[1].rank);
    // Matched words are bracketed in the snippet, here drawn from the title.
    EXPECT_EQ(hits[0].snippet, "[apple] [pie]");
    EXPECT_NE(hits[1].snippet.find("[apple]"), std::string::npos);
    EXPECT_EQ(hits[0].item.title, "apple pie");

    // A limit of 0 returns nothing; otherwise the limit caps the three items that contain apple.
    EXPECT_TRUE(db_->search("apple", 0).empty());
    EXPECT_EQ(db_->search("apple", 1).size(), 1u);
    EXPECT_EQ(db_->search("apple", 10).size(), 3u);

    // Diacritics fold both ways.
    EXPECT_EQ(hit_ids(db_->search("cafe creme", 10)), std::vector<std::string>{"accent"});
    EXPECT_EQ(hit_ids(db_->search("DEJA", 10)), std::vector<std::string>{"accent"});
    EXPECT_EQ(hit_ids(db_->search("résumé naïve", 10)), std::vector<std::string>{"plain"});
    // Unicode white space separates words too (no-break space, ideographic space).
    EXPECT_EQ(hit_ids(db_->search("apple\u00a0pie\u3000x", 10)),
              (std::vector<std::string>{"both-title", "both-body"}));
}

TEST_F(DbTest, SearchWithoutWordsDoesNotTouchTheStore) {
    RawDb raw(file_);
    raw.exec("DROP TABLE items_fts");
    // None of these strings holds a word, counting Unicode spaces such as em space and no-break
    // space, so search returns empty before touching items_fts. The dropped table proves it, since
    // a real word then throws DbError.
    for (std::string q : {"", " ", "\t\n\v\f\r ", "\u2003\u00a0"}) {
        EXPECT_TRUE(db_->search(q, 10).empty());
    }
    EXPECT_THROW(db_->search("word", 10), DbError);
}

// --- Timeline ---

TEST_F(DbTest, TimelineFiltersAndOrder) {
    db_->index_batch(std::vector{
        make_item("c", "", "", 300, "a"),
        make_item("b", "", "", 300, "b"),
        make_item("a", "", "", 300, "a"),
        make_item("old", "", "", 50, "a"),
        make_item("mid", "", "", 200, "c"),
        make_item("new", "", "", 400, "b"),
    });
    // Newest first; items sharing a time (300) come in ascending id order.
    EXPECT_EQ(item_ids(db_->timeline({}, 10, 0)),
              (std::vector<std::string>{"new", "a", "b", "c", "mid", "old"}));
    // since is inclusive: 200 keeps mid, whose time is exactly 200.
    EXPECT_EQ(item_ids(db_->timeline({}, 10, 200)),
              (std::vector<std::string>{"new", "a", "b", "c", "mid"}));
    EXPECT_EQ(item_ids(db_->timeline({"a", "b"}, 10, 0)),
              (std::vector<std::string>{"new", "a", "b", "c", "old"}));
    EXPECT_EQ(item_ids(db_->timeline({"c"}, 10, 0)), std::vector<std::string>{"mid"});
    // The kind filter applies before the limit: the two newest items of kind a are a and c.
    EXPECT_EQ(item_ids(db_->timeline({"a"}, 2, 0)), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(db_->timeline({"none"}, 10, 0).empty());
    EXPECT_TRUE(db_->timeline({}, 0, 0).empty());
    // 401 is past every stored time, so nothing is returned.
    EXPECT_TRUE(db_->timeline({}, 10, 401).empty());
    // Hostile kinds are values, not SQL; many kinds take the uncached statement.
    EXPECT_TRUE(db_->timeline({"a') OR 1=1 --"}, 10, 0).empty());
    std::vector<std::string> many(40, "x");
    many.push_back("c");
    // Called twice, so the 41-kind path must also give mid on a repeat call.
    EXPECT_EQ(item_ids(db_->timeline(many, 10, 0)), std::vector<std::string>{"mid"});
    EXPECT_EQ(item_ids(db_->timeline(many, 10, 0)), std::vector<std::string>{"mid"});
}

// Four threads each write 20 batches of 10 distinct ids while also searching and reading the
// timeline. The store must end with all 4 × 20 × 10 = 800 items and an index that agrees with
// them.
TEST_F(DbTest, ConcurrentCallsAreSerialised) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::vector<Item> batch;
                for (int j = 0; j < 10; ++j) {
                    batch.push_back(make_item(
                        "t" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::to_string(j),
                        "shared word", "thread" + std::to_string(t)));
                }
                db_->index_batch(batch);
                db_->search("shared word", 5);
                db_->timeline({"note"}, 5, 0);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(db_->timeline({}, 1000, 0).size(), 800u);
    expect_fts_consistent(file_);
}

}  // namespace
}  // namespace tolvane::db
