// The WhatsApp source against bridge stores built here: items from message rows, names from
// the contact tables, the row cursor, and broken or locked stores.
#include "sources/whatsapp.hpp"

#include "fixture.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace tolvane::test {
namespace {

namespace bj = boost::json;

using sources::whatsapp::name_of;
using sources::whatsapp::Names;
using sources::whatsapp::WhatsAppSource;

// A phone identifier takes the "+digits" form when no name is found; kAlice has a contact row and
// a linked-identifier row in create_contacts, kBob has neither.
constexpr const char* kAlice = "33611111111@s.whatsapp.net";  // a contact
constexpr const char* kBob = "33622222222@s.whatsapp.net";    // not a contact
// Its user part is only digits, so only a chat name can give this group a readable title.
constexpr const char* kGroup = "120363000000000001@g.us";
// Its user part "family" is also used as its chat name, to test a hint equal to the user part.
constexpr const char* kNamedAfterId = "family@g.us";

// Lays out a bridge under the test home; the message store and the device store are created only
// when a test asks, so tests can also run with either one absent.
struct Bridge : Home {
    // WhatsAppSource gets only b.paths and must find this folder by itself; its watch_paths are
    // checked against it.
    fs::path store = paths.home / "whatsapp-mcp" / "whatsapp-bridge" / "store";
    fs::path messages_file = store / "messages.db";
    // Held in an optional so a test can reset it, closing the connection, before deleting or
    // damaging the file.
    std::optional<SqliteFile> messages;

    // The bridge's message store with its chats.
    void create_messages() {
        // Opening creates the file; the media columns mirror the bridge's, though the tests fill
        // only media_type and filename.
        messages.emplace(messages_file);
        // Rows keep SQLite's implicit rowid, which the stored cursor follows; the key on (id,
        // chat_jid) lets one message id appear in different chats.
        messages->exec(
            "CREATE TABLE chats (jid TEXT PRIMARY KEY, name TEXT, last_message_time TIMESTAMP);"
            "CREATE TABLE messages (id TEXT, chat_jid TEXT, sender TEXT, content TEXT, "
            "timestamp TIMESTAMP, is_from_me BOOLEAN, media_type TEXT, filename TEXT, url TEXT, "
            "media_key BLOB, file_sha256 BLOB, file_enc_sha256 BLOB, file_length INTEGER, "
            "PRIMARY KEY (id, chat_jid));");
    }
    // name is a SqlValue so a chat can have a NULL name, as kBob's does, which leaves the phone
    // rule for its title.
    void chat(const std::string& jid, SqlValue name) {
        messages->run("INSERT INTO chats(jid, name) VALUES (?1, ?2)", {jid, name});
    }
    // Every column is a SqlValue so a test can store NULL, integer, real, text or blob in any
    // column and see how the source reads it; media_type and filename default to NULL.
    void message(SqlValue id, SqlValue chat_jid, SqlValue sender, SqlValue content,
                 SqlValue timestamp, SqlValue from_me, SqlValue media_type = nullptr,
                 SqlValue filename = nullptr) {
        messages->run(
            "INSERT INTO messages(id, chat_jid, sender, content, timestamp, is_from_me, "
            "media_type, filename) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            {id, chat_jid, sender, content, timestamp, from_me, media_type, filename});
    }
    // The bridge's device store with contacts and linked identifiers.
    void create_contacts() {
        // Only the two tables the name lookup reads are created; w closes the file when this
        // method returns.
        SqliteFile w(store / "whatsapp.db");
        w.exec(
            "CREATE TABLE whatsmeow_contacts (our_jid TEXT, their_jid TEXT, first_name TEXT, "
            "full_name TEXT, push_name TEXT, business_name TEXT, PRIMARY KEY (our_jid, their_jid));"
            "CREATE TABLE whatsmeow_lid_map (lid TEXT PRIMARY KEY, pn TEXT UNIQUE NOT NULL);");
        // Parameters come as full, push, first, business, while the INSERT binds first, full,
        // push, business to follow the column order first_name, full_name, push_name,
        // business_name.
        auto contact = [&](std::string jid, SqlValue full, SqlValue push, SqlValue first,
                           SqlValue business) {
            w.run("INSERT INTO whatsmeow_contacts VALUES ('me', ?1, ?2, ?3, ?4, ?5)",
                  {jid, first, full, push, business});
        };
        // Alice has both a full name and a push name; the tests expect the full name.
        contact(kAlice, std::string("Alice Martin"), std::string("Ali"), nullptr, nullptr);
        // An empty full name beside a business name: M7's sender resolves to "Bakery Co", so an
        // empty full name does not end the search.
        contact("33633333333@s.whatsapp.net", std::string(""), nullptr, nullptr,
                std::string("Bakery Co"));
        // An empty full name and an integer push name, a value of the wrong type in a name column.
        contact("nobody@s.whatsapp.net", std::string(""), std::int64_t{5}, nullptr, nullptr);
        // Linked identifier 111000111 maps to Alice's number, so M4 sent from it is named after
        // her contact.
        w.run("INSERT INTO whatsmeow_lid_map VALUES (?1, ?2)",
              {std::string("111000111"), std::string("33611111111")});
        // This number has no contact row, so M5 from 222000222 gets the sender name
        // "+33644444444".
        w.run("INSERT INTO whatsmeow_lid_map VALUES (?1, ?2)",
              {std::string("222000222"), std::string("33644444444")});
    }

    // The cursor lives in the daemon's store under this key; offset is the rowid of the last
    // bridge row read, and an empty optional means no pass has stored one.
    std::optional<db::Offset> cursor() { return db->get_offset("whatsapp:messages.db"); }
};

// boost::json's as_object throws when extra is not an object, which fails the test instead of
// comparing against an empty object.
bj::object extra_of(const db::Item& item) {
    return item.extra.as_object();
}

// Each case runs name_of with the contact map and an optional chat-name hint; the inline notes
// give the rule each row covers.
TEST(WhatsAppNames, NameOfFollowsHintMapAndPhoneRules) {
    // Keys are full JIDs, the same form name_of is given, mapped to display names.
    Names names{{kAlice, "Alice Martin"}, {kNamedAfterId, "Family"}};
    struct Case {
        std::string jid;
        std::optional<std::string> hint;
        std::string expected;
    } cases[] = {
        {kGroup, "Book club", "Book club"},        // a real chat name wins
        {kAlice, "Best friend", "Best friend"},    // even over the contacts
        {kAlice, "+33 611", "+33 611"},            // a space makes it a name
        {kAlice, "33611111111", "Alice Martin"},   // digits give way to the contacts
        {kAlice, "+33611111111", "Alice Martin"},  // "+" and digits too
        {kBob, "33622222222", "+33622222222"},     // phone identifier without contact
        {"12345@g.us", "12345", "12345"},          // digits, no contact, no phone: the hint
        {kNamedAfterId, "family", "Family"},       // name equal to the user part
        {"club@g.us", "club", "club"},             // ... without contact: the user part
        {"club@g.us", "", ""},  // an empty hint counts as digits only, yet stays the hint
        {kBob, std::nullopt, "+33622222222"},
        {"nohost", std::nullopt, "nohost"},
    };
    for (const auto& c : cases) {
        // name_of takes an optional string_view, so the owned hint is viewed here; the view points
        // into c, which outlives the call.
        std::optional<std::string_view> hint;
        if (c.hint) hint = *c.hint;
        // The jid and the hint, or "-" for none, are streamed so a failing case names itself.
        EXPECT_EQ(name_of(names, c.jid, hint), c.expected)
            << c.jid << " / " << c.hint.value_or("-");
    }
}

// With no bridge folder at all, a pass is silent: no folder made, no log line, no cursor, no
// event.
TEST(WhatsAppSource, NewCreatesNothingAndWatchesTheStoreFolder) {
    Bridge b;
    WhatsAppSource source(b.paths);
    EXPECT_EQ(source.name(), "whatsapp");
    // The watch list holds the store folder and the message file even though neither exists yet.
    EXPECT_EQ(source.watch_paths(), (std::vector<fs::path>{b.store, b.store / "messages.db"}));
    LogCapture log;
    // reindex returns the number of items written by the pass.
    EXPECT_EQ(source.reindex(*b.db, {}), 0u);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(b.paths.home / "whatsapp-mcp"));
    EXPECT_FALSE(b.cursor());
    EXPECT_TRUE(source.take_events().empty());
}

// Seven messages cover each naming path: contact name, own message, phone fallback, linked
// identifier, unknown sender and business name.
TEST(WhatsAppSource, IndexesMessagesWithReadableNames) {
    Bridge b;
    b.create_messages();
    b.create_contacts();
    // A chat name of bare digits is a hint that gives way to the contact, so M1 and M2 get the
    // title "Alice Martin".
    b.chat(kAlice, std::string("33611111111"));
    // A NULL chat name leaves the phone rule: the title is "+33622222222".
    b.chat(kBob, nullptr);
    b.chat(kGroup, std::string("Book club"));
    b.chat(kNamedAfterId, std::string("family"));
    const std::string ts = "2025-03-01 12:34:56+00:00";
    b.message(std::string("M1"), std::string(kAlice), std::string(kAlice),
              std::string("hello there"), ts, std::int64_t{0});
    // is_from_me 1 makes the sender name "Me" whatever the sender column holds.
    b.message(std::string("M2"), std::string(kAlice), std::string("me@s.whatsapp.net"),
              std::string("hi Alice"), std::string("2025-03-01T12:35:00Z"), std::int64_t{1});
    // Empty content with media gives the body "[image photo.jpg]"; the sender is bare digits
    // without a host and still gets the "+" form.
    b.message(std::string("M3"), std::string(kBob), std::string("33622222222"), std::string(""), ts,
              std::int64_t{0}, std::string("image"), std::string("photo.jpg"));
    // NULL content with media and no filename gives "[audio]"; the sender is a linked identifier
    // resolved through the lid map to Alice.
    b.message(std::string("M4"), std::string(kGroup), std::string("111000111"), nullptr, ts,
              std::int64_t{0}, std::string("audio"), nullptr);
    // is_from_me stored as the real 0.0 reads as false.
    b.message(std::string("M5"), std::string(kGroup), std::string("222000222"),
              std::string("from a linked id"), ts, 0.0);
    // is_from_me stored as the text "yes" also reads as false; sender 999, with no contact and no
    // linked id, becomes "+999".
    b.message(std::string("M6"), std::string(kGroup), std::string("999"), std::string("who?"), ts,
              std::string("yes"));
    // A full JID sender whose full name is empty falls through to the business name.
    b.message(std::string("M7"), std::string(kNamedAfterId),
              std::string("33633333333@s.whatsapp.net"), std::string("bread"), ts, std::int64_t{0});

    WhatsAppSource source(b.paths);
    EXPECT_EQ(source.reindex(*b.db, {}), 7u);

    // The title, body, sender name and from_me flag each message must be stored with.
    struct Expect {
        std::string id, title, body, sender;
        bool from_me;
    } expected[] = {
        {"wa:" + std::string(kAlice) + ":M1", "Alice Martin", "hello there", "Alice Martin", false},
        {"wa:" + std::string(kAlice) + ":M2", "Alice Martin", "hi Alice", "Me", true},
        {"wa:" + std::string(kBob) + ":M3", "+33622222222", "[image photo.jpg]", "+33622222222",
         false},
        {"wa:" + std::string(kGroup) + ":M4", "Book club", "[audio]", "Alice Martin", false},
        {"wa:" + std::string(kGroup) + ":M5", "Book club", "from a linked id", "+33644444444",
         false},
        {"wa:" + std::string(kGroup) + ":M6", "Book club", "who?", "+999", false},
        {"wa:" + std::string(kNamedAfterId) + ":M7", "family", "bread", "Bakery Co", false},
    };
    for (const auto& e : expected) {
        auto item = b.db->item(e.id);
        ASSERT_TRUE(item) << e.id;
        EXPECT_EQ(item->source, "whatsapp");
        EXPECT_EQ(item->kind, "whatsapp_message");
        EXPECT_EQ(item->title, e.title) << e.id;
        EXPECT_EQ(item->body, e.body) << e.id;
        EXPECT_FALSE(item->project);
        EXPECT_FALSE(item->url);
        auto extra = extra_of(*item);
        // extra holds exactly sender_name, from_me and chat_jid; any added key fails this.
        EXPECT_EQ(extra.size(), 3u);
        EXPECT_EQ(json::get_string(extra, "sender_name"), e.sender) << e.id;
        EXPECT_EQ(json::get_bool(extra, "from_me"), e.from_me) << e.id;
        EXPECT_EQ(json::get_string(extra, "chat_jid"), e.id.substr(3, e.id.rfind(':') - 3));
    }
    // Both text forms, a space with "+00:00" and "T" with "Z", parse to epoch seconds; M2's time
    // is four seconds after M1's, and the two at values differ by exactly 4.
    EXPECT_DOUBLE_EQ(b.db->item("wa:" + std::string(kAlice) + ":M1")->at, 1740832496.0);
    EXPECT_DOUBLE_EQ(b.db->item("wa:" + std::string(kAlice) + ":M2")->at, 1740832500.0);
    // The offset is the rowid of the last row read, here the seventh insert.
    EXPECT_EQ(b.cursor()->offset, 7);
    // The mtime stored with the cursor is a real clock value, not left at zero.
    EXPECT_GT(b.cursor()->mtime, 1.7e9);
    auto events = source.take_events();
    ASSERT_EQ(events.size(), 1u);
    // A pass emits a single ItemsIndexed event with the source name and the count written.
    EXPECT_EQ(std::get<events::ItemsIndexed>(events[0]), (events::ItemsIndexed{"whatsapp", 7}));
}

TEST(WhatsAppSource, OwnMessagesAreNamedInTheUsersLanguage) {
    Bridge b;
    // With French as the user's language, an own message's sender is "Moi" instead of "Me".
    b.set_language("fr");
    b.create_messages();
    // The sender is NULL, so from_me alone decides the name.
    b.message(std::string("M1"), std::string(kBob), nullptr, std::string("salut"),
              std::string("2025-03-01 12:00:00Z"), std::int64_t{1});
    WhatsAppSource source(b.paths);
    EXPECT_EQ(source.reindex(*b.db, {}), 1u);
    auto item = b.db->item("wa:" + std::string(kBob) + ":M1");
    ASSERT_TRUE(item);
    EXPECT_EQ(json::get_string(extra_of(*item), "sender_name"), "Moi");
    EXPECT_EQ(item->title, "+33622222222");  // no whatsapp.db: phone rule
}

TEST(WhatsAppSource, ReadsOnlyNewRowsAfterTheCursor) {
    Bridge b;
    b.create_messages();
    // A non-UTC offset is accepted like the UTC forms.
    const std::string ts = "2025-03-01 12:00:00+01:00";
    b.message(std::string("M1"), std::string(kBob), std::string("x"), std::string("one"), ts,
              std::int64_t{0});
    WhatsAppSource source(b.paths);
    EXPECT_EQ(source.reindex(*b.db, {}), 1u);
    // Drains the first pass's event so the checks below see only what later passes emit.
    source.take_events();

    // A pass without new rows writes nothing and leaves the cursor.
    auto before = b.cursor();
    EXPECT_EQ(source.reindex(*b.db, {}), 0u);
    EXPECT_TRUE(source.take_events().empty());
    EXPECT_EQ(b.cursor(), before);

    // A row edited behind the cursor is not read again; a new row is.
    b.messages->exec("UPDATE messages SET content = 'edited' WHERE id = 'M1'");
    b.message(std::string("M2"), std::string(kBob), std::string("x"), std::string("two"), ts,
              std::int64_t{0});
    EXPECT_EQ(source.reindex(*b.db, {}), 1u);
    EXPECT_EQ(b.db->item("wa:" + std::string(kBob) + ":M1")->body, "one");
    EXPECT_EQ(b.db->item("wa:" + std::string(kBob) + ":M2")->body, "two");
    // M2 got rowid 2, so the cursor moved from 1 to 2.
    EXPECT_EQ(b.cursor()->offset, 2);

    // A new source (a restart) goes on from the stored cursor.
    WhatsAppSource restarted(b.paths);
    // Nothing was added since, so the new source starts at offset 2 and finds no rows.
    EXPECT_EQ(restarted.reindex(*b.db, {}), 0u);
}

// A bridge linked again makes its message store anew, numbering rows from 1 again: a store
// whose rows all lie below the cursor is read from its start.
TEST(WhatsAppSource, StoreMadeAnewIsReadFromItsStart) {
    Bridge b;
    b.create_messages();
    const std::string ts = "2025-03-01 12:00:00Z";
    // These four rows take rowids 1 to 4, leaving the cursor at 4.
    for (const char* id : {"M1", "M2", "M3", "M4"})
        b.message(std::string(id), std::string(kBob), std::string("x"), std::string(id), ts,
                  std::int64_t{0});
    WhatsAppSource source(b.paths);
    EXPECT_EQ(source.reindex(*b.db, {}), 4u);
    EXPECT_EQ(b.cursor()->offset, 4);

    // Made anew with two messages, one of them a message already stored.
    b.messages.reset();
    fs::remove(b.messages_file);
    b.create_messages();
    // Rowids start over at 1, so both new rows lie below the stored cursor of 4.
    b.message(std::string("M1"), std::string(kBob), std::string("x"), std::string("again"), ts,
              std::int64_t{0});
    b.message(std::string("N1"), std::string(kBob), std::string("x"), std::string("new"), ts,
              std::int64_t{0});
    // Both rows are written: M1 with its new body, and N1.
    EXPECT_EQ(source.reindex(*b.db, {}), 2u);
    auto n1 = b.db->item("wa:" + std::string(kBob) + ":N1");
    ASSERT_TRUE(n1);
    EXPECT_EQ(n1->body, "new");
    EXPECT_EQ(b.db->item("wa:" + std::string(kBob) + ":M1")->body, "again");
    // Four old items plus N1: M1's id already existed, so its item is overwritten.
    EXPECT_EQ(count_items(*b.db, "whatsapp_message"), 5u);  // replaced, not doubled
    // The cursor now follows the new store's rowids, not the old maximum.
    EXPECT_EQ(b.cursor()->offset, 2);

    // From then on, as usual: only rows after the new cursor.
    EXPECT_EQ(source.reindex(*b.db, {}), 0u);
    b.message(std::string("N2"), std::string(kBob), std::string("x"), std::string("next"), ts,
              std::int64_t{0});
    // N2 takes rowid 3, the one after the new cursor.
    EXPECT_EQ(source.reindex(*b.db, {}), 1u);
    EXPECT_EQ(b.cursor()->offset, 3);
}

// A large history is read and written page by page; the pass still reports one count.
TEST(WhatsAppSource, LargeHistoryIsIndexedWhole) {
    Bridge b;
    b.create_messages();
    // A recursive CTE inserts rows M1 to M10001 in one statement; with pages of 5000, as the next
    // test's page boundary shows, that is two full pages and one row.
    b.messages->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
        "INSERT INTO messages(id, chat_jid, content, timestamp, is_from_me) "
        "SELECT 'M' || i, '33622222222@s.whatsapp.net', 'message ' || i, "
        "'2025-03-01 12:00:00Z', 0 FROM n");
    WhatsAppSource source(b.paths);
    EXPECT_EQ(source.reindex(*b.db, {}), 10001u);
    EXPECT_EQ(b.cursor()->offset, 10001);
    EXPECT_EQ(count_items(*b.db, "whatsapp_message"), 10001u);
    // The last row is checked so a row lost at the end of the final page would show.
    EXPECT_EQ(b.db->item("wa:" + std::string(kBob) + ":M10001")->body, "message 10001");
    auto events = source.take_events();
    ASSERT_EQ(events.size(), 1u);
    // The pages' counts are summed into this single event.
    EXPECT_EQ(std::get<events::ItemsIndexed>(events[0]).count, 10001u);
    EXPECT_EQ(source.reindex(*b.db, {}), 0u);
}

// A write that fails on a later page keeps the pages already written, with their cursor and
// their "items_indexed"; the next pass goes on from there, losing and repeating nothing.
TEST(WhatsAppSource, FailureOnALaterPageKeepsTheEarlierPages) {
    Bridge b;
    b.create_messages();
    b.messages->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5003) "
        "INSERT INTO messages(id, chat_jid, content, timestamp, is_from_me) "
        "SELECT 'M' || i, '33622222222@s.whatsapp.net', 'message ' || i, "
        "'2025-03-01 12:00:00Z', 0 FROM n");
    // Prefix shared by the item ids of kBob's chat.
    const std::string chat = "wa:" + std::string(kBob) + ":";
    // The daemon's store refuses one row of the second page (rows 5001 to 5003).
    SqliteFile core(b.paths.db_file);
    // A trigger on the daemon's items table aborts the insert of M5002, so the second page fails
    // after the first is already stored.
    core.exec("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN new.id = '" + chat +
              "M5002' BEGIN SELECT RAISE(ABORT, 'refused'); END");

    WhatsAppSource source(b.paths);
    {
        LogCapture log;
        // The pass returns 0 though 5000 items were stored; those are reported through the event
        // below.
        EXPECT_EQ(source.reindex(*b.db, {}), 0u);
        auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        // The warning carries the message given to RAISE.
        EXPECT_NE(warnings[0].find("whatsapp: refused"), std::string::npos) << warnings[0];
    }
    // The cursor stops at the end of the last page that was stored.
    EXPECT_EQ(b.cursor()->offset, 5000);
    EXPECT_EQ(count_items(*b.db, "whatsapp_message"), 5000u);
    EXPECT_TRUE(b.db->item(chat + "M5000"));
    // M5001 passes the trigger but shares the failing page, so none of that page's rows are kept.
    EXPECT_FALSE(b.db->item(chat + "M5001"));
    auto events = source.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::ItemsIndexed>(events[0]), (events::ItemsIndexed{"whatsapp", 5000}));

    core.exec("DROP TRIGGER refuse");
    // Rows 5001 to 5003 are read again because the cursor stayed at 5000.
    EXPECT_EQ(source.reindex(*b.db, {}), 3u);  // only the rows after the cursor
    EXPECT_EQ(b.cursor()->offset, 5003);
    EXPECT_EQ(count_items(*b.db, "whatsapp_message"), 5003u);
    EXPECT_EQ(b.db->item(chat + "M5002")->body, "message 5002");
    events = source.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::ItemsIndexed>(events[0]), (events::ItemsIndexed{"whatsapp", 3}));
}

TEST(WhatsAppSource, UnreadableRowsMoveTheCursorWithoutItems) {
    Bridge b;
    b.create_messages();
    const std::string ts = "2025-03-01 12:00:00Z";
    // A timestamp that does not parse makes the row unreadable.
    b.message(std::string("M1"), std::string(kBob), nullptr, std::string("a"),
              std::string("yesterday"), std::int64_t{0});
    // A NULL message id cannot form an item id.
    b.message(nullptr, std::string(kBob), nullptr, std::string("b"), ts, std::int64_t{0});
    // An empty chat JID is skipped as well.
    b.message(std::string("M3"), std::string(""), nullptr, std::string("c"), ts, std::int64_t{0});
    // An integer timestamp is skipped too, though its value looks like epoch seconds.
    b.message(std::string("M4"), std::string(kBob), nullptr, std::string("d"),
              std::int64_t{1700000000}, std::int64_t{0});
    // A date without a time of day is skipped.
    b.message(std::string("M5"), std::string(kBob), nullptr, std::string("e"),
              std::string("2025-03-01"), std::int64_t{0});
    LogCapture log;
    WhatsAppSource source(b.paths);
    // With zero items there is no event, and as checked next, skipped rows log no warning.
    EXPECT_EQ(source.reindex(*b.db, {}), 0u);
    EXPECT_TRUE(source.take_events().empty());
    EXPECT_TRUE(log.warnings().empty());
    ASSERT_TRUE(b.cursor());
    // All five rowids are passed, so the skipped rows are never looked at again.
    EXPECT_EQ(b.cursor()->offset, 5);
    EXPECT_EQ(count_items(*b.db, "whatsapp_message"), 0u);
}

TEST(WhatsAppSource, OddValuesAreNotErrors) {
    Bridge b;
    b.create_messages();
    const std::string ts = "2025-03-01 12:00:00Z";
    // 4 << 20 is 4 MiB of content, stored whole.
    std::string huge(4u << 20, 'x');
    b.message(std::string("big"), std::string(kBob), nullptr, huge, ts, std::int64_t{0});
    // "\xc3" is a lead byte followed by the non-continuation "(", and "\xff" never occurs in
    // UTF-8; each bad byte becomes U+FFFD (EF BF BD) while "(" is kept.
    b.message(std::string("bad-utf8"), std::string(kBob), nullptr, std::string("caf\xc3\x28 \xff"),
              ts, std::int64_t{0});
    // Blobs in sender, content and media_type and an integer filename: the body comes out empty
    // and the sender name is just "+", the phone rule applied to an empty number.
    b.message(std::string("blob"), std::string(kBob), Blob{"\x01\x02"},
              Blob{std::string("\0\1", 2)}, ts, std::int64_t{0}, Blob{"x"}, std::int64_t{3});
    // An id with quotes and SQL text ends up literally inside the item id.
    b.message(std::string("quote'); DROP TABLE items; --"), std::string(kBob), nullptr,
              std::string("sql"), ts, std::int64_t{0});
    // A bridge that jumped far ahead in row numbers.
    b.messages->run(
        "INSERT INTO messages(rowid, id, chat_jid, content, timestamp, is_from_me) "
        "VALUES (9223372036854775807, 'last', ?1, 'end', ?2, 0)",
        {std::string(kBob), ts});

    WhatsAppSource source(b.paths);
    // Five items: big, bad-utf8, blob, the quoted id and last.
    EXPECT_EQ(source.reindex(*b.db, {}), 5u);
    const std::string chat = "wa:" + std::string(kBob) + ":";
    EXPECT_EQ(b.db->item(chat + "big")->body.size(), huge.size());
    EXPECT_EQ(b.db->item(chat + "bad-utf8")->body, "caf\xef\xbf\xbd( \xef\xbf\xbd");
    auto blob = b.db->item(chat + "blob");
    EXPECT_EQ(blob->body, "");
    EXPECT_EQ(json::get_string(extra_of(*blob), "sender_name"), "+");
    EXPECT_TRUE(b.db->item(chat + "quote'); DROP TABLE items; --"));
    EXPECT_EQ(b.cursor()->offset, INT64_MAX);
    EXPECT_EQ(source.reindex(*b.db, {}), 0u);
}

// A message store that cannot be read costs the pass: one WARN line, no item, the cursor and
// what the store already holds unchanged.
TEST(WhatsAppSource, BrokenMessageStoreCostsOnlyThePass) {
    // Each kind of damage from the fixture's all_damages is tried in its own fresh bridge.
    for (Damage d : all_damages) {
        SCOPED_TRACE(to_string(d));
        Bridge b;
        b.create_messages();
        // 200 rows of 100 bytes in one transaction, so the file spans several database pages
        // before it is damaged.
        b.messages->exec("BEGIN");
        for (int i = 0; i < 200; ++i) {
            b.message("M" + std::to_string(i), std::string(kBob), nullptr, std::string(100, 'y'),
                      std::string("2025-03-01 12:00:00Z"), std::int64_t{0});
        }
        b.messages->exec("COMMIT");
        // Closes the connection so damage() works on a file no one holds open.
        b.messages.reset();
        // An earlier item and cursor {3, 1} stand for what a previous pass stored; both must
        // outlast the broken pass.
        db::Item kept{"wa:kept", "whatsapp", "whatsapp_message",           "t", "b", {},
                      1,         {},         bj::object{{"chat_jid", "x"}}};
        // The item and its read position are written in one index_batch call.
        b.db->index_batch(std::vector{kept}, db::ReadPosition{"whatsapp:messages.db", 3, 1});
        damage(b.messages_file, d);

        LogCapture log;
        WhatsAppSource source(b.paths);
        EXPECT_EQ(source.reindex(*b.db, {}), 0u);
        auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        // The warning is a formatted log line at level WARN with the "whatsapp: " prefix after the
        // logger's own fields.
        EXPECT_NE(warnings[0].find(" WARN "), std::string::npos);
        EXPECT_NE(warnings[0].find(": whatsapp: "), std::string::npos) << warnings[0];
        EXPECT_TRUE(source.take_events().empty());
        EXPECT_EQ(b.cursor(), (db::Offset{3, 1}));
        EXPECT_EQ(count_items(*b.db, "whatsapp_message"), 1u);
        EXPECT_EQ(b.db->item("wa:kept")->body, "b");
    }
}

TEST(WhatsAppSource, LockedStoreIsRetriedOnTheNextPass) {
    Bridge b;
    b.create_messages();
    b.message(std::string("M1"), std::string(kBob), nullptr, std::string("a"),
              std::string("2025-03-01 12:00:00Z"), std::int64_t{0});
    WhatsAppSource source(b.paths);
    {
        // The lock lives only inside this block, so the pass after it runs unlocked.
        ExclusiveLock lock(b.messages_file);
        LogCapture log;
        EXPECT_EQ(source.reindex(*b.db, {}), 0u);
        auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("whatsapp: source locked, retrying on the next pass"),
                  std::string::npos)
            << warnings[0];
        // No cursor was stored, so the next pass still starts from the first row.
        EXPECT_FALSE(b.cursor());
    }
    // With the lock released, the same source object reads M1.
    EXPECT_EQ(source.reindex(*b.db, {}), 1u);
}

// The daemon's own store busy: the rows are read again next time, from the same cursor.
TEST(WhatsAppSource, StoreFailureLeavesTheCursor) {
    Bridge b;
    b.create_messages();
    b.message(std::string("M1"), std::string(kBob), nullptr, std::string("a"),
              std::string("2025-03-01 12:00:00Z"), std::int64_t{0});
    WhatsAppSource source(b.paths);
    {
        // Locking the daemon's store instead gives the same warning text as a locked bridge store.
        ExclusiveLock lock(b.paths.db_file);
        LogCapture log;
        EXPECT_EQ(source.reindex(*b.db, {}), 0u);
        auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("whatsapp: source locked, retrying on the next pass"),
                  std::string::npos)
            << warnings[0];
        EXPECT_TRUE(source.take_events().empty());
    }
    // No cursor was stored, so M1 is read again in full on the next pass.
    EXPECT_FALSE(b.cursor());
    EXPECT_EQ(source.reindex(*b.db, {}), 1u);
    EXPECT_EQ(b.cursor()->offset, 1);
}

TEST(WhatsAppSource, BrokenContactStoreFallsBackToNumbers) {
    for (Damage d : all_damages) {
        SCOPED_TRACE(to_string(d));
        Bridge b;
        b.create_messages();
        b.create_contacts();
        b.chat(kAlice, std::string("33611111111"));
        b.message(std::string("M1"), std::string(kAlice), std::string("111000111"),
                  std::string("a"), std::string("2025-03-01 12:00:00Z"), std::int64_t{0});
        // Only the device store is damaged; the message store stays readable.
        damage(b.store / "whatsapp.db", d);
        LogCapture log;
        WhatsAppSource source(b.paths);
        // Names are best effort: the message is still indexed and no warning is logged.
        EXPECT_EQ(source.reindex(*b.db, {}), 1u);
        EXPECT_TRUE(log.warnings().empty());
        auto item = b.db->item("wa:" + std::string(kAlice) + ":M1");
        // The digit-only chat name falls back to the phone rule, as no contact can be read.
        EXPECT_EQ(item->title, "+33611111111");
        // Without the lid map the linked identifier is shown as if it were a phone number.
        EXPECT_EQ(json::get_string(extra_of(*item), "sender_name"), "+111000111");
    }
}

}  // namespace
}  // namespace tolvane::test
