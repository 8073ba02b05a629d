// The brisko source against export files written here: the four lists, the value rules,
// unchanged records keeping their times, and files that cannot be read.
#include "sources/brisko.hpp"

#include "fixture.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace tolvane::test {
namespace {

namespace bj = boost::json;
using sources::brisko::BriskoSource;
using sources::brisko::id_of;

// Of the nine entries under "items", only ids 42 and "a-7" are a number or a non-empty string, so
// "items" yields two items and "asked_of_others" one more. Record a-7 shows the fallbacks: title 5
// is not a string and gives an empty title, "asked_by" Lea becomes the body, and the empty
// "project" gives no project.
const char* kBrisko = R"({
  "fetched_at": 1750000000.5,
  "items": [
    {"id": 42, "title": "Send the invoice", "nature": "task", "status": "", "due": "2025-06-20",
     "project": "Acme", "extra_key": [1, 2]},
    {"id": "", "title": "no id"},
    {"title": "missing id"},
    {"id": "a-7", "title": 5, "asked_by": "Lea", "project": ""},
    "not a record",
    {"id": null}, {"id": true}, {"id": [1]}, {"id": {"x": 1}}
  ],
  "asked_of_others": [
    {"id": "o1", "title": "Review the deck", "to": "Sam", "due": "friday",
     "asked_of_others": false}
  ]
})";

// The integer "fetched_at" 1750000100 becomes the time of the priority item, and its body joins
// person, why and comment with a middle dot.
const char* kPriorities = R"({
  "fetched_at": 1750000100,
  "priorities": [
    {"id": 1, "item": "Ship v2", "person": "Lea", "why": "launch", "comment": "asap",
     "project": "Core"}
  ]
})";

// Here "fetched_at" is a string, and the project items are expected with time 0, so a string fetch
// time is not taken. ZED also carries a "project" key, which the item's project ignores in favour
// of "key".
const char* kProjects = R"({
  "fetched_at": "1750000200",
  "projects": [
    {"key": "ACME", "summary": "The big client", "client": "Acme Inc", "status": "active",
     "lead": "Sam"},
    {"key": "ZED", "name": "Zed project", "project": "ignored"}
  ]
})";

// Writes export files into the fixture's app_dir, the directory the source reads and watches.
struct Export : Home {
    void write(const std::string& name, const std::string& text) {
        write_file(paths.app_dir / name, text);
    }
    // Writes all three exports under the file names the source looks for.
    void write_all() {
        write("brisko.json", kBrisko);
        write("brisko_priorities.json", kPriorities);
        write("brisko_projects.json", kProjects);
    }
};

// Numbers become their text and non-empty strings are kept verbatim, spaces included. Everything
// else, and an absent key, gives nullopt. For example 1.5 gives "1.5", -3 gives "-3", and the
// largest unsigned 64-bit value keeps all its digits.
TEST(BriskoIdentifier, NumbersAndNonEmptyStringsOnly) {
    auto record = json::parse(
                      R"({"i": 42, "r": 1.5, "s": " x ", "e": "", "n": null, "b": false,
                          "a": [], "o": {}, "big": 18446744073709551615, "neg": -3})")
                      ->as_object();
    struct Case {
        const char* key;
        std::optional<std::string> id;
    } cases[] = {{"i", "42"},
                 {"r", "1.5"},
                 {"s", " x "},
                 {"e", std::nullopt},
                 {"n", std::nullopt},
                 {"b", std::nullopt},
                 {"a", std::nullopt},
                 {"o", std::nullopt},
                 {"big", "18446744073709551615"},
                 {"neg", "-3"},
                 {"missing", std::nullopt}};
    // The key is streamed as the failure message so a failing case names itself.
    for (const auto& c : cases)
        EXPECT_EQ(id_of(record, c.key), c.id) << c.key;
}

// With no export files, a pass writes nothing, queues no event and logs no line at all. The only
// watched path is app_dir.
TEST(BriskoSource, NoExportFilesIsAQuietEmptyPass) {
    Export e;
    LogCapture log;
    BriskoSource source(e.paths);
    EXPECT_EQ(source.name(), "brisko");
    EXPECT_EQ(source.watch_paths(), std::vector<fs::path>{e.paths.app_dir});
    EXPECT_EQ(source.reindex(*e.db, {}), 0u);
    EXPECT_TRUE(source.take_events().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(BriskoSource, TurnsEveryListIntoItems) {
    Export e;
    e.write_all();
    BriskoSource source(e.paths);
    // 6 = 2 from "items" + 1 from "asked_of_others" + 1 priority + 2 projects.
    EXPECT_EQ(source.reindex(*e.db, {}), 6u);

    // The id prefixes tell the lists apart: "brisko:", "brisko:other:", "brisko:prio:" and
    // "brisko:project:". Body parts are joined with " · " and empty ones are left out. Record 42
    // has nature "task", status "" and due "2025-06-20", so its body is "task · 2025-06-20", and
    // ZED, with none of the parts, has an empty body.
    struct Expect {
        std::string id, title, body;
        std::optional<std::string> project;
        double at;
    } expected[] = {
        {"brisko:42", "Send the invoice", "task \u00b7 2025-06-20", "Acme", 1750000000.5},
        {"brisko:a-7", "", "Lea", std::nullopt, 1750000000.5},
        {"brisko:other:o1", "Review the deck", "Sam \u00b7 friday", std::nullopt, 1750000000.5},
        {"brisko:prio:1", "Ship v2", "Lea \u00b7 launch \u00b7 asap", "Core", 1750000100},
        {"brisko:project:ACME", "ACME", "The big client \u00b7 Acme Inc \u00b7 active \u00b7 Sam",
         "ACME", 0},
        {"brisko:project:ZED", "Zed project", "", "ZED", 0},
    };
    // Every item, whichever list it came from, has source "brisko", kind "brisko_item" and no url.
    for (const auto& x : expected) {
        auto item = e.db->item(x.id);
        ASSERT_TRUE(item) << x.id;
        EXPECT_EQ(item->source, "brisko");
        EXPECT_EQ(item->kind, "brisko_item");
        EXPECT_EQ(item->title, x.title) << x.id;
        EXPECT_EQ(item->body, x.body) << x.id;
        EXPECT_EQ(item->project, x.project) << x.id;
        EXPECT_DOUBLE_EQ(item->at, x.at) << x.id;
        EXPECT_FALSE(item->url);
    }
    // extra is the whole record; asked_of_others is forced to true.
    EXPECT_EQ(json::write(e.db->item("brisko:42")->extra),
              R"({"due":"2025-06-20","extra_key":[1,2],"id":42,"nature":"task",)"
              R"("project":"Acme","status":"","title":"Send the invoice"})");
    EXPECT_EQ(json::get_bool(e.db->item("brisko:other:o1")->extra.as_object(), "asked_of_others"),
              true);
    // A key the item does not use, or uses another key for, still survives in extra as read.
    EXPECT_EQ(json::get_string(e.db->item("brisko:project:ZED")->extra.as_object(), "project"),
              "ignored");
    // A pass that writes queues one ItemsIndexed event, carrying the number of items written.
    auto events = source.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::ItemsIndexed>(events[0]), (events::ItemsIndexed{"brisko", 6}));
}

TEST(BriskoSource, UnchangedRecordsKeepTheirTimes) {
    Export e;
    e.write_all();
    BriskoSource source(e.paths);
    EXPECT_EQ(source.reindex(*e.db, {}), 6u);
    source.take_events();

    // Same content, a new fetch time: nothing is written.
    std::string refetched = kBrisko;
    // Only the fetch time changes: find hits the "fetched_at" value first, and 12 is the length of
    // "1750000000.5".
    refetched.replace(refetched.find("1750000000.5"), 12, "1750009999");
    e.write("brisko.json", refetched);
    // "fetched_at" is left out of the comparison, so identical records are not written again, no
    // event is queued and the old time stays.
    EXPECT_EQ(source.reindex(*e.db, {}), 0u);
    EXPECT_TRUE(source.take_events().empty());
    EXPECT_DOUBLE_EQ(e.db->item("brisko:42")->at, 1750000000.5);

    // One record changes: only it is written, with the new time.
    std::string changed = refetched;
    // 15 is the length of "Review the deck", so only record o1 differs from the previous pass.
    changed.replace(changed.find("Review the deck"), 15, "Review the memo");
    e.write("brisko.json", changed);
    EXPECT_EQ(source.reindex(*e.db, {}), 1u);
    EXPECT_EQ(e.db->item("brisko:other:o1")->title, "Review the memo");
    // The changed record takes the current fetch time 1750009999, while record 42 keeps
    // 1750000000.5 from the first pass.
    EXPECT_DOUBLE_EQ(e.db->item("brisko:other:o1")->at, 1750009999);
    EXPECT_DOUBLE_EQ(e.db->item("brisko:42")->at, 1750000000.5);
    auto events = source.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::ItemsIndexed>(events[0]).count, 1u);

    // A restart writes everything once, unchanged records with their stored times.
    BriskoSource restarted(e.paths);
    EXPECT_EQ(restarted.reindex(*e.db, {}), 6u);
    EXPECT_DOUBLE_EQ(e.db->item("brisko:42")->at, 1750000000.5);
    EXPECT_EQ(restarted.reindex(*e.db, {}), 0u);

    // A record that disappears keeps its item.
    e.write("brisko.json", R"({"fetched_at": 1, "items": []})");
    EXPECT_EQ(restarted.reindex(*e.db, {}), 0u);
    EXPECT_TRUE(e.db->item("brisko:42"));
}

// A full copy without conversion: every number of the export comes back from the store as
// the double nearest to its text, in the item's time, its identifier and its extra.
TEST(BriskoSource, NumbersKeepTheirExactValue) {
    Export e;
    // The numbers chosen: 9007199254740993 has no double and 5e-324 is the smallest positive
    // subnormal, both traced below.
    e.write("brisko.json", R"({"fetched_at": 1765958400.4336457, "items": [
        {"id": 0.22323896460701453, "title": "t", "cost": 1797733321689.7239,
         "seen": [1765958400433.6457, 0.1, 9007199254740993.0, 5e-324]}]})");
    BriskoSource source(e.paths);
    EXPECT_EQ(source.reindex(*e.db, {}), 1u);

    // A double id becomes the id's text as it appears in the file.
    auto item = e.db->item("brisko:0.22323896460701453");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->at, 1765958400.4336457);
    const auto& extra = item->extra.as_object();
    EXPECT_EQ(extra.at("id").as_double(), 0.22323896460701453);
    EXPECT_EQ(extra.at("cost").as_double(), 1797733321689.7239);
    const auto& seen = extra.at("seen").as_array();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].as_double(), 1765958400433.6457);
    EXPECT_EQ(seen[1].as_double(), 0.1);
    // 2^53 + 1 has no exact double; the nearest, with ties to even, is 2^53, which the store
    // returns.
    EXPECT_EQ(seen[2].as_double(), 9007199254740992.0);
    EXPECT_EQ(seen[3].as_double(), 5e-324);
    // Written back in shortest form: 1765958400433.6458 is the same double as ...6457.
    EXPECT_EQ(json::write(item->extra),
              R"({"cost":1797733321689.7239,"id":0.22323896460701453,)"
              R"("seen":[1765958400433.6458,0.1,9007199254740992.0,5e-324],"title":"t"})");
}

// A record fetched again unchanged, with only a new "fetched_at", writes nothing and keeps its
// stored time, whatever numbers it holds: the stored copy is compared and hashed in the form
// in which it was read.
TEST(BriskoSource, RefetchedNumbersWriteNothing) {
    // "what" names the case in the trace; "record" is spliced in as the only entry of "items".
    struct Case {
        const char* what;
        const char* record;
    };
    // The three cases are ordinary doubles with -0.0, values past the double range (overflowing
    // 1e400 and underflowing 1e-400, also nested), and integers just past the unsigned and signed
    // 64-bit limits.
    const Case cases[] = {
        {"doubles", R"({"id": "d", "cost": 1797733321689.7239, "at": 1765958400.4336457,
                        "seen": [1765958400433.6457, 0.1, 9007199254740993.0, 5e-324, -0.0]})"},
        {"beyond double", R"({"id": "big", "cost": 1e400, "low": -1e400, "tiny": 1e-400,
                              "nested": {"list": [1e400, 2.5]}})"},
        {"beyond 64-bit integers", R"({"id": "wide", "n": 18446744073709551616,
                                       "m": -9223372036854775809})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Export e;
        // Only "fetched_at" differs between the two files built here, so the record text is
        // byte-identical on both passes.
        auto file = [&](const char* fetched_at) {
            return std::string(R"({"fetched_at": )") + fetched_at + R"(, "items": [)" + c.record +
                   "]}";
        };
        e.write("brisko.json", file("1750000000.25"));
        BriskoSource source(e.paths);
        ASSERT_EQ(source.reindex(*e.db, {}), 1u);
        source.take_events();
        // Reads the one stored item back to learn its id, without assuming how these odd ids are
        // spelled.
        const auto stored = e.db->timeline({}, 10, -1e18);
        ASSERT_EQ(stored.size(), 1u);

        e.write("brisko.json", file("1750009999.75"));
        EXPECT_EQ(source.reindex(*e.db, {}), 0u);
        EXPECT_TRUE(source.take_events().empty());
        auto now = e.db->item(stored[0].id);
        ASSERT_TRUE(now);
        // Exact equality, not EXPECT_DOUBLE_EQ: the stored time must still be the first fetch
        // time.
        EXPECT_EQ(now->at, 1750000000.25);

        // After a restart, written once with its stored time, then no more.
        BriskoSource restarted(e.paths);
        // The restarted source writes the record once with its stored time, and then writes
        // nothing.
        EXPECT_EQ(restarted.reindex(*e.db, {}), 1u);
        EXPECT_EQ(e.db->item(stored[0].id)->at, 1750000000.25);
        EXPECT_EQ(restarted.reindex(*e.db, {}), 0u);
    }
}

// An export that lists a record twice: only the last copy counts, so refetching it with only a
// new "fetched_at" writes nothing, whichever copy the store held before.
TEST(BriskoSource, ARepeatedRecordIsWrittenOnce) {
    Export e;
    // Both copies share the id "same" and differ only in title.
    auto file = [](const std::string& fetched_at) {
        return R"({"fetched_at": )" + fetched_at +
               R"(, "items": [{"id": "same", "title": "first"}, {"id": "same", "title": "second"}]})";
    };
    e.write("brisko.json", file("1750000000"));
    BriskoSource source(e.paths);
    // Two copies of the record still make one item, so the count is 1.
    EXPECT_EQ(source.reindex(*e.db, {}), 1u);
    source.take_events();

    // Each refetch moves "fetched_at" by another hour (refetch * 3600). Title "second" and the
    // unchanged time show that the last copy is both stored and compared.
    for (int refetch = 1; refetch <= 3; ++refetch) {
        SCOPED_TRACE(refetch);
        e.write("brisko.json", file(std::to_string(1750000000 + refetch * 3600)));
        EXPECT_EQ(source.reindex(*e.db, {}), 0u);
        EXPECT_TRUE(source.take_events().empty());
        auto item = e.db->item("brisko:same");
        ASSERT_TRUE(item);
        EXPECT_EQ(item->title, "second");
        EXPECT_EQ(item->at, 1750000000);
    }
}

// A file that cannot be read contributes nothing, silently; the other files still count and
// nothing stored is lost.
TEST(BriskoSource, BadExportFilesArePassedOver) {
    // A 100000-deep run of brackets, and a title of 8u << 20 = 8388608 bytes.
    std::string deep(100000, '[');
    std::string huge_title(8u << 20, 'h');
    struct Case {
        const char* what;
        std::string text;
        std::size_t items;  // items brisko.json then gives
    } cases[] = {
        {"invalid JSON", "{\"items\": [", 0},
        {"truncated", std::string(kBrisko).substr(0, 200), 0},
        {"garbage bytes", std::string("\x00\xff\xfe garbage", 11), 0},
        {"invalid UTF-8", "{\"items\": [{\"id\": \"\xff\"}]}", 0},
        {"trailing text", "{\"items\": [{\"id\": 1}]} x", 0},
        {"two documents", "{} {}", 0},
        {"top-level array", "[{\"id\": 1}]", 0},
        {"lists of the wrong type", R"({"items": {"id": 1}, "asked_of_others": "x"})", 0},
        {"nesting bomb", deep, 0},
        {"empty file", "", 0},
        {"trailing white space", "{\"items\": [{\"id\": 1}]} \n\t ", 1},
        {"huge number", R"({"fetched_at": 1e400, "items": [{"id": 1e400}, {"id": 1}]})", 1},
        {"huge title", R"({"items": [{"id": 1, "title": ")" + huge_title + "\"}]}", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Export e;
        // An item stored before the pass; its body "b" must survive, showing that a bad file
        // removes and overwrites nothing.
        db::Item kept{"brisko:kept", "brisko", "brisko_item", "t", "b", {}, 1, {}, nullptr};
        e.db->index_batch(std::vector{kept});
        e.write("brisko.json", c.text);
        e.write("brisko_priorities.json", kPriorities);
        LogCapture log;
        BriskoSource source(e.paths);
        // 1 from the priorities file, plus whatever brisko.json still yields.
        EXPECT_EQ(source.reindex(*e.db, {}), 1u + c.items);
        // Passing over a bad file is silent: no warning is logged.
        EXPECT_TRUE(log.warnings().empty());
        EXPECT_TRUE(e.db->item("brisko:prio:1"));
        EXPECT_EQ(e.db->item("brisko:kept")->body, "b");
    }
}

// brisko.json is a directory and brisko_projects.json a FIFO. Opening a FIFO for reading blocks
// until a writer appears, so getting 1 back shows the pass went past both.
TEST(BriskoSource, ExportPathsThatAreNotFilesArePassedOver) {
    Export e;
    fs::create_directories(e.paths.app_dir / "brisko.json");
    ASSERT_EQ(::mkfifo((e.paths.app_dir / "brisko_projects.json").c_str(), 0600), 0);
    e.write("brisko_priorities.json", kPriorities);
    LogCapture log;
    BriskoSource source(e.paths);
    EXPECT_EQ(source.reindex(*e.db, {}), 1u);
    EXPECT_TRUE(log.warnings().empty());
}

// The daemon's own store failing: a WARN line, 0, and the same items tried again next time.
TEST(BriskoSource, StoreFailureIsRetriedOnTheNextPass) {
    Export e;
    e.write("brisko_priorities.json", kPriorities);
    BriskoSource source(e.paths);
    {
        // While the lock is held, store writes fail.
        ExclusiveLock lock(e.paths.db_file);
        LogCapture log;
        // The failed pass returns 0, logs exactly one warning with the expected text, and queues
        // no event.
        EXPECT_EQ(source.reindex(*e.db, {}), 0u);
        auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("brisko: source locked, retrying on the next pass"),
                  std::string::npos)
            << warnings[0];
        EXPECT_TRUE(source.take_events().empty());
    }
    // After the lock is released, the same priority is written, so the failed write was not
    // remembered as done.
    EXPECT_EQ(source.reindex(*e.db, {}), 1u);
    EXPECT_TRUE(e.db->item("brisko:prio:1"));
}

}  // namespace
}  // namespace tolvane::test
