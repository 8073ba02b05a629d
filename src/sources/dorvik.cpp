// The dorvik source: one read-only pass over "qmx.db" per watcher trigger, turned into items;
// the decision hook compares each changed action with its stored copy to raise a decision
// only when an action newly becomes "proposed". See dorvik.hpp.
#include "sources/dorvik.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

namespace tolvane::sources::dorvik {

namespace bj = boost::json;

namespace {

// The tables a pass reads, in order, with the columns each is expected to have.
struct TableShape {
    std::string_view name;
    std::vector<std::string_view> columns;
};
const TableShape projects_table{"projects", {"id", "slug"}};
const TableShape actions_table{
    "agent_actions", {"id", "at", "tool_name", "preview", "status", "project_id", "origin"}};
const TableShape alerts_table{
    "alerts",
    {"id", "kind", "level", "title", "detail", "first_seen_at", "resolved_at", "project_id"}};
const TableShape jobs_table{
    "jobs", {"id", "label", "status", "project_id", "step", "error", "queued_at", "lane"}};
const TableShape sync_table{"sync_runs",
                            {"id", "job", "status", "started_at", "accounts_failed", "error"}};

using ProjectMap = std::map<std::string, std::string, std::less<>>;

// A JSON text value, else absent.
std::optional<std::string> text_of(const bj::object& row, std::string_view key) {
    return json::get_string(row, key);
}

// A non-empty JSON text value, else absent.
std::optional<std::string> nonempty(const bj::object& row, std::string_view key) {
    auto s = json::get_string(row, key);
    if (!s || s->empty()) return std::nullopt;
    return s;
}

// The text, or JSON null.
bj::value text_or_null(const std::optional<std::string>& s) {
    return s ? bj::value(*s) : bj::value(nullptr);
}

// A millisecond time column in UNIX seconds; 0 when missing or not a number.
double seconds(const bj::object& row, std::string_view key) {
    auto ms = json::get_number(row, key);
    return ms ? *ms / 1000.0 : 0.0;
}

// The row's id when it is a non-empty text.
std::optional<std::string> id_of(const bj::object& row) {
    return nonempty(row, "id");
}

// The slug of the row's "project_id" when that is a non-empty text found in the map.
std::optional<std::string> project_of(const bj::object& row, const ProjectMap& projects) {
    auto pid = nonempty(row, "project_id");
    if (!pid) return std::nullopt;
    auto it = projects.find(*pid);
    if (it == projects.end()) return std::nullopt;
    return it->second;
}

db::Item base_item(std::string_view prefix, const std::string& id, std::string_view kind) {
    db::Item item;
    item.id = fmt::format("{}{}", prefix, id);
    item.source = "dorvik";
    item.kind = std::string(kind);
    return item;
}

db::Item action_item(const bj::object& row, const std::string& id, const ProjectMap& projects) {
    auto item = base_item(action_prefix, id, "dorvik_action");
    auto project = project_of(row, projects);
    auto tool = text_of(row, "tool_name");

    std::string title;
    if (tool && !tool->empty()) title = *tool;
    if (project) title += title.empty() ? *project : " " + *project;
    item.title = title.empty() ? "action " + id : title;
    item.body = text_of(row, "preview").value_or("");
    item.project = project;
    item.at = seconds(row, "at");

    bj::object extra;  // keys in name order
    extra["at"] = item.at;
    extra["origin"] = text_or_null(nonempty(row, "origin"));
    extra["project"] = text_or_null(project);
    extra["status"] = text_of(row, "status").value_or("");
    extra["tool_name"] = tool.value_or("");
    item.extra = std::move(extra);
    return item;
}

db::Item alert_item(const bj::object& row, const std::string& id, const ProjectMap& projects,
                    std::string_view lang) {
    auto item = base_item("dorvik:alert:", id, "dorvik_alert");
    auto project = project_of(row, projects);
    auto title = nonempty(row, "title");
    item.title = title ? *title : i18n::t(lang, "core.source.alert", {{"id", id}});
    item.body = text_of(row, "detail").value_or("");
    item.project = project;
    item.at = seconds(row, "first_seen_at");

    const auto* resolved = json::find(row, "resolved_at");
    bj::object extra;
    extra["kind"] = text_or_null(nonempty(row, "kind"));
    extra["level"] = text_or_null(nonempty(row, "level"));
    extra["project"] = text_or_null(project);
    extra["resolved"] = resolved != nullptr && !resolved->is_null();
    item.extra = std::move(extra);
    return item;
}

db::Item job_item(const bj::object& row, const std::string& id, const ProjectMap& projects) {
    auto item = base_item("dorvik:job:", id, "dorvik_job");
    auto project = project_of(row, projects);
    auto label = nonempty(row, "label");
    item.title = label ? *label : "job " + id;
    item.body = text_of(row, "error").value_or("");
    item.project = project;
    item.at = seconds(row, "queued_at");

    bj::object extra;
    extra["lane"] = text_or_null(nonempty(row, "lane"));
    extra["project"] = text_or_null(project);
    extra["status"] = text_or_null(nonempty(row, "status"));
    extra["step"] = text_or_null(nonempty(row, "step"));
    item.extra = std::move(extra);
    return item;
}

db::Item sync_item(const bj::object& row, const std::string& id) {
    auto item = base_item("dorvik:sync:", id, "dorvik_sync");
    auto job = nonempty(row, "job");
    item.title = job ? *job : "sync";
    item.body = text_of(row, "error").value_or("");
    item.at = seconds(row, "started_at");

    bj::object extra;
    extra["failed"] = json::get_int(row, "accounts_failed").value_or(0);
    extra["job"] = item.title;
    extra["status"] = text_or_null(nonempty(row, "status"));
    item.extra = std::move(extra);
    return item;
}

// The status text in an item's extra, when it is a text.
std::optional<std::string> status_of(const bj::value& extra) {
    if (!extra.is_object()) return std::nullopt;
    return json::get_string(extra.get_object(), "status");
}

bool is_proposed(const db::Item& item) {
    return item.kind == "dorvik_action" && status_of(item.extra) == "proposed";
}

}  // namespace

std::string decision_id(std::string_view item_id) {
    while (item_id.starts_with(action_prefix))
        item_id.remove_prefix(action_prefix.size());
    return std::string(item_id);
}

events::DorvikDecision decision_of(const db::Item& action) {
    events::DorvikDecision d;
    d.id = decision_id(action.id);
    d.project = action.project.value_or("");
    if (action.extra.is_object())
        d.tool = json::get_string(action.extra.get_object(), "tool_name").value_or("");
    d.preview = action.body;
    return d;
}

std::vector<db::Item> build_items(const Tables& tables, std::string_view lang) {
    // Project ids to slugs; a later row with the same id wins.
    ProjectMap projects;
    for (const auto& row : tables.projects) {
        auto id = id_of(row);
        auto slug = nonempty(row, "slug");
        if (id && slug) projects[*id] = *slug;
    }

    std::vector<db::Item> items;
    items.reserve(tables.actions.size() + tables.alerts.size() + tables.jobs.size() +
                  std::min(tables.sync_runs.size(), max_sync_runs));
    for (const auto& row : tables.actions)
        if (auto id = id_of(row)) items.push_back(action_item(row, *id, projects));
    for (const auto& row : tables.alerts)
        if (auto id = id_of(row)) items.push_back(alert_item(row, *id, projects, lang));
    for (const auto& row : tables.jobs)
        if (auto id = id_of(row)) items.push_back(job_item(row, *id, projects));

    // The newest sync runs first (stable, by the total order of the times), cut to 200.
    std::vector<std::pair<double, const bj::object*>> runs;
    runs.reserve(tables.sync_runs.size());
    for (const auto& row : tables.sync_runs)
        runs.emplace_back(seconds(row, "started_at"), &row);
    std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
        return std::strong_order(a.first, b.first) == std::strong_ordering::greater;
    });
    if (runs.size() > max_sync_runs) runs.resize(max_sync_runs);
    for (const auto& [at, row] : runs)
        if (auto id = id_of(*row)) items.push_back(sync_item(*row, *id));
    return items;
}

std::unique_ptr<DorvikSource> DorvikSource::create(const config::Paths& paths,
                                                   const config::EnvLookup& env) {
    auto root = config::module_root_with(paths, "dorvik", env);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return nullptr;
    return std::make_unique<DorvikSource>(std::move(root), paths);
}

DorvikSource::DorvikSource(fs::path root, std::optional<config::Paths> paths)
    : root_(std::move(root)), paths_(std::move(paths)) {}

std::string_view DorvikSource::name() const {
    return "dorvik";
}

fs::path DorvikSource::store_path() const {
    return root_ / "data" / "qmx.db";
}

std::vector<fs::path> DorvikSource::watch_paths() const {
    auto store = store_path();
    auto wal = store;
    wal += "-wal";
    return {store, wal};
}

void DorvikSource::warn_once(const std::string& message) {
    if (warned_) return;
    warned_ = true;
    log::warn("tolvane_core::sources", fmt::format("dorvik: {} (degraded indexing)", message));
}

std::size_t DorvikSource::pass(db::Db& db) {
    // No store yet: nothing to do, nothing to say.
    const auto path = store_path();
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return 0;
    // Anything but a regular file is an error: SQLite would block for ever opening a FIFO.
    if (!fs::is_regular_file(status)) throw Error("not a regular file: " + path.string());

    // Read the five tables, then let go of the dorvik store at once.
    Tables tables;
    {
        auto conn = open_ro(path);
        auto table = [&](const TableShape& shape) -> std::vector<bj::object> {
            std::vector<bj::object> rows;
            try {
                // The table name is one of our constants, never outside text.
                rows = query_maps(conn, fmt::format("select * from `{}`", shape.name));
            } catch (const std::exception& e) {
                if (is_busy(e)) throw;
                warn_once(fmt::format("unreadable table {}: {}", shape.name, error_chain(e)));
                return {};
            }
            if (!rows.empty()) {
                std::vector<std::string> missing;
                for (auto col : shape.columns)
                    if (!rows.front().contains(col)) missing.push_back(fmt::format("\"{}\"", col));
                if (!missing.empty())
                    warn_once(fmt::format("columns missing from {}: [{}]", shape.name,
                                          fmt::join(missing, ", ")));
            }
            return rows;
        };
        tables.projects = table(projects_table);
        tables.actions = table(actions_table);
        tables.alerts = table(alerts_table);
        tables.jobs = table(jobs_table);
        tables.sync_runs = table(sync_table);
    }

    const std::string lang = paths_ ? i18n::lang(*paths_) : std::string("en");
    auto items = build_items(tables, lang);

    // Write what changed; decisions are judged against the stored copies before the write.
    std::vector<events::DorvikDecision> decisions;
    auto hook = [&](std::span<const db::Item> changed) {
        for (const auto& item : changed) {
            if (!is_proposed(item)) continue;
            auto stored = db.item(item.id);
            if (stored && status_of(stored->extra) == "proposed") continue;
            decisions.push_back(decision_of(item));
        }
    };
    const std::size_t n = store_changed_with(db, seen_, items, hook);

    if (n > 0) events_.push_back(events::ItemsIndexed{"dorvik", n});
    for (auto& d : decisions)
        events_.push_back(std::move(d));
    return n;
}

}  // namespace tolvane::sources::dorvik
