// The brisko source: reads the three export files of the brisko task service from app_dir,
// turns each record of their four lists into a "brisko_item" item, keeps the stored time of
// items whose content did not change, and writes only what changed. Called by the watcher on a
// blocking thread; the files are written by another program and only read here.
#include "sources/brisko.hpp"

#include "util/file.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <boost/json/array.hpp>

#include <cmath>
#include <utility>

namespace tolvane::sources::brisko {

namespace bj = boost::json;

namespace {

// Export files larger than this are not read (they would be far beyond any real export).
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// How one list's records become items.
struct ListRule {
    std::string_view list;       // the top-level key holding the array
    std::string_view id_key;     // the record key holding the identifier
    std::string_view id_prefix;  // the item id is this prefix + the identifier
    std::string_view title_key;
    std::vector<std::string_view> body_keys;
    bool is_project = false;       // title falls back to the identifier; project is the identifier
    bool asked_of_others = false;  // extra gets "asked_of_others": true
};

const ListRule kItems{"items", "id", "brisko:", "title", {"nature", "status", "asked_by", "due"}};
const ListRule kAskedOfOthers{
    "asked_of_others", "id", "brisko:other:", "title", {"to", "due"}, false, true};
const ListRule kPriorities{
    "priorities", "id", "brisko:prio:", "item", {"person", "why", "comment"}};
const ListRule kProjects{
    "projects", "key", "brisko:project:", "name", {"summary", "client", "status", "lead"}, true};

// A record value that counts: a non-empty string.
std::optional<std::string> non_empty_string(const bj::object& record, std::string_view key) {
    const bj::value* v = json::find(record, key);
    if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
}

db::Item make_item(const ListRule& rule, const bj::object& record, std::string id, double at) {
    db::Item item;
    item.id = std::string(rule.id_prefix) + id;
    item.source = "brisko";
    item.kind = "brisko_item";
    item.title = non_empty_string(record, rule.title_key).value_or(rule.is_project ? id : "");
    for (auto key : rule.body_keys) {
        auto part = non_empty_string(record, key);
        if (!part) continue;
        if (!item.body.empty()) item.body += " \u00b7 ";
        item.body += *part;
    }
    item.project =
        rule.is_project ? std::optional<std::string>(id) : non_empty_string(record, "project");
    item.at = at;
    bj::object extra = record;
    if (rule.asked_of_others) extra["asked_of_others"] = true;
    item.extra = std::move(extra);
    // In the form the store keeps, so that an unchanged record compares equal to its copy.
    json::null_non_finite(item.extra);
    return item;
}

// Appends the items of `rule`'s list in `doc`, all stamped `at`.
void add_list(const bj::object& doc, const ListRule& rule, double at,
              std::vector<db::Item>& items) {
    const bj::value* list = json::find(doc, rule.list);
    if (!list || !list->is_array()) return;
    for (const bj::value& element : list->get_array()) {
        if (!element.is_object()) continue;
        const bj::object& record = element.get_object();
        auto id = id_of(record, rule.id_key);
        if (!id) continue;
        items.push_back(make_item(rule, record, std::move(*id), at));
    }
}

// Appends the items of one export file; a file that does not read contributes nothing.
void add_file(const fs::path& path, std::initializer_list<const ListRule*> rules,
              std::vector<db::Item>& items) {
    auto doc = read(path);
    if (!doc || !doc->is_object()) return;
    const bj::object& obj = doc->get_object();
    double at = json::get_number(obj, "fetched_at").value_or(0);
    if (!std::isfinite(at)) at = 0;
    for (const ListRule* rule : rules)
        add_list(obj, *rule, at, items);
}

bool same_content(const db::Item& a, const db::Item& b) {
    return a.title == b.title && a.body == b.body && a.project == b.project && a.extra == b.extra;
}

}  // namespace

std::optional<bj::value> read(const fs::path& path) {
    auto text = util::read_regular_file(path, kMaxFileBytes);
    if (!text) return std::nullopt;
    // json::parse refuses invalid UTF-8 and trailing text other than white space.
    return json::parse(*text);
}

std::optional<std::string> id_of(const bj::object& record, std::string_view key) {
    const bj::value* v = json::find(record, key);
    if (!v) return std::nullopt;
    // A number too large for a double reads as infinite and has no JSON text: no identifier.
    if (v->is_double() && !std::isfinite(v->get_double())) return std::nullopt;
    if (v->is_number()) return json::write(*v);
    if (v->is_string() && !v->get_string().empty()) return std::string(v->get_string());
    return std::nullopt;
}

BriskoSource::BriskoSource(const config::Paths& paths) : dir_(paths.app_dir) {}

std::string_view BriskoSource::name() const {
    return "brisko";
}

std::vector<fs::path> BriskoSource::watch_paths() const {
    return {dir_};
}

std::size_t BriskoSource::pass(db::Db& db) {
    // 1-3. Every record of the three files, in file and list order.
    std::vector<db::Item> items;
    add_file(dir_ / "brisko.json", {&kItems, &kAskedOfOthers}, items);
    add_file(dir_ / "brisko_priorities.json", {&kPriorities}, items);
    add_file(dir_ / "brisko_projects.json", {&kProjects}, items);

    // 4. An item whose content is unchanged keeps the time it was stored with, so that a new
    // "fetched_at" alone does not move it (nor rewrite it).
    for (db::Item& item : items) {
        auto stored = db.item(item.id);
        if (stored && same_content(*stored, item)) item.at = stored->at;
    }

    // 5-7. Only what changed since the last pass reaches the store.
    std::size_t count = store_changed(db, seen_, items);
    if (count > 0) events_.push_back(events::ItemsIndexed{"brisko", count});
    return count;
}

}  // namespace tolvane::sources::brisko
