// The brisko source: turns the three JSON export files of the brisko task service
// ("brisko.json", "brisko_priorities.json", "brisko_projects.json", directly in app_dir) into
// "brisko_item" items, keeping the stored time of records whose content did not change, and
// writing only what changed since the last pass. Files are only read. Driven by the watcher.
#pragma once

#include "config/config.hpp"
#include "db/db.hpp"
#include "events/core_event.hpp"
#include "sources/source.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sources::brisko {

namespace fs = std::filesystem;

// The parsed JSON document of a file (nesting limited); absent when the file is missing,
// unreadable, not UTF-8, or not exactly one JSON document (trailing white space allowed).
std::optional<boost::json::value> read(const fs::path& path);

// The record's identifier under `key`: a JSON number as its JSON text, or a non-empty string
// unchanged; absent for anything else.
std::optional<std::string> id_of(const boost::json::object& record, std::string_view key);

class BriskoSource final : public PassSource {
  public:
    // dir = app_dir of the paths; empty `seen`. Reads nothing, creates nothing.
    explicit BriskoSource(const config::Paths& paths);

    // --- Source ---
    std::string_view name() const override;              // "brisko"
    std::vector<fs::path> watch_paths() const override;  // app_dir, without recursion

    // Reads the three files (a missing or invalid one contributes nothing, silently), keeps
    // the stored time of unchanged records, writes the changed items and queues
    // "items_indexed". Throws the store's error when the write fails (nothing recorded).
    std::size_t pass(db::Db& db) override;

  private:
    fs::path dir_;
    Seen seen_;
};

}  // namespace tolvane::sources::brisko
