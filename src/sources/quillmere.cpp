// The quillmere source: reads the videos, current analyses, themes and video-theme links of the
// quillmere tool's store ("quillmere.sqlite", opened read-only for one pass), joins them in
// memory and writes one "quillmere_video" item per video, only those whose content changed.
// Called by the watcher on a blocking thread.
#include "sources/quillmere.hpp"

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace tolvane::sources::quillmere {

namespace bj = boost::json;

namespace {

// Every video, newest first.
constexpr const char* kVideosSql = "select * from videos order by created_at desc";
// The current analysis of each video.
constexpr const char* kAnalysesSql = "select * from analyses where is_current = 1";
// Theme names by id.
constexpr const char* kThemesSql = "select id, name from themes";
// Links of videos to themes, primary first, then by falling confidence.
constexpr const char* kVideoThemesSql =
    "select * from video_themes order by is_primary desc, confidence desc";

std::optional<std::string> non_empty_string(const bj::object& row, std::string_view key) {
    const bj::value* v = json::find(row, key);
    if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
}

bool has_non_digit(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c < '0' || c > '9'; });
}

// The value at `key` of `v` when `v` is an object; null otherwise.
const bj::value& member(const bj::value& v, std::string_view key) {
    static const bj::value null_value;
    if (!v.is_object()) return null_value;
    const bj::value* m = json::find(v.get_object(), key);
    return m ? *m : null_value;
}

// The theme names a result lists, when the store links none to the video.
std::vector<std::string> result_themes(const bj::value& result) {
    const bj::value* list = nullptr;
    if (member(result, "video_themes").is_array()) {
        list = &member(result, "video_themes");
    } else if (member(result, "themes").is_array()) {
        list = &member(result, "themes");
    }
    std::vector<std::string> themes;
    if (!list) return themes;
    for (const bj::value& element : list->get_array()) {
        std::string t = text_of(element);
        if (!t.empty()) themes.push_back(std::move(t));
    }
    return themes;
}

// The result document of an analysis: null without analysis or without valid JSON text.
bj::value parse_result(const bj::object* analysis) {
    if (!analysis) return nullptr;
    auto text = non_empty_string(*analysis, "result");
    if (!text) return nullptr;
    return json::parse(*text).value_or(nullptr);
}

std::string body_of(const bj::value& result) {
    std::vector<std::string> parts{text_of(member(result, "summary")),
                                   text_of(member(result, "hook"))};
    const bj::value& takeaways = member(member(result, "reel"), "reusable_takeaways");
    if (takeaways.is_array()) {
        for (const bj::value& t : takeaways.get_array())
            parts.push_back(text_of(t));
    }
    std::string body;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!body.empty()) body += '\n';
        body += part;
    }
    return body;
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

}  // namespace

std::string author(const bj::object& video) {
    auto handle = non_empty_string(video, "author_handle");
    auto name = non_empty_string(video, "author_name");
    if (handle && has_non_digit(*handle)) return *handle;
    if (name && has_non_digit(*name)) return *name;
    if (auto title = json::get_string(video, "title")) {
        // "video by " is ASCII; no other letter lower-cases onto one of its nine bytes
        // without changing the length, so a byte-wise caseless compare is the same test.
        constexpr std::string_view prefix = "video by ";
        if (title->size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), title->begin(), [](char p, char c) {
                return p == ((c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c);
            })) {
            return std::string(text::trim(std::string_view(*title).substr(prefix.size())));
        }
    }
    if (handle) return *handle;
    if (name) return *name;
    return "\u2014";
}

std::string text_of(const bj::value& value) {
    switch (value.kind()) {
        case bj::kind::null:
            return {};
        case bj::kind::double_:
            // A number beyond a double has no text: as null.
            if (!std::isfinite(value.get_double())) return {};
            return json::write(value);
        case bj::kind::string:
            return std::string(text::trim(value.get_string()));
        case bj::kind::object:
            for (auto key : {"text", "title", "description"}) {
                const bj::value* v = json::find(value.get_object(), key);
                if (v && v->is_string()) return std::string(text::trim(v->get_string()));
            }
            return json::write(value);
        default:
            return json::write(value);
    }
}

QuillmereSource::QuillmereSource(const config::Paths& paths)
    : data_(config::quillmere_data(paths)) {}

std::string_view QuillmereSource::name() const {
    return "quillmere";
}

std::vector<fs::path> QuillmereSource::watch_paths() const {
    return {data_, data_ / "quillmere.sqlite"};
}

std::size_t QuillmereSource::pass(db::Db& db) {
    // 1. No store yet: nothing to do, nothing to say.
    const fs::path file = data_ / "quillmere.sqlite";
    if (!store_present(file)) return 0;

    // 2-3. Videos and analyses must read; themes and links may be missing.
    std::vector<bj::object> videos, analyses, themes, links;
    {
        auto conn = open_ro(file);
        videos = query_maps(conn, kVideosSql);
        analyses = query_maps(conn, kAnalysesSql);
        auto optional_rows = [&](const char* sql) -> std::vector<bj::object> {
            try {
                return query_maps(conn, sql);
            } catch (const std::exception&) {
                return {};
            }
        };
        themes = optional_rows(kThemesSql);
        links = optional_rows(kVideoThemesSql);
    }  // 5. The tool's store is closed; the rest works in memory.

    // 4. The in-memory joins.
    std::unordered_map<std::string, const bj::object*> analysis_of;
    for (const bj::object& a : analyses) {
        if (auto vid = non_empty_string(a, "video_id")) analysis_of[*vid] = &a;
    }
    std::unordered_map<std::int64_t, std::string> theme_name;
    for (const bj::object& t : themes) {
        auto id = json::get_int(t, "id");
        auto name = non_empty_string(t, "name");
        if (id && name) theme_name[*id] = std::move(*name);
    }
    std::unordered_map<std::string, std::vector<std::string>> themes_of;
    for (const bj::object& link : links) {
        auto vid = non_empty_string(link, "video_id");
        auto tid = json::get_int(link, "theme_id");
        if (!vid || !tid) continue;
        auto it = theme_name.find(*tid);
        themes_of[*vid].push_back(it != theme_name.end() ? it->second : "?");
    }

    // 6. One item per video row that has an id.
    std::vector<db::Item> items;
    items.reserve(videos.size());
    for (const bj::object& video : videos) {
        const bj::value* id_value = json::find(video, "id");
        if (!id_value) continue;
        std::string vid =
            id_value->is_string() ? std::string(id_value->get_string()) : json::write(*id_value);

        auto found = analysis_of.find(vid);
        const bj::object* analysis = found != analysis_of.end() ? found->second : nullptr;
        const bj::value result = parse_result(analysis);

        std::vector<std::string> names;
        if (auto it = themes_of.find(vid); it != themes_of.end()) names = std::move(it->second);
        if (names.empty()) names = result_themes(result);
        bj::array theme_array;
        for (std::string& n : names)
            theme_array.emplace_back(std::move(n));

        const bj::value* format = analysis ? json::find(*analysis, "format_slug") : nullptr;
        const bj::value* status = json::find(video, "status");

        db::Item item;
        item.id = "quil:" + vid;
        item.source = "quillmere";
        item.kind = "quillmere_video";
        item.title = author(video);
        item.body = body_of(result);
        if (auto created = non_empty_string(video, "created_at")) {
            item.at = parse_ts(*created).value_or(0);
        }
        item.url = non_empty_string(video, "canonical_url");
        if (!item.url) item.url = non_empty_string(video, "url");
        item.extra = bj::object{{"format", format ? *format : bj::value(nullptr)},
                                {"status", status ? *status : bj::value(nullptr)},
                                {"themes", std::move(theme_array)}};
        items.push_back(std::move(item));
    }

    // 7-8. Only what changed reaches the store.
    std::size_t count = store_changed(db, seen_, items);
    if (count > 0) events_.push_back(events::ItemsIndexed{"quillmere", count});
    return count;
}

}  // namespace tolvane::sources::quillmere
