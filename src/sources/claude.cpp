// The Claude Code source's structure and its shared helpers: constructors and watch paths, the
// admin folder lookup, the tests for the desktop application's own sessions, the live session
// registry (~/.claude/sessions/*.json, read only), the project name of a working folder, and
// the small text helpers of the transcript step. The pass itself lives in
// claude_transcripts.cpp and claude_sessions.cpp.
#include "sources/claude.hpp"

#include "util/json.hpp"
#include "util/text.hpp"

#include <boost/json/object.hpp>

#include <system_error>
#include <utility>

namespace tolvane::sources::claude {

namespace bj = boost::json;

namespace {

// Both "/" and "\" count as separators on every platform, so working folders written in either
// style are handled alike.
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Returns a view into `s` with no copy: "a/b//" gives "a/b", and a text made only of separators
// gives the empty view.
std::string_view strip_trailing_separators(std::string_view s) {
    while (!s.empty() && is_separator(s.back()))
        s.remove_suffix(1);
    return s;
}

// Trailing separators removed, "\" turned into "/", lower-cased.
std::string normalise_folder(std::string_view s) {
    // The stripped view is copied first, because the separator swap and lower-casing must not
    // touch the caller's text.
    std::string out(strip_trailing_separators(s));
    for (char& c : out)
        if (c == '\\') c = '/';
    return text::lower(out);
}

// The native path text goes through text::to_valid_utf8 so it can be compared with the UTF-8
// working folders read from JSON.
std::string path_text(const fs::path& p) {
    return text::to_valid_utf8(p.native());
}

}  // namespace

// --- Module helpers ---

std::string project_name(std::string_view cwd) {
    // Separators are stripped before searching, so "/work/app/" gives "app" rather than the empty
    // text after the last "/"; "/" alone strips to empty and gives "?".
    std::string_view s = strip_trailing_separators(cwd);
    auto cut = s.find_last_of("/\\");
    if (cut != std::string_view::npos) s = s.substr(cut + 1);
    if (s.empty()) return "?";
    return std::string(s);
}

// Blocks that are not objects, lack a string "type" equal to "text", or lack a string "text" are
// skipped, and "\n" goes only between kept blocks: [image, text "a", text "b"] gives "a\nb". A
// number or object content gives the empty text.
std::string text_of(const bj::value& content) {
    if (const auto* s = content.if_string()) return std::string(*s);
    const auto* arr = content.if_array();
    if (!arr) return {};
    std::string out;
    bool first = true;
    for (const auto& block : *arr) {
        const auto* obj = block.if_object();
        if (!obj) continue;
        const auto* type = obj->if_contains("type");
        if (!type || !type->is_string() || type->get_string() != "text") continue;
        const auto* txt = obj->if_contains("text");
        if (!txt || !txt->is_string()) continue;
        if (!first) out += '\n';
        out += txt->get_string();
        first = false;
    }
    return out;
}

// text::decode reads one code point and moves `i` past it, so each letter or digit keeps all of
// its original bytes, while each other code point, even a multibyte one, becomes exactly one "-":
// "/u/my.app" gives "-u-my-app".
std::string mangle(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = text::decode(s, i);
        if (text::is_alnum(c))
            out.append(s.substr(start, i - start));
        else
            out += '-';
    }
    return out;
}

db::Item parse_line(std::string_view session_id, std::uint64_t offset, std::string_view cwd,
                    double at, std::string_view kind, std::string_view body_text) {
    std::string_view body = text::trim(body_text);
    // When there is no "\n", find gives npos and substr keeps the whole body; a trailing "\r" of
    // CRLF text is then dropped so it never reaches the title.
    std::string_view first_line = body.substr(0, body.find('\n'));
    if (!first_line.empty() && first_line.back() == '\r') first_line.remove_suffix(1);

    db::Item item;
    // The byte offset makes the id differ for each line of a transcript, and the same line at the
    // same offset always yields the same id.
    item.id = "claude:";
    item.id.append(session_id);
    item.id += ':';
    item.id += std::to_string(offset);
    item.source = "claude";
    item.kind = std::string(kind);
    item.title = std::string(text::prefix(first_line, 80));
    item.body = std::string(body);
    item.project = project_name(cwd);
    item.at = at;
    bj::object extra;
    extra.emplace("cwd", cwd);
    extra.emplace("session_id", session_id);
    item.extra = std::move(extra);
    return item;
}

namespace {

// Reads exactly `n` decimal digits at `i`.
bool digits(std::string_view s, std::size_t& i, std::size_t n, int& out) {
    // The bounds check comes before any digit is read; on failure neither `i` nor `out` changes.
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
}

bool expect(std::string_view s, std::size_t& i, char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, so a leap day falls at the
    // very end of the shifted year.
    y -= m <= 2;
    // Subtracting 399 before dividing makes the division round down for negative years, so each
    // era is a full 400-year cycle of 146097 days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Months are counted from March as 0; (153*mp+2)/5 gives the days before month mp: mp=1 gives
    // 31, mp=2 gives 61.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `m` must be 1 to 12; rfc3339_seconds checks the month range before it calls this.
int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

std::optional<double> rfc3339_seconds(std::string_view s) {
    std::size_t i = 0;
    int year, month, day, hour, minute, second;
    if (!digits(s, i, 4, year) || !expect(s, i, '-') || !digits(s, i, 2, month) ||
        !expect(s, i, '-') || !digits(s, i, 2, day))
        return std::nullopt;
    // The date and time may be separated by "T", "t" or a space; anything else, including nothing,
    // is rejected.
    if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
    ++i;
    if (!digits(s, i, 2, hour) || !expect(s, i, ':') || !digits(s, i, 2, minute) ||
        !expect(s, i, ':') || !digits(s, i, 2, second))
        return std::nullopt;
    // Second 60 is accepted and, through the arithmetic below, lands on the first second of the
    // next minute.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;

    // Fraction: only the first three digits count (milliseconds, rounded towards the past).
    std::int64_t millis = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Only the first three fraction digits are kept, and the rest are skipped: ".1239"
            // gives 123, and ".5" gives 5, which the loop below raises to 500.
            if (i - start < 3) millis = millis * 10 + (s[i] - '0');
            ++i;
        }
        // A "." with no digit after it is rejected.
        if (i == start) return std::nullopt;
        for (std::size_t n = i - start; n < 3; ++n)
            millis *= 10;
    }

    // Offset: "Z" or a signed hours:minutes.
    std::int64_t offset_seconds = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int oh, om;
        if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        // The offset is subtracted below, so a time written with "+02:00" becomes 7200 seconds
        // earlier in UTC.
        offset_seconds = sign * (oh * 3600 + om * 60);
    } else {
        // An offset is required; a time without "Z" or a signed offset is absent.
        return std::nullopt;
    }
    // Any text left after the offset rejects the whole value.
    if (i != s.size()) return std::nullopt;

    std::int64_t secs =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offset_seconds;
    // Whole milliseconds are formed as an integer first and divided only once, so 500 millis gives
    // exactly .5.
    return static_cast<double>(secs * 1000 + millis) / 1000.0;
}

Meta meta_from_db(db::Db& db, const std::string& session_id) {
    std::optional<db::SessionRow> row;
    try {
        row = db.session(session_id);
    } catch (...) {
        // A failing lookup counts as no stored row.
    }
    // first_prompt is not kept in the row and stays empty.
    if (!row) return {};
    Meta m;
    m.title = row->title;
    m.cwd = row->cwd;
    m.cost = row->cost;
    m.prompts = row->prompts;
    m.title_custom = row->title_custom;
    return m;
}

// --- ClaudeSource: construction and helpers ---

ClaudeSource::ClaudeSource(const config::Paths& paths)
    : ClaudeSource(paths, default_admin_dir(paths)) {}

ClaudeSource::ClaudeSource(const config::Paths& paths, std::optional<fs::path> admin_dir)
    : projects_dir_(paths.claude_dir / "projects"),
      sessions_dir_(paths.claude_dir / "sessions"),
      state_dir_(paths.app_dir / "state"),
      internal_dir_(paths.app_dir / "internal"),
      admin_dir_(std::move(admin_dir)) {}

ClaudeSource ClaudeSource::with_admin_dir(const config::Paths& paths,
                                          std::optional<fs::path> admin_dir) {
    return ClaudeSource(paths, std::move(admin_dir));
}

std::optional<fs::path> ClaudeSource::default_admin_dir(const config::Paths& paths) {
    // A set but blank variable falls through to core.json instead of naming an empty folder.
    if (auto env = config::strict_env("TOLVANE_ADMIN_DIR"); env && !text::is_blank(*env))
        return fs::path(*env);
    if (auto local = config::Local::load(paths).admin_dir) return fs::path(*local);
    return std::nullopt;
}

std::string_view ClaudeSource::name() const {
    return "claude";
}

std::vector<fs::path> ClaudeSource::watch_paths() const {
    return {projects_dir_, sessions_dir_, state_dir_};
}

std::vector<events::CoreEvent> ClaudeSource::take_events() {
    // std::exchange hands over the queued events and leaves events_ empty, so each event is
    // returned once.
    return std::exchange(events_, {});
}

bool ClaudeSource::is_admin_cwd(std::string_view cwd) const {
    // Both sides are normalised, so "C:\Admin\" matches "c:/admin".
    if (cwd.empty() || !admin_dir_) return false;
    return normalise_folder(cwd) == normalise_folder(path_text(*admin_dir_));
}

bool ClaudeSource::is_internal_cwd(std::string_view cwd) const {
    // This is a substring test, not a prefix test: any working folder containing the internal
    // folder's text anywhere matches, subfolders included.
    return text::lower(cwd).find(text::lower(path_text(internal_dir_))) != std::string::npos;
}

std::map<std::string, states::RegistryEntry> ClaudeSource::live_registry() const {
    std::map<std::string, states::RegistryEntry> live;
    std::error_code ec;
    // The error_code overloads make a missing or unreadable folder yield an empty map instead of
    // throwing.
    fs::directory_iterator it(sessions_dir_, ec), end;
    if (ec) return live;
    for (; it != end; it.increment(ec)) {
        // An error while stepping ends the loop but keeps the entries already gathered.
        if (ec) break;
        const fs::path& file = it->path();
        if (file.extension() != ".json") continue;
        auto entry = states::read_json<states::RegistryEntry>(file);
        if (!entry) continue;
        if (entry->session_id.empty() || entry->pid == 0) continue;
        if (entry->kind && *entry->kind != "interactive" && *entry->kind != "bg") continue;
        if (is_internal_cwd(entry->cwd)) continue;
        // The pid check runs last, after the cheaper tests on the file's contents.
        if (!states::pid_alive(entry->pid)) continue;
        std::string id = entry->session_id;
        // If two files name the same session, the one iterated later wins; directory iteration
        // order is unspecified.
        live.insert_or_assign(std::move(id), std::move(*entry));
    }
    return live;
}

std::optional<states::RegistryEntry> ClaudeSource::registry_entry(
    std::string_view session_id) const {
    // Every call rebuilds the whole registry, reading each file in the folder, to look up a single
    // session.
    auto live = live_registry();
    auto it = live.find(std::string(session_id));
    if (it == live.end()) return std::nullopt;
    return std::move(it->second);
}

}  // namespace tolvane::sources::claude
