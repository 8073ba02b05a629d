// The dorvik source: reads the dorvik e-commerce application's store ("data/qmx.db" under its
// root, opened read-only for one pass, never created or written) and turns agent actions,
// alerts, jobs and the 200 newest sync runs into "dorvik_action", "dorvik_alert", "dorvik_job"
// and "dorvik_sync" items. An action that newly waits for a decision (status "proposed") also
// queues a "dorvik_decision" event, which the announcer turns into a notification.
// Built by the daemon body only when the root folder exists; driven by the watcher.
#pragma once

#include "config/config.hpp"
#include "db/db.hpp"
#include "events/core_event.hpp"
#include "sources/source.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sources::dorvik {

namespace fs = std::filesystem;

// The prefix of action item ids; the rest is the dorvik store's own action id.
inline constexpr std::string_view action_prefix = "dorvik:action:";

// Only the 200 newest sync runs are indexed.
inline constexpr std::size_t max_sync_runs = 200;

// `item_id` with every leading repetition of "dorvik:action:" removed.
std::string decision_id(std::string_view item_id);

// The rows of the five tables of one pass, as JSON objects keyed by column name.
struct Tables {
    std::vector<boost::json::object> projects;
    std::vector<boost::json::object> actions;
    std::vector<boost::json::object> alerts;
    std::vector<boost::json::object> jobs;
    std::vector<boost::json::object> sync_runs;
};

// The items of one pass, in order: actions, alerts, jobs (each in table order), then the sync
// runs sorted newest first (stable; a missing time counts as 0) and cut to 200. Rows whose
// "id" is not a non-empty text give no item. `lang` translates "core.source.alert".
std::vector<db::Item> build_items(const Tables& tables, std::string_view lang);

// The decision event of an action item: id without its prefix, project ("" when absent), the
// extra's "tool_name" ("" when not a text), the body as preview.
events::DorvikDecision decision_of(const db::Item& action);

class DorvikSource final : public PassSource {
  public:
    // The source over `root` = config::module_root_with(paths, "dorvik", env) (DORVIK_ROOT,
    // else "root" of the "dorvik" object of config.json, else "dorvik-hub" under the projects
    // root); null when `root` is not an existing folder (the daemon then runs without it).
    static std::unique_ptr<DorvikSource> create(const config::Paths& paths,
                                                const config::EnvLookup& env = config::real_env);

    // The source over an explicit root, which need not exist; `paths` gives the language.
    DorvikSource(fs::path root, std::optional<config::Paths> paths);

    // --- Source ---
    std::string_view name() const override;  // "dorvik"
    // root/data/qmx.db and root/data/qmx.db-wal.
    std::vector<fs::path> watch_paths() const override;

    // Reads the five tables and writes the changed items, queueing "items_indexed" (when any
    // was written) then one "dorvik_decision" per newly proposed action. 0, silently, when the
    // store file does not exist. Throws when the store cannot be opened, when a table read
    // meets a busy or locked store, or when the write fails; then nothing is queued and the
    // same items are tried again at the next pass. A table that cannot be read for another
    // reason reads as empty, with a one-time WARN.
    std::size_t pass(db::Db& db) override;

    const fs::path& root() const { return root_; }
    fs::path store_path() const;
    // The degraded-indexing warning has been logged.
    bool warned() const { return warned_; }

  private:
    void warn_once(const std::string& message);

    fs::path root_;
    std::optional<config::Paths> paths_;
    Seen seen_;
    bool warned_ = false;
};

}  // namespace tolvane::sources::dorvik
