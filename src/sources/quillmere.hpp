// The quillmere source: one "quillmere_video" item per video of the quillmere video-analysis
// tool's store ("quillmere.sqlite" in its data folder), with the author as title, the current
// analysis's summary, hook and takeaways as body, and the video's themes. The tool's store is
// opened read-only for one pass and never written. Driven by the watcher.
#pragma once

#include "config/config.hpp"
#include "db/db.hpp"
#include "events/core_event.hpp"
#include "sources/source.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sources::quillmere {

namespace fs = std::filesystem;

// The item title of a video row: a handle or name holding a non-digit, else the rest of a
// title "video by ...", else a digits-only handle or name, else "—".
std::string author(const boost::json::object& video);

// The text of one analysis field: null, and a number beyond a double, give ""; a string, itself
// trimmed; an object, its first string of "text", "title", "description" trimmed, else its compact
// JSON; anything else its compact JSON.
std::string text_of(const boost::json::value& value);

class QuillmereSource final : public PassSource {
  public:
    // data = config::quillmere_data(paths); empty `seen`. Reads nothing, creates nothing.
    explicit QuillmereSource(const config::Paths& paths);

    // --- Source ---
    std::string_view name() const override;  // "quillmere"
    // The data folder (no recursion) and the store file in it, so that a store that is a link
    // is watched where it leads.
    std::vector<fs::path> watch_paths() const override;

    // Reads the tool's store and writes the changed items; 0 without a log line when the
    // store file does not exist. Throws when it cannot be opened, the videos or analyses
    // query fails, or the write fails (nothing recorded).
    std::size_t pass(db::Db& db) override;

  private:
    fs::path data_;
    Seen seen_;
};

}  // namespace tolvane::sources::quillmere
