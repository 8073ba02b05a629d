// The quillmere source against a tool store built here: authors, analysis bodies, themes from
// the store or the result, incremental passes, and broken or locked stores.
#include "sources/quillmere.hpp"

#include "fixture.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace tolvane::test {
namespace {

namespace bj = boost::json;
using sources::quillmere::author;
using sources::quillmere::QuillmereSource;
using sources::quillmere::text_of;

// A temporary home holding a quillmere store at the path the source watches. The connection in
// `store` stays open across passes, so a test can keep writing rows between them.
struct Tool : Home {
    fs::path data = paths.home / "Projects" / "Quillmere" / "data";
    fs::path file = data / "quillmere.sqlite";
    // Stays empty until create() is called. reset() closes the connection, which the broken-store
    // test does after damaging the file.
    std::optional<SqliteFile> store;

    // Passing false leaves out the themes and video_themes tables, so a test can check that their
    // absence raises no warning. No insert here ever fills the duration column.
    void create(bool with_themes = true) {
        store.emplace(file);
        store->exec(
            "CREATE TABLE videos (id TEXT PRIMARY KEY, author_handle TEXT, author_name TEXT, "
            "title TEXT, created_at TEXT, canonical_url TEXT, url TEXT, status TEXT, "
            "duration REAL);"
            "CREATE TABLE analyses (id INTEGER PRIMARY KEY, video_id TEXT, result TEXT, "
            "format_slug, is_current INTEGER);");
        if (with_themes) {
            store->exec(
                "CREATE TABLE themes (id INTEGER PRIMARY KEY, name TEXT);"
                "CREATE TABLE video_themes (video_id TEXT, theme_id INTEGER, is_primary INTEGER, "
                "confidence REAL);");
        }
    }
    // Every column takes a SqlValue, so a test can write nulls, integers or blobs where the tool
    // would write text. Status defaults to "done".
    void video(SqlValue id, SqlValue handle, SqlValue name, SqlValue title, SqlValue created,
               SqlValue canonical = nullptr, SqlValue url = nullptr,
               SqlValue status = std::string("done")) {
        store->run(
            "INSERT INTO videos(id, author_handle, author_name, title, created_at, "
            "canonical_url, url, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            {id, handle, name, title, created, canonical, url, status});
    }
    // A current of 0 marks a superseded analysis. In IndexesAnalysedVideos, the "old" row gives
    // neither body nor format.
    void analysis(const std::string& video_id, SqlValue result, SqlValue format,
                  std::int64_t current = 1) {
        store->run(
            "INSERT INTO analyses(video_id, result, format_slug, is_current) "
            "VALUES (?1, ?2, ?3, ?4)",
            {video_id, result, format, current});
    }
    void theme(std::int64_t id, const std::string& name) {
        store->run("INSERT INTO themes VALUES (?1, ?2)", {id, name});
    }
    // The theme id is a SqlValue so a test can link by a text id. Such a link matches no theme.
    void link(const std::string& video_id, SqlValue theme_id, std::int64_t primary,
              double confidence) {
        store->run("INSERT INTO video_themes VALUES (?1, ?2, ?3, ?4)",
                   {video_id, theme_id, primary, confidence});
    }
};

// Turns a JSON literal, which each case writes as an object, into the object that author() takes.
bj::object row(const char* text) {
    return json::parse(text)->as_object();
}

// The cases show the order in which names are tried. First comes a handle that is not all digits,
// then such a name. Next comes whatever follows "video by" in the title, matched without case and
// trimmed, even when nothing is left. Then the first non-empty handle or name, and otherwise an em
// dash. A non-string value, such as the number 12, counts as absent.
TEST(QuillmereAuthor, PicksTheFirstReadableName) {
    struct Case {
        const char* row;
        const char* title;
    } cases[] = {
        {R"({"author_handle": "@chef", "author_name": "Chef"})", "@chef"},
        {R"({"author_handle": "12345", "author_name": "Chef"})", "Chef"},
        {R"({"author_handle": "12345", "author_name": "", "title": "VIDEO By Anna B  "})",
         "Anna B"},
        {R"({"author_handle": "12345", "author_name": "678", "title": "A recipe"})", "12345"},
        {R"({"author_handle": "", "author_name": "678", "title": null})", "678"},
        {R"({"title": "video by "})", ""},
        {R"({"title": "video b"})", "\u2014"},
        {R"({"author_handle": 12, "author_name": null})", "\u2014"},
        {R"({})", "\u2014"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(author(row(c.row)), c.title) << c.row;
}

// Strings are trimmed, including a no-break space. For an object, a string "text" wins even when
// empty, then a string "title", then "description". An object with none of these, and any array,
// is written back as compact JSON. Booleans and numbers are printed as written.
TEST(QuillmereTextOf, TextOfEachJsonKind) {
    struct Case {
        const char* value;
        const char* text;
    } cases[] = {
        {"null", ""},
        {R"("  spaced\u00a0")", "spaced"},
        {R"({"text": " t ", "title": "x"})", "t"},
        {R"({"title": 5, "description": "d"})", "d"},
        {R"({"text": "", "title": "x"})", ""},
        {R"({"other": 1})", R"({"other":1})"},
        {"{}", "{}"},
        {"true", "true"},
        {"12", "12"},
        {"1.5", "1.5"},
        {"1e400", ""},  // beyond a double: no number to show, as null
        {"-1e400", ""},
        {R"([1, "a"])", R"([1,"a"])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(*json::parse(c.value)), c.text) << c.value;
}

// Without a store the pass writes and logs nothing and leaves the file absent. watch_paths lists
// the data folder first, then the store file.
TEST(QuillmereSource, NoStoreIsAQuietEmptyPass) {
    Tool t;
    LogCapture log;
    QuillmereSource source(t.paths);
    EXPECT_EQ(source.name(), "quillmere");
    EXPECT_EQ(source.watch_paths(), (std::vector<fs::path>{t.data, t.data / "quillmere.sqlite"}));
    EXPECT_EQ(source.reindex(*t.db, {}), 0u);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(t.file));
}

TEST(QuillmereSource, IndexesAnalysedVideos) {
    Tool t;
    t.create();
    t.video(std::string("v1"), std::string("@chef"), nullptr, std::string("Pasta"),
            std::string("2025-05-01T10:00:00Z"), std::string("https://c/v1"),
            std::string("https://u/v1"));
    // The integer id 7 gives the item "quil:7", yet its analysis is found through the text "7".
    // The handle "42" is all digits and the name is empty, so the title falls through to the "Mia"
    // after "Video by".
    t.video(std::int64_t{7}, std::string("42"), std::string(""), std::string("Video by Mia "),
            std::string("2025-04-01 09:00:00+02:00"), std::string(""), std::string("https://u/7"),
            nullptr);
    // The unreadable date gives at 0. The null handle, name and title give the em dash.
    t.video(std::string("v3"), nullptr, nullptr, nullptr, std::string("not a date"));
    // The body takes summary.text trimmed, then the hook number printed as 3, then each takeaway.
    // The empty takeaway is skipped and the object shows its title "Stir". The result's "themes"
    // is passed over because store links exist for v1.
    t.analysis("v1",
               R"({"summary": {"text": "  How to cook pasta ", "title": "T"}, "hook": 3,
                   "reel": {"reusable_takeaways": ["Salt the water", "", {"title": "Stir"}]},
                   "themes": ["ignored"]})",
               std::string("recipe"));
    t.analysis("v1", std::string(R"({"summary": "old"})"), std::string("old"), 0);
    // An empty summary leaves the body empty. The integer format 9 stays a number in extra. With
    // no store links for 7, themes come from this result's video_themes: " Travel " is trimmed, ""
    // is dropped and 3 becomes "3".
    t.analysis("7", std::string(R"({"summary": "", "video_themes": [" Travel ", "", 3]})"),
               std::int64_t{9});
    // Text that is not JSON gives an empty body but keeps the format "x".
    t.analysis("v3", std::string("{not json"), std::string("x"));
    t.theme(1, "Cooking");
    t.theme(2, "Italy");
    // The expected order, Cooking then Italy then "?", puts the primary link first, then the
    // others by falling confidence: 0.99 before 0.50. The unknown theme 99 shows as "?".
    t.link("v1", std::int64_t{2}, 0, 0.99);
    t.link("v1", std::int64_t{1}, 1, 0.10);
    t.link("v1", std::int64_t{99}, 0, 0.50);
    t.link("v1", std::string("one"), 0, 0.40);  // a text theme id links nothing
    t.link("v3", std::int64_t{1}, 1, 1.0);

    QuillmereSource source(t.paths);
    // Counting entries in the tool's folder before and after the pass shows that reading leaves no
    // journal or other file behind.
    auto before = std::distance(fs::directory_iterator(t.data), fs::directory_iterator());
    EXPECT_EQ(source.reindex(*t.db, {}), 3u);
    // Read-only: the tool's folder gains no file.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.data), fs::directory_iterator()), before);

    auto v1 = t.db->item("quil:v1");
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->source, "quillmere");
    EXPECT_EQ(v1->kind, "quillmere_video");
    EXPECT_EQ(v1->title, "@chef");
    EXPECT_EQ(v1->body, "How to cook pasta\n3\nSalt the water\nStir");
    EXPECT_FALSE(v1->project);
    // 2025-05-01T10:00:00Z is 1746093600 seconds.
    EXPECT_DOUBLE_EQ(v1->at, 1746093600);
    // The canonical URL is preferred when present. For v7 it is empty, so the plain URL is used
    // instead.
    EXPECT_EQ(v1->url, "https://c/v1");
    EXPECT_EQ(json::write(v1->extra),
              R"({"format":"recipe","status":"done","themes":["Cooking","Italy","?"]})");

    auto v7 = t.db->item("quil:7");
    ASSERT_TRUE(v7);
    EXPECT_EQ(v7->title, "Mia");
    EXPECT_EQ(v7->body, "");
    // The +02:00 offset is applied: 09:00 local is 07:00 UTC, which is 1743490800.
    EXPECT_DOUBLE_EQ(v7->at, 1743490800);
    EXPECT_EQ(v7->url, "https://u/7");
    EXPECT_EQ(json::write(v7->extra), R"({"format":9,"status":null,"themes":["Travel","3"]})");

    auto v3 = t.db->item("quil:v3");
    ASSERT_TRUE(v3);
    EXPECT_EQ(v3->title, "\u2014");
    EXPECT_EQ(v3->body, "");
    EXPECT_EQ(v3->at, 0);
    EXPECT_FALSE(v3->url);
    EXPECT_EQ(json::write(v3->extra), R"({"format":"x","status":"done","themes":["Cooking"]})");

    auto events = source.take_events();
    ASSERT_EQ(events.size(), 1u);
    // One ItemsIndexed event carries the count of items written in the pass.
    EXPECT_EQ(std::get<events::ItemsIndexed>(events[0]), (events::ItemsIndexed{"quillmere", 3}));
}

// Store theme tables exist here but hold no links, so themes come from each result.
TEST(QuillmereSource, ThemesFallBackToTheResult) {
    Tool t;
    t.create();
    t.video(std::string("a"), std::string("@a"), nullptr, nullptr, nullptr);
    t.video(std::string("b"), std::string("@b"), nullptr, nullptr, nullptr);
    t.video(std::string("c"), std::string("@c"), nullptr, nullptr, nullptr);
    // An empty video_themes array still counts as the themes, so the result's "themes" is not
    // read.
    t.analysis("a", std::string(R"({"video_themes": [], "themes": ["x"]})"), nullptr);
    // A video_themes that is not an array lets "themes" be used, and the object there gives its
    // text "Food".
    t.analysis("b", std::string(R"({"video_themes": "no", "themes": [{"text": "Food"}]})"),
               nullptr);
    // A result that is an array, not an object, yields an empty body.
    t.analysis("c", std::string(R"([1, 2])"), nullptr);
    QuillmereSource source(t.paths);
    EXPECT_EQ(source.reindex(*t.db, {}), 3u);
    EXPECT_EQ(json::write(t.db->item("quil:a")->extra),
              R"({"format":null,"status":"done","themes":[]})");
    EXPECT_EQ(json::write(t.db->item("quil:b")->extra),
              R"({"format":null,"status":"done","themes":["Food"]})");
    EXPECT_EQ(t.db->item("quil:c")->body, "");
}

TEST(QuillmereSource, WritesOnlyChangedVideos) {
    Tool t;
    t.create();
    t.video(std::string("a"), std::string("@a"), nullptr, nullptr, nullptr);
    t.video(std::string("b"), std::string("@b"), nullptr, nullptr, nullptr);
    QuillmereSource source(t.paths);
    EXPECT_EQ(source.reindex(*t.db, {}), 2u);
    source.take_events();
    // Nothing changed, so the second pass writes nothing and emits no event.
    EXPECT_EQ(source.reindex(*t.db, {}), 0u);
    EXPECT_TRUE(source.take_events().empty());
    // A new analysis changes only b, so only b is rewritten.
    t.analysis("b", std::string(R"({"summary": "new summary"})"), std::string("f"));
    EXPECT_EQ(source.reindex(*t.db, {}), 1u);
    EXPECT_EQ(t.db->item("quil:b")->body, "new summary");
    // A video removed from the tool keeps its item.
    t.store->exec("DELETE FROM videos WHERE id = 'a'");
    EXPECT_EQ(source.reindex(*t.db, {}), 0u);
    EXPECT_TRUE(t.db->item("quil:a"));
}

TEST(QuillmereSource, MissingThemeTablesAreNotErrors) {
    Tool t;
    t.create(false);
    t.video(std::string("a"), std::string("@a"), nullptr, nullptr, nullptr);
    t.analysis("a", std::string(R"({"themes": ["From result"]})"), nullptr);
    LogCapture log;
    QuillmereSource source(t.paths);
    EXPECT_EQ(source.reindex(*t.db, {}), 1u);
    EXPECT_TRUE(log.warnings().empty());
    EXPECT_EQ(json::write(t.db->item("quil:a")->extra),
              R"({"format":null,"status":"done","themes":["From result"]})");
}

TEST(QuillmereSource, OddValuesAreNotErrors) {
    Tool t;
    t.create();
    // Untyped columns keep what the tool wrote.
    t.store->exec(
        "DROP TABLE videos; CREATE TABLE videos (id, author_handle, title, created_at, "
        "canonical_url, url, status)");
    auto add = [&](SqlValue id, SqlValue created) {
        t.store->run(
            "INSERT INTO videos(id, author_handle, created_at, status) "
            "VALUES (?1, '@x', ?2, ?3)",
            {id, created, std::int64_t{3}});
    };
    // The blob id yields the item "quil:null". An integer created_at is not read as a time, so its
    // at is 0.
    add(Blob{"raw"}, std::int64_t{1700000000});
    // The real id gives "quil:2.5", the impossible date gives at 0, and the integer status 3 is
    // kept as a number.
    add(2.5, std::string("2025-13-45T99:00:00Z"));
    add(std::string(""), nullptr);
    add(std::string("deep"), nullptr);
    add(std::string("huge"), nullptr);
    // 4u << 20 is 4194304 bytes. The check after the pass expects the body to keep every one of
    // them.
    std::string summary(4u << 20, 's');
    // 100000 nested brackets give an empty body and no warning.
    t.analysis("deep", std::string(100000, '[') + std::string(100000, ']'), nullptr);
    t.analysis("huge", "{\"summary\": \"" + summary + "\"}", nullptr);
    // The analysis filed under the empty id does not reach the item "quil:", whose body stays
    // empty.
    t.analysis("", std::string(R"({"summary": "empty id"})"), nullptr);  // no text video id

    LogCapture log;
    QuillmereSource source(t.paths);
    EXPECT_EQ(source.reindex(*t.db, {}), 5u);
    EXPECT_TRUE(log.warnings().empty());
    EXPECT_TRUE(t.db->item("quil:null"));
    EXPECT_EQ(t.db->item("quil:null")->at, 0);
    EXPECT_EQ(t.db->item("quil:2.5")->at, 0);
    EXPECT_EQ(json::write(t.db->item("quil:2.5")->extra),
              R"({"format":null,"status":3,"themes":[]})");
    EXPECT_EQ(t.db->item("quil:")->body, "");
    EXPECT_EQ(t.db->item("quil:deep")->body, "");
    EXPECT_EQ(t.db->item("quil:huge")->body.size(), summary.size());
}

// Each case indexes 100 videos, then breaks the store. The next pass must return 0, log exactly
// one warning prefixed "quillmere: ", emit no event, and leave all 100 items as they were.
TEST(QuillmereSource, BrokenStoreCostsOnlyThePass) {
    std::vector<std::pair<std::string, std::function<void(Tool&)>>> cases;
    for (Damage d : all_damages) {
        cases.emplace_back(to_string(d), [d](Tool& t) { damage(t.file, d); });
    }
    cases.emplace_back("no analyses table", [](Tool& t) { t.store->exec("DROP TABLE analyses"); });
    cases.emplace_back("no videos table", [](Tool& t) { t.store->exec("DROP TABLE videos"); });
    for (auto& [what, breaker] : cases) {
        SCOPED_TRACE(what);
        Tool t;
        t.create();
        t.store->exec("BEGIN");
        // One transaction makes the 100 inserts a single commit. The 200-byte titles make the file
        // larger than 4096 bytes, so truncation keeps only the first page and cuts off table
        // pages.
        for (int i = 0; i < 100; ++i) {
            t.video("v" + std::to_string(i), std::string("@a"), nullptr, std::string(200, 't'),
                    nullptr);
        }
        t.store->exec("COMMIT");
        QuillmereSource source(t.paths);
        EXPECT_EQ(source.reindex(*t.db, {}), 100u);
        source.take_events();
        breaker(t);
        // Closing the connection after the breaker runs means no open handle of the test can
        // rewrite the damaged file.
        t.store.reset();

        LogCapture log;
        EXPECT_EQ(source.reindex(*t.db, {}), 0u);
        auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("quillmere: "), std::string::npos) << warnings[0];
        EXPECT_TRUE(source.take_events().empty());
        EXPECT_EQ(count_items(*t.db, "quillmere_video"), 100u);
        EXPECT_EQ(t.db->item("quil:v5")->title, "@a");
    }
}

TEST(QuillmereSource, LockedStoreIsRetriedOnTheNextPass) {
    Tool t;
    t.create();
    t.video(std::string("a"), std::string("@a"), nullptr, nullptr, nullptr);
    QuillmereSource source(t.paths);
    {
        ExclusiveLock lock(t.file);
        LogCapture log;
        EXPECT_EQ(source.reindex(*t.db, {}), 0u);
        auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("quillmere: source locked, retrying on the next pass"),
                  std::string::npos)
            << warnings[0];
    }
    // With the lock released when its scope ended, the same source instance indexes the video on
    // the next pass. The count of 1 also shows that the locked pass wrote nothing.
    EXPECT_EQ(source.reindex(*t.db, {}), 1u);
}

}  // namespace
}  // namespace tolvane::test
