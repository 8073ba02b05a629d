// The wendril source: reads the runs and steps of the wendril run store ("wendril.db" in the
// pinwell root, opened read-only for one pass), joins steps to runs in memory and writes one
// "wendril_run" item per run, only those whose content changed. Called by the watcher on a
// blocking thread.
#include "sources/wendril.hpp"

#include "i18n/i18n.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

#include <system_error>
#include <unordered_map>
#include <utility>

namespace tolvane::sources::wendril {

namespace bj = boost::json;

namespace {

// Every run, highest id first.
constexpr const char* kRunsSql = "select * from runs order by id desc";
// Every step, lowest id first.
constexpr const char* kStepsSql = "select * from steps order by id";

std::optional<std::string> non_empty_string(const bj::object& row, std::string_view key) {
    const bj::value* v = json::find(row, key);
    if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
}

// A time column read by parse_ts; absent when not a non-empty text that reads.
std::optional<double> time_of(const bj::object& row, std::string_view key) {
    auto text = non_empty_string(row, key);
    if (!text) return std::nullopt;
    return parse_ts(*text);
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

std::string step_line(const bj::object& step) {
    auto name = non_empty_string(step, "step");
    auto engine = non_empty_string(step, "engine");
    std::string line = name ? *name : engine ? *engine : "?";
    if (engine) line += " (" + *engine + ")";
    if (auto seconds = json::get_number(step, "seconds")) {
        line += fmt::format(" {:.1f} s", *seconds);
    }
    if (auto cache = json::get_int(step, "cache_hit"); cache && *cache != 0) line += " [cache]";
    if (auto status = non_empty_string(step, "status")) line += " : " + *status;
    if (auto error = non_empty_string(step, "error")) line += " - " + *error;
    return line;
}

WendrilSource::WendrilSource(const config::Paths& paths)
    : root_(config::module_root_with(paths, "wendril", config::real_env)), paths_(paths) {}

std::string_view WendrilSource::name() const {
    return "wendril";
}

std::vector<fs::path> WendrilSource::watch_paths() const {
    return {root_, root_ / "wendril.db"};
}

std::size_t WendrilSource::pass(db::Db& db) {
    // 1. No store yet: nothing to do, nothing to say.
    const fs::path file = root_ / "wendril.db";
    if (!store_present(file)) return 0;

    // 2-3, 5. Both tables whole; the connection is closed at the end of the scope.
    std::vector<bj::object> runs, steps;
    {
        auto conn = open_ro(file);
        runs = query_maps(conn, kRunsSql);
        steps = query_maps(conn, kStepsSql);
    }

    // 4. Steps grouped by their integer run id, in query order.
    std::unordered_map<std::int64_t, std::vector<const bj::object*>> steps_of;
    for (const bj::object& step : steps) {
        if (auto run_id = json::get_int(step, "run_id")) steps_of[*run_id].push_back(&step);
    }

    // 6. The language, once for the pass.
    const std::string lang = paths_ ? i18n::lang(*paths_) : "en";

    // 7. One item per run with an integer id.
    std::vector<db::Item> items;
    items.reserve(runs.size());
    for (const bj::object& run : runs) {
        auto id = json::get_int(run, "id");
        if (!id) continue;
        const std::string status = json::get_string(run, "status").value_or("");

        db::Item item;
        item.id = fmt::format("wendril:{}", *id);
        item.source = "wendril";
        item.kind = "wendril_run";
        for (auto key : {"recipe", "project", "video"}) {
            auto part = non_empty_string(run, key);
            if (!part) continue;
            if (!item.title.empty()) item.title += ' ';
            item.title += *part;
        }
        if (item.title.empty()) item.title = fmt::format("run {}", *id);
        item.body = i18n::t(lang, "core.source.status_line", {{"status", status}});
        if (auto it = steps_of.find(*id); it != steps_of.end()) {
            for (const bj::object* step : it->second) {
                item.body += '\n';
                item.body += step_line(*step);
            }
        }
        item.project = non_empty_string(run, "project");
        const auto started = time_of(run, "started");
        const auto ended = time_of(run, "ended");
        item.at = started.value_or(0);
        item.extra = bj::object{
            {"seconds", started && ended ? bj::value(*ended - *started) : bj::value(nullptr)},
            {"status", status}};
        items.push_back(std::move(item));
    }

    // 8-9. Only what changed reaches the store.
    std::size_t count = store_changed(db, seen_, items);
    if (count > 0) events_.push_back(events::ItemsIndexed{"wendril", count});
    return count;
}

}  // namespace tolvane::sources::wendril
