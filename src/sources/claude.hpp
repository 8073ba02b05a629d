// The Claude Code source: indexes the prompts and answers of the transcripts under
// ~/.claude/projects (claude_transcripts.cpp) and keeps one session row per followed session
// (claude_sessions.cpp; records are read by claude_record.cpp). This file also holds the small
// helpers that the daemon body, the hook handler and the job runner call: the admin folder lookup,
// the tests that tell the desktop application's own sessions apart, the live session registry and
// the project name.
#pragma once

#include "config/config.hpp"
#include "db/db.hpp"
#include "events/core_event.hpp"
#include "sources/source.hpp"
#include "states/states.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sources::claude {

namespace fs = std::filesystem;

// The summary of one session's transcript, filled while reading the transcript and turned
// into the session row. The empty Meta has empty texts, 0, 0 and false.
struct Meta {
    std::string title;          // from the title records; empty when none was seen
    std::string first_prompt;   // first counted prompt, trimmed; empty when none was seen
    std::string cwd;            // first non-empty working folder of a transcript line
    double cost = 0;            // as the last cost record gives it
    std::int64_t prompts = 0;   // number of counted prompts
    bool title_custom = false;  // the title came from a "custom-title" record

    bool operator==(const Meta&) const = default;
};

// The last component of a working folder: trailing "/" and "\" removed, then what follows the
// last "/" or "\" (the whole text when there is none); "?" when that is empty.
std::string project_name(std::string_view cwd);

// The text of a message content: a JSON string gives itself; an array gives the "text"
// members of its {"type":"text"} objects joined with "\n"; anything else the empty text.
std::string text_of(const boost::json::value& content);

// Claude Code's folder name for a working directory: every character that is not a Unicode
// letter or digit becomes "-".
std::string mangle(std::string_view text);

// One "claude_prompt" or "claude_answer" item for the line at byte `offset` of the session's
// transcript: id "claude:<session>:<offset>", title the first line of the trimmed text cut to
// 80 characters, body the trimmed text, project `project_name(cwd)`, extra {cwd, session_id}.
db::Item parse_line(std::string_view session_id, std::uint64_t offset, std::string_view cwd,
                    double at, std::string_view kind, std::string_view text);

// An RFC 3339 date and time as UNIX seconds (whole milliseconds, rounded towards the past,
// divided by 1000); absent for anything else.
std::optional<double> rfc3339_seconds(std::string_view text);

// The Meta kept in the session's stored row (first_prompt empty); the empty Meta when there
// is no row or the lookup fails.
Meta meta_from_db(db::Db& db, const std::string& session_id);

// How a transcript is read and written. A transcript is read in chunks of `chunk_bytes`, so
// memory holds one chunk plus the longest line, and written in batches of at most
// `batch_items` items or `batch_bytes` of item text, each batch in one transaction with the
// read position at its end. A line longer than `max_line_bytes` is skipped with a warning.
struct ReadLimits {
    std::size_t chunk_bytes = std::size_t{1} << 20;
    std::size_t batch_items = 2000;
    std::size_t batch_bytes = std::size_t{8} << 20;
    std::size_t max_line_bytes = std::size_t{32} << 20;
};

// What the transcript step gives the session step.
struct TranscriptPass {
    std::size_t count = 0;                // items written
    std::map<std::string, double> times;  // session id -> transcript modification time
};

class ClaudeSource final : public Source {
  public:
    // The four folders from claude_dir and app_dir, the admin folder of `default_admin_dir`
    // (the one lookup it makes). Creates nothing. Built once by the daemon body.
    explicit ClaudeSource(const config::Paths& paths);
    // The same with the given admin folder; reads nothing (the hook handler builds one per
    // hook event).
    ClaudeSource(const config::Paths& paths, std::optional<fs::path> admin_dir);
    static ClaudeSource with_admin_dir(const config::Paths& paths,
                                       std::optional<fs::path> admin_dir);

    // TOLVANE_ADMIN_DIR exactly as set when it is valid UTF-8 and not blank; else "admin_dir"
    // of "core.json". Read afresh at every call; never fails.
    static std::optional<fs::path> default_admin_dir(const config::Paths& paths);

    // --- Source ---
    std::string_view name() const override;
    // projects_dir, sessions_dir, state_dir (watched recursively).
    std::vector<fs::path> watch_paths() const override;
    // One pass: transcripts, then sessions. Never throws: failures are logged and skip only
    // the transcript or session concerned.
    std::size_t reindex(db::Db& db, std::span<const fs::path> changed) override;
    std::vector<events::CoreEvent> take_events() override;

    // --- Helpers for the hook handler and the job runner (no state; any thread) ---
    // Live registry entries keyed by session id: files "*.json" directly in sessions_dir
    // with a session id, a pid that is alive, kind absent/"interactive"/"bg", and a working
    // folder outside the internal folder. Unreadable files and folder: passed over.
    std::map<std::string, states::RegistryEntry> live_registry() const;
    // The session's entry in a fresh `live_registry`; absent when not live.
    std::optional<states::RegistryEntry> registry_entry(std::string_view session_id) const;
    // The working folder is the admin folder (trailing separators, "\" and case ignored).
    bool is_admin_cwd(std::string_view cwd) const;
    // The lower-cased working folder contains the lower-cased internal folder.
    bool is_internal_cwd(std::string_view cwd) const;

    // --- The parts of one pass, public for tests and benchmarks ---
    // The transcript step: indexes what is new in the transcripts of the last three days.
    TranscriptPass index_transcripts(db::Db& db);
    // The session step: writes the row of every live or recently written session, then
    // closes every stored row that holds a pid while its session is no longer live.
    void update_sessions(db::Db& db, const std::map<std::string, double>& times);

    void set_read_limits(const ReadLimits& limits) { limits_ = limits; }
    const fs::path& projects_dir() const { return projects_dir_; }
    const fs::path& sessions_dir() const { return sessions_dir_; }
    const fs::path& state_dir() const { return state_dir_; }
    const fs::path& internal_dir() const { return internal_dir_; }
    const std::optional<fs::path>& admin_dir() const { return admin_dir_; }
    // The cached transcript summaries (tests).
    const std::map<std::string, Meta>& meta() const { return meta_; }

  private:
    struct Transcript;
    void index_transcript(db::Db& db, const Transcript& t, TranscriptPass& pass);
    void seed_states(db::Db& db);
    // Rewrites as "closed" (no pid, no note, updated now, the rest kept) each stored row that
    // holds a pid while its session is neither in `registry` nor live now.
    void close_ended_sessions(db::Db& db,
                              const std::map<std::string, states::RegistryEntry>& registry);
    // Writes the row; on success queues "session_state" when the state is new for this
    // source. A failure is logged and leaves `states_` as it was.
    void write_session(db::Db& db, const db::SessionRow& row);

    fs::path projects_dir_;
    fs::path sessions_dir_;
    fs::path state_dir_;
    fs::path internal_dir_;
    std::optional<fs::path> admin_dir_;
    std::map<std::string, Meta> meta_;
    std::map<std::string, std::string> states_;
    std::vector<events::CoreEvent> events_;
    bool loaded_ = false;
    ReadLimits limits_;
};

}  // namespace tolvane::sources::claude
