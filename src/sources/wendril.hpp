// The wendril source: one "wendril_run" item per run of the wendril run store ("wendril.db"
// in the pinwell root), its body a status line and one line per step. The store is opened
// read-only for one pass and never written. Driven by the watcher.
#pragma once

#include "config/config.hpp"
#include "db/db.hpp"
#include "events/core_event.hpp"
#include "sources/source.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sources::wendril {

namespace fs = std::filesystem;

// One step's line: name (step, else engine, else "?"), " (engine)", " 12.0 s", " [cache]",
// " : status", " - error", each piece only when its value is there.
std::string step_line(const boost::json::object& step);

class WendrilSource final : public PassSource {
  public:
    // root = config::module_root_with(paths, "wendril", real_env); keeps a copy of the paths
    // for the message language; empty `seen`. Reads nothing, creates nothing.
    explicit WendrilSource(const config::Paths& paths);

    // --- Source ---
    std::string_view name() const override;  // "wendril"
    // The pinwell root (no recursion) and "wendril.db" in it, so that a store that is a link
    // is watched where it leads.
    std::vector<fs::path> watch_paths() const override;

    // Reads runs and steps and writes the changed items; 0 without a log line when
    // "wendril.db" does not exist. Throws when it cannot be opened, a query fails, or the
    // write fails (nothing recorded).
    std::size_t pass(db::Db& db) override;

  private:
    fs::path root_;
    std::optional<config::Paths> paths_;
    Seen seen_;
};

}  // namespace tolvane::sources::wendril
