// The WhatsApp source: one pass reads the message rows added after the stored cursor from the
// bridge's "messages.db", names chats and senders from "whatsapp.db", and writes the items with
// the new cursor. Called by the watcher on a blocking thread.
//
// DESIGN: a first pass reads every message the bridge holds (hundreds of thousands), so the
// rows are read in pages of `kPageRows` by row number, and each page is written with the cursor
// at its last row in one store transaction: memory stays bounded by a page, the bridge's store
// is read-locked only while one page is read (never while the daemon's store is written), and
// a failure leaves the items and the cursor of the pages already written consistent, the next
// pass going on from there. A store whose rows all lie below the cursor was made anew (the bridge
// numbers the rows of a new store from 1) and is read from its start. Rows are read straight from
// the statement into small records, typed like `query_maps` types them (integers, texts repaired to
// UTF-8, all else absent).
#include "sources/whatsapp.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <sqlite3.h>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

namespace tolvane::sources::whatsapp {

namespace bj = boost::json;

namespace {

// The new message rows, with their chat's name, in row order.
constexpr const char* kMessagesSql =
    "SELECT m.rowid AS rid, m.id, m.chat_jid, m.sender, m.content, m.timestamp, m.is_from_me, "
    "m.media_type, m.filename, c.name AS chat_name "
    "FROM messages m LEFT JOIN chats c ON c.jid = m.chat_jid "
    "WHERE m.rowid > ?1 ORDER BY m.rowid ASC LIMIT ?2";

// The largest message row number: a store made anew numbers its rows from 1 again.
constexpr const char* kLargestRowSql = "SELECT max(rowid) FROM messages";

// Message rows read and written per page.
constexpr std::int64_t kPageRows = 5000;

// Contact names, and the phone numbers behind linked identifiers.
constexpr const char* kContactsSql =
    "select their_jid, full_name, push_name, first_name, business_name from whatsmeow_contacts";
constexpr const char* kLidMapSql = "select lid, pn from whatsmeow_lid_map";

// One message row as read: an absent member is a NULL, a BLOB, a REAL, or (for the texts) an
// INTEGER; `rid` and `is_from_me` are absent unless INTEGER.
struct Row {
    std::optional<std::int64_t> rid;
    std::optional<std::string> id, chat_jid, sender, content, timestamp;
    std::optional<std::int64_t> is_from_me;
    std::optional<std::string> media_type, filename, chat_name;
};

std::optional<std::int64_t> int_column(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(st, col);
}

std::optional<std::string> text_column(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    std::string_view s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
    if (text::is_valid_utf8(s)) return std::string(s);
    return text::to_valid_utf8(s);
}

// The SQLite failure of `conn` as the store's error type, which `is_busy` recognises.
db::DbError sqlite_error(sqlite3* conn, int rc) {
    return db::DbError(sqlite3_errmsg(conn), rc);
}

// Whether the tool's store is there: false when its metadata cannot be read (no error); throws
// when it is not a regular file, which SQLite could not read, or for a FIFO wait on forever.
bool store_present(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return false;
    if (!fs::is_regular_file(st)) throw Error("not a regular file: " + path.string());
    return true;
}

bool non_empty(const std::optional<std::string>& s) {
    return s && !s->empty();
}

// The largest message row number, none when there is no row. Throws the SQLite error.
std::optional<std::int64_t> largest_row(const Connection& conn) {
    sqlite3* handle = conn.get();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(handle, kLargestRowSql, -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK) throw sqlite_error(handle, rc);
    rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW) throw sqlite_error(handle, rc);
    return int_column(st.get(), 0);
}

// At most `limit` message rows after `cursor`. Throws the SQLite error; rows read so far are
// dropped.
std::vector<Row> read_messages(const Connection& conn, std::int64_t cursor, std::int64_t limit) {
    sqlite3* handle = conn.get();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(handle, kMessagesSql, -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK) throw sqlite_error(handle, rc);
    sqlite3_bind_int64(st.get(), 1, cursor);
    sqlite3_bind_int64(st.get(), 2, limit);

    std::vector<Row> rows;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        Row r;
        r.rid = int_column(st.get(), 0);
        r.id = text_column(st.get(), 1);
        r.chat_jid = text_column(st.get(), 2);
        r.sender = text_column(st.get(), 3);
        r.content = text_column(st.get(), 4);
        r.timestamp = text_column(st.get(), 5);
        r.is_from_me = int_column(st.get(), 6);
        r.media_type = text_column(st.get(), 7);
        r.filename = text_column(st.get(), 8);
        r.chat_name = text_column(st.get(), 9);
        rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) throw sqlite_error(handle, rc);
    return rows;
}

std::optional<std::string> text_of(const bj::object& row, std::string_view key) {
    auto s = json::get_string(row, key);
    if (s && s->empty()) return std::nullopt;
    return s;
}

// The names map from the contact store; empty when the store or a table cannot be read.
Names read_names(const fs::path& file) {
    Names names;
    std::optional<Connection> conn;
    try {
        if (!store_present(file)) return names;
        conn.emplace(open_ro(file));
    } catch (const std::exception&) {
        return names;
    }
    auto query = [&](const char* sql) -> std::vector<bj::object> {
        try {
            return query_maps(*conn, sql);
        } catch (const std::exception&) {
            return {};
        }
    };
    for (const auto& row : query(kContactsSql)) {
        std::optional<std::string> name;
        for (auto key : {"full_name", "push_name", "first_name", "business_name"}) {
            if ((name = text_of(row, key))) break;
        }
        auto jid = text_of(row, "their_jid");
        if (name && jid) names[*jid] = std::move(*name);
    }
    for (const auto& row : query(kLidMapSql)) {
        auto lid = text_of(row, "lid");
        auto pn = text_of(row, "pn");
        if (!lid || !pn) continue;
        auto it = names.find(*pn + std::string(PHONE_JID_SUFFIX));
        std::string name = it != names.end() ? it->second : "+" + *pn;
        names[*lid + "@lid"] = std::move(name);
    }
    return names;
}

std::string_view user_part(std::string_view jid) {
    return jid.substr(0, jid.find('@'));
}

bool ends_with_phone_suffix(std::string_view jid) {
    return jid.ends_with(PHONE_JID_SUFFIX);
}

// The sender's display name of a message that is not the user's own.
std::string sender_name(const Names& names, const std::optional<std::string>& sender) {
    if (sender && sender->find('@') != std::string::npos) {
        return name_of(names, *sender, std::nullopt);
    }
    std::string s = sender.value_or("");
    if (auto it = names.find(s + "@lid"); it != names.end()) return it->second;
    if (auto it = names.find(s + std::string(PHONE_JID_SUFFIX)); it != names.end()) {
        return it->second;
    }
    return "+" + s;
}

std::string body_of(Row& r) {
    if (non_empty(r.content)) return std::move(*r.content);
    if (!non_empty(r.media_type)) return {};
    if (non_empty(r.filename)) return "[" + *r.media_type + " " + *r.filename + "]";
    return "[" + *r.media_type + "]";
}

// The item of a message row, or none when it lacks an id, a chat or a readable time.
std::optional<db::Item> to_item(Row& r, const Names& names, const std::string& me) {
    if (!non_empty(r.id) || !non_empty(r.chat_jid) || !non_empty(r.timestamp)) return std::nullopt;
    std::optional<double> at = parse_ts(*r.timestamp);
    if (!at) return std::nullopt;

    const bool from_me = r.is_from_me && *r.is_from_me != 0;
    std::string sender = from_me ? me : sender_name(names, r.sender);
    std::optional<std::string_view> hint;
    if (non_empty(r.chat_name)) hint = *r.chat_name;

    db::Item item;
    item.id = "wa:" + *r.chat_jid + ":" + *r.id;
    item.source = "whatsapp";
    item.kind = "whatsapp_message";
    item.title = name_of(names, *r.chat_jid, hint);
    item.body = body_of(r);
    item.at = *at;
    item.extra = bj::object{
        {"chat_jid", *r.chat_jid}, {"from_me", from_me}, {"sender_name", std::move(sender)}};
    return item;
}

}  // namespace

std::string name_of(const Names& names, std::string_view jid,
                    std::optional<std::string_view> hint) {
    // 1. A hint that is a real name (not a phone number, not the user part) wins.
    if (hint) {
        bool phone = std::all_of(hint->begin(), hint->end(),
                                 [](char c) { return c == '+' || (c >= '0' && c <= '9'); });
        if (!phone && *hint != user_part(jid)) return std::string(*hint);
    }
    // 2. The contact tables.
    if (auto it = names.find(std::string(jid)); it != names.end()) return it->second;
    // 3. A phone identifier reads as its number.
    std::string_view user = user_part(jid);
    if (ends_with_phone_suffix(jid)) {
        std::string number = "+";
        number += user;
        return number;
    }
    // 4. What is left.
    return std::string(hint ? *hint : user);
}

WhatsAppSource::WhatsAppSource(const config::Paths& paths)
    : bridge_dir_(config::whatsapp_bridge(paths)), paths_(paths) {}

std::string_view WhatsAppSource::name() const {
    return "whatsapp";
}

std::vector<fs::path> WhatsAppSource::watch_paths() const {
    return {bridge_dir_ / "store", bridge_dir_ / "store" / "messages.db"};
}

std::size_t WhatsAppSource::pass(db::Db& db) {
    // No bridge store yet: nothing to do, nothing to say.
    const fs::path store_dir = bridge_dir_ / "store";
    const fs::path messages_file = store_dir / "messages.db";
    if (!store_present(messages_file)) return 0;

    // The first page after the cursor; none means nothing new. A store whose rows all lie
    // below the cursor was made anew (the account linked again): it is read from its start,
    // and the messages it shares with the old one replace their items.
    std::int64_t cursor = db.get_offset(CURSOR_KEY).value_or(db::Offset{}).offset;
    std::vector<Row> rows;
    {
        auto conn = open_ro(messages_file);
        if (auto largest = largest_row(conn); largest && *largest < cursor) {
            log::info("tolvane_core::sources",
                      fmt::format("whatsapp: message store made anew (last row {} below {}), "
                                  "reading it from its start",
                                  *largest, cursor));
            cursor = 0;
        }
        rows = read_messages(conn, cursor, kPageRows);
    }
    if (rows.empty()) return 0;

    // Names and the text of the user's own messages, once per pass.
    const Names names = read_names(store_dir / "whatsapp.db");
    const std::string me = i18n::t(paths_ ? i18n::lang(*paths_) : "en", "core.source.me");

    std::size_t written = 0;
    try {
        while (true) {
            // One item per readable row; every integer row number moves the cursor.
            std::vector<db::Item> items;
            items.reserve(rows.size());
            std::optional<std::int64_t> last;
            for (Row& r : rows) {
                if (r.rid) last = last ? std::max(*last, *r.rid) : *r.rid;
                if (auto item = to_item(r, names, me)) items.push_back(std::move(*item));
            }
            // Without a row number past the cursor there is no position to go on from.
            if (!last || *last <= cursor) break;

            // The page's items and cursor together, all or nothing.
            written += db.index_batch(
                items, db::ReadPosition{std::string(CURSOR_KEY), *last, util::unix_now()});
            cursor = *last;

            if (rows.size() < static_cast<std::size_t>(kPageRows)) break;
            rows = read_messages(open_ro(messages_file), cursor, kPageRows);
            if (rows.empty()) break;
        }
    } catch (...) {
        // The pages already written stay, with their cursor: report them.
        if (written > 0) events_.push_back(events::ItemsIndexed{"whatsapp", written});
        throw;
    }
    if (written > 0) events_.push_back(events::ItemsIndexed{"whatsapp", written});
    return written;
}

}  // namespace tolvane::sources::whatsapp
