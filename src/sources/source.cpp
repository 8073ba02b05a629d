// The pass helpers shared by the sources: content hashes of items (SipHash-1-3), writing only
// changed items, settling a failed pass into a WARN line, read-only access to other tools'
// SQLite stores, and timestamp parsing. Called from the sources' passes on blocking threads.
#include "sources/source.hpp"

#include "log/log.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>
#include <map>
#include <unordered_set>

namespace tolvane::sources {

namespace {

// ---- SipHash-1-3 (one compression round, three finalisation rounds), keys zero ----

std::uint64_t rotl(std::uint64_t x, int b) {
    // Called only with shift counts from 13 to 32, so neither shift here reaches 64 bits.
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    // One SipRound: the v0/v1 and v2/v3 pairs each add, rotate and xor, then cross over. compress
    // runs it once per block, and siphash13 runs it three more times at the end.
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    // Each 8-byte word is xored into v3 before the round and into v0 after it, so it mixes into
    // both halves of the state.
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Reads bytes least significant first, so the hash does not depend on host byte order; bytes 01 02
// 00 00 00 00 00 00 give 0x0201.
std::uint64_t read_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::uint64_t siphash13(std::string_view data) {
    SipState s;  // k0 = k1 = 0, so the initial constants stay as they are
    auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    // Bytes covered by full 8-byte blocks; for n = 13, whole = 8 and five bytes are left for the
    // last block.
    std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8)
        s.compress(read_le64(p + i));
    // The last block: the remaining bytes, and the length's low byte at the top.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    // For n = 13, bytes 8 to 12 fill bits 0 to 39 of `last` and 13 sits in the top byte. This also
    // keeps inputs of different length apart when their tails match.
    for (std::size_t i = 0; i < n % 8; ++i)
        last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
    s.compress(last);
    // The xor into v2 marks the end of the input before the three finalisation rounds.
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Fixed-width, little-endian output, so the hashed bytes are the same on every host.
void append_le64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The 0xff terminator separates consecutive fields, so title "ab" with body "c" and title "a" with
// body "bc" hash differently; 0xff never appears in well-formed UTF-8.
void append_text(std::string& out, std::string_view text) {
    out.append(text);
    out.push_back(static_cast<char>(0xff));
}

// The presence word comes first, so an absent value (word 0) and an empty one (word 1, then 0xff)
// give different inputs.
void append_optional(std::string& out, const std::optional<std::string>& text) {
    append_le64(out, text ? 1 : 0);
    if (text) append_text(out, *text);
}

// ---- SQLite ----

[[noreturn]] void throw_sqlite(sqlite3* db, int code) {
    // Uses the connection's own message when there is a handle, because it names the specific
    // failure; otherwise it uses the code's generic text.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw db::DbError(message, code);
}

// Integers stay 64-bit, and non-finite floats, NULL and BLOB become JSON null. Text is repaired to
// valid UTF-8 so that it can be held as a JSON string.
boost::json::value column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(stmt, i);
            if (!std::isfinite(d)) return nullptr;
            return d;
        }
        case SQLITE_TEXT: {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            // The byte count, not a terminator, sets the length, so embedded NUL bytes are kept; a
            // null pointer reads as empty.
            std::string_view view(text ? text : "", sqlite3_column_bytes(stmt, i));
            return boost::json::string(text::to_valid_utf8(view));
        }
        default:  // NULL, BLOB
            return nullptr;
    }
}

std::vector<boost::json::object> run_query(const Connection& conn, std::string_view sql,
                                           const std::optional<std::int64_t>& param) {
    sqlite3* db = conn.get();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db, rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    // SQL that is blank or holds only a comment prepares successfully with a null statement; that
    // case is refused as misuse.
    if (!stmt) throw db::DbError("empty statement", SQLITE_MISUSE);

    // Exactly one placeholder is required when a parameter is given, and none otherwise, so a
    // query never runs with an unbound parameter, which SQLite would treat as NULL.
    int expected = param ? 1 : 0;
    if (sqlite3_bind_parameter_count(raw) != expected)
        throw db::DbError("wrong number of parameters", SQLITE_RANGE);
    if (param) {
        rc = sqlite3_bind_int64(raw, 1, *param);
        if (rc != SQLITE_OK) throw_sqlite(db, rc);
    }

    int columns = sqlite3_column_count(raw);
    std::vector<std::string> names;
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(raw, i);
        names.push_back(text::to_valid_utf8(name ? name : ""));
    }

    std::vector<boost::json::object> rows;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        // Sorted keys, the later of two same-named columns winning.
        std::map<std::string, boost::json::value> sorted;
        // "select 1 as a, 2 as a" gives the row {"a": 2}.
        for (int i = 0; i < columns; ++i)
            sorted[names[i]] = column_value(raw, i);
        boost::json::object row;
        for (auto& [k, v] : sorted)
            row.emplace(k, std::move(v));
        rows.push_back(std::move(row));
    }
    // Any end other than DONE throws and drops the rows already read. This includes BUSY once
    // open_ro's 2000 ms wait runs out.
    if (rc != SQLITE_DONE) throw_sqlite(db, rc);
    return rows;
}

// ---- Timestamps ----

struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i >= s.size(); }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Exactly `n` ASCII digits.
    std::optional<int> digits(int n) {
        // The bounds are checked first, so a short input fails without reading past its end; on
        // any failure `i` stays where it was.
        if (i + n > s.size()) return std::nullopt;
        int v = 0;
        for (int k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        i += n;
        return v;
    }
};

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so the leap day ends the counted year. For 1970-01-01: y = 1969,
    // era = 4, yoe = 369, doy = 306, doe = 135080, and 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
int month_days(int y, int m) {
    // `m` must be from 1 to 12; parse_ts checks the month before calling this.
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// The local time zone's offset (seconds east of UTC) at the instant `t`.
std::optional<long> local_offset(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // localtime_r fails when `t` cannot be converted, and then the probe gives no offset.
    if (!localtime_r(&tt, &tm)) return std::nullopt;
    return tm.tm_gmtoff;
}

// The instant whose local wall-clock time is `naive` (seconds as if UTC): the earlier of two
// when the hour repeats, none when it is skipped.
std::optional<std::int64_t> from_local(std::int64_t naive) {
    std::optional<std::int64_t> best;
    // Tries the offsets in force a day before and a day after, and keeps each candidate only if
    // its offset really applies at the resulting instant. Take a zone at +2 in summer and +1 in
    // winter, with naive 02:30 on the fall-back day: +2 gives 00:30 UTC and +1 gives 01:30 UTC.
    // Both candidates check out, and the earlier one wins. In the spring-forward gap, neither
    // candidate checks out.
    for (std::int64_t probe : {naive - 86400, naive + 86400}) {
        auto offset = local_offset(probe);
        if (!offset) continue;
        std::int64_t t = naive - *offset;
        auto actual = local_offset(t);
        if (actual && *actual == *offset && (!best || t < *best)) best = t;
    }
    return best;
}

}  // namespace

// ---- Seen ----

std::uint64_t Seen::hash(const db::Item& item) {
    // Only content fields are hashed, in a fixed order; id, source and kind are not part of the
    // hash.
    std::string data;
    data.reserve(item.title.size() + item.body.size() + 64);
    append_text(data, item.title);
    append_text(data, item.body);
    append_optional(data, item.project);
    // The raw bits of the double are hashed, so 0.0 and -0.0 count as different.
    append_le64(data, std::bit_cast<std::uint64_t>(item.at));
    append_optional(data, item.url);
    // Sorted keys mean that reordering the keys of extra does not count as a change.
    append_text(data, json::write(item.extra, json::KeyOrder::sorted));
    return siphash13(data);
}

// Output follows the order of each id's last copy. For ids [a, b, a'], a' is met first, a is
// skipped, and after the reverse the result is [b, a'].
std::vector<db::Item> Seen::changed(std::span<const db::Item> items) const {
    // Walked from the end, so that the first copy met of an id is its last.
    std::unordered_set<std::string_view> met;
    std::vector<db::Item> out;
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
        if (!met.insert(item->id).second) continue;
        auto it = hashes_.find(item->id);
        if (it == hashes_.end() || it->second != hash(*item)) out.push_back(*item);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

void Seen::record(std::span<const db::Item> items) {
    for (const auto& item : items)
        hashes_[item.id] = hash(item);
}

std::size_t store_changed(db::Db& db, Seen& seen, std::span<const db::Item> items) {
    return store_changed_with(db, seen, items, nullptr);
}

// The hook sees the changed items before the write. The hashes are recorded only after index_batch
// returns, so a throwing hook or write leaves `seen` untouched, and the same items count as
// changed on the next pass.
std::size_t store_changed_with(db::Db& db, Seen& seen, std::span<const db::Item> items,
                               const std::function<void(std::span<const db::Item>)>& hook) {
    auto changed = seen.changed(items);
    if (changed.empty()) return 0;
    if (hook) hook(changed);
    std::size_t written = db.index_batch(changed);
    seen.record(changed);
    return written;
}

// ---- Settling ----

bool is_busy(const std::exception& e) {
    if (auto* dbe = dynamic_cast<const db::DbError*>(&e)) {
        // Extended codes keep the primary code in the low byte: 517 & 0xff = 5, which is
        // SQLITE_BUSY.
        int primary = dbe->code() & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return true;
    }
    // Walks the nested-exception chain, so a DbError wrapped by std::throw_with_nested still
    // counts as busy.
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return is_busy(inner);
    } catch (...) {
    }
    return false;
}

// A null pointer, or an exception not derived from std::exception, counts as not busy.
bool is_busy(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return is_busy(ex);
    } catch (...) {
        return false;
    }
}

std::size_t settle_error(std::string_view name, const std::exception& e) {
    if (is_busy(e))
        log::warn("tolvane_core::sources",
                  fmt::format("{}: source locked, retrying on the next pass", name));
    else
        log::warn("tolvane_core::sources", fmt::format("{}: {}", name, error_chain(e)));
    // Always returns 0, so a failed pass can return this as its count.
    return 0;
}

// ---- Other tools' stores ----

Connection& Connection::operator=(Connection&& o) noexcept {
    // The self-move check stops the handle being closed and then kept; otherwise the current
    // handle is closed before the other one is taken.
    if (this != &o) {
        if (db_) sqlite3_close(db_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (db_) sqlite3_close(db_);
}

Connection open_ro(const fs::path& path) {
    std::string name = path.string();
    // c_str() would end the name at the NUL, and a different file would be opened.
    if (name.find('\0') != std::string::npos)
        throw db::DbError("path holds a NUL character", SQLITE_CANTOPEN);
    // A relative name starting "file:" would read as a URI where URIs are enabled.
    if (name.starts_with("file:")) name = "./" + name;
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection conn(db);  // closes `db` on every way out
    if (rc != SQLITE_OK) throw_sqlite(db, rc);
    // A locked store is waited on for up to 2 s before BUSY is returned, which is_busy then
    // reports as a lock so the pass is retried.
    rc = sqlite3_busy_timeout(db, 2000);
    if (rc != SQLITE_OK) throw_sqlite(db, rc);
    return conn;
}

std::vector<boost::json::object> query_maps(const Connection& conn, std::string_view sql) {
    return run_query(conn, sql, std::nullopt);
}

std::vector<boost::json::object> query_maps(const Connection& conn, std::string_view sql,
                                            std::int64_t param) {
    return run_query(conn, sql, param);
}

// ---- Timestamps ----

std::optional<double> parse_ts(std::string_view input) {
    std::string s(text::trim(input));
    // Only the first blank becomes 'T'. A second blank, as in a space before the offset, makes the
    // parse fail.
    if (auto blank = s.find(' '); blank != std::string::npos) s[blank] = 'T';

    Cursor c{s};
    auto year = c.digits(4);
    if (!year || !c.eat('-')) return std::nullopt;
    auto month = c.digits(2);
    if (!month || !c.eat('-')) return std::nullopt;
    auto day = c.digits(2);
    if (!day || !(c.eat('T') || c.eat('t'))) return std::nullopt;
    auto hour = c.digits(2);
    if (!hour || !c.eat(':')) return std::nullopt;
    auto minute = c.digits(2);
    if (!minute || !c.eat(':')) return std::nullopt;
    auto second = c.digits(2);
    if (!second) return std::nullopt;
    // The month is range-checked before month_days indexes its table. Second 60 is allowed for a
    // leap second, and it counts as the next minute's first second.
    if (*month < 1 || *month > 12 || *day < 1 || *day > month_days(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;

    // An optional fraction; only its first three digits count (truncated towards the past).
    int millis = 0;
    if (c.eat('.')) {
        int count = 0;
        while (!c.done() && s[c.i] >= '0' && s[c.i] <= '9') {
            if (count < 3) millis = millis * 10 + (s[c.i] - '0');
            ++count;
            ++c.i;
        }
        if (count == 0) return std::nullopt;
        // Pads short fractions: ".5" gives 5, then 500 ms; ".1239" gives 123.
        for (int k = count; k < 3; ++k)
            millis *= 10;
    }

    std::int64_t naive =
        days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;

    // The offset: "Z", or a sign with hours and optional minutes (with or without a colon).
    std::int64_t instant;
    if (c.done()) {
        // Without an offset, the time is read as local wall-clock time; a time in a skipped hour
        // gives none.
        auto t = from_local(naive);
        if (!t) return std::nullopt;
        instant = *t;
    } else {
        long offset = 0;
        if (c.eat('Z') || c.eat('z')) {
        } else {
            int sign = c.eat('+') ? 1 : (c.eat('-') ? -1 : 0);
            if (sign == 0) return std::nullopt;
            auto oh = c.digits(2);
            if (!oh || *oh > 23) return std::nullopt;
            int om = 0;
            // The colon is optional: "+0530" and "+05:30" give 19800 s, "+05" gives 18000 s, and
            // "+05:" fails.
            if (!c.done()) {
                c.eat(':');
                auto m = c.digits(2);
                if (!m || *m > 59) return std::nullopt;
                om = *m;
            }
            offset = sign * (*oh * 3600L + om * 60L);
        }
        // Any text after the offset makes the whole input invalid.
        if (!c.done()) return std::nullopt;
        instant = naive - offset;
    }
    // The milliseconds are added before dividing, so ".250Z" gives instant + 0.25; for instant -10
    // and 500 ms the result is -9.5.
    return static_cast<double>(instant * 1000 + millis) / 1000.0;
}

}  // namespace tolvane::sources
