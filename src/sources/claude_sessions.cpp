// The session step of the Claude Code source and the order of one pass: indexes the
// transcripts, then writes one session row for every live session of the registry and every
// session whose transcript changed in the last three days, with its state derived from the
// registry entry and the newest hook event (stored, or a newer file in app_dir/state), closes
// the stored rows of sessions that were live and are no longer, and queues "session_state"
// events for the states it sees change and one "items_indexed" event.
#include "sources/claude.hpp"

#include "log/log.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <system_error>

namespace tolvane::sources::claude {

namespace {

constexpr std::string_view log_module = "tolvane_core::sources::claude";

// The hook-event files of the state folder, by session id (a later file replaces an earlier).
std::map<std::string, states::HookEvent> read_hook_files(const fs::path& dir) {
    std::map<std::string, states::HookEvent> hooks;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto hook = states::read_json<states::HookEvent>(it->path());
        if (!hook || hook->session_id.empty()) continue;
        std::string id = hook->session_id;
        hooks.insert_or_assign(std::move(id), std::move(*hook));
    }
    return hooks;
}

}  // namespace

std::size_t ClaudeSource::reindex(db::Db& db, std::span<const fs::path> /*changed*/) {
    std::size_t count = 0;
    try {
        if (!loaded_) seed_states(db);
        TranscriptPass pass = index_transcripts(db);
        count = pass.count;
        update_sessions(db, pass.times);
    } catch (const std::exception& e) {
        // Every expected failure is handled below; this is the last guard of the pass.
        log::warn(log_module, fmt::format("claude pass: {}", error_chain(e)));
    }
    if (count > 0) events_.push_back(events::ItemsIndexed{"claude", count});
    return count;
}

void ClaudeSource::seed_states(db::Db& db) {
    try {
        for (auto& row : db.sessions())
            states_.try_emplace(row.id, row.state);
    } catch (...) {
        // Without the stored states every session counts as new.
    }
    loaded_ = true;
}

void ClaudeSource::update_sessions(db::Db& db, const std::map<std::string, double>& times) {
    const auto registry = live_registry();
    const auto hook_files = read_hook_files(state_dir_);

    // Live sessions first, then those with a recent transcript.
    std::vector<std::string> ids;
    ids.reserve(registry.size() + times.size());
    for (const auto& [id, entry] : registry)
        ids.push_back(id);
    for (const auto& [id, time] : times)
        if (!registry.contains(id)) ids.push_back(id);

    for (const auto& id : ids) {
        std::optional<states::RegistryEntry> entry;
        if (auto it = registry.find(id); it != registry.end()) entry = it->second;

        // The newest hook event: the file when strictly later than the stored one.
        std::optional<states::HookEvent> hook;
        try {
            hook = db.last_hook_event(id);
        } catch (...) {
            hook.reset();
        }
        if (auto it = hook_files.find(id);
            it != hook_files.end() && (!hook || hook->at < it->second.at))
            hook = it->second;

        auto cached = meta_.find(id);
        if (cached == meta_.end()) cached = meta_.emplace(id, meta_from_db(db, id)).first;
        const Meta& meta = cached->second;

        std::string cwd;
        if (entry && !entry->cwd.empty())
            cwd = entry->cwd;
        else if (!meta.cwd.empty())
            cwd = meta.cwd;
        else if (hook)
            cwd = hook->cwd;

        // The desktop application's own sessions, and dead sessions without a prompt.
        if (is_admin_cwd(cwd) || is_internal_cwd(cwd)) continue;
        auto time = times.find(id);
        if (!entry && time != times.end() && meta.prompts == 0) continue;

        db::SessionRow row;
        row.id = id;
        row.state = std::string(db::status_text(states::derive(entry, hook)));
        if (!meta.title.empty())
            row.title = meta.title;
        else if (entry && entry->name && !entry->name->empty())
            row.title = *entry->name;
        else if (!meta.first_prompt.empty())
            row.title = std::string(text::prefix(meta.first_prompt, 60));
        else
            row.title = std::string(text::prefix(id, 8));
        row.updated = 0;
        if (time != times.end()) row.updated = std::max(row.updated, time->second);
        if (entry) row.updated = std::max(row.updated, entry->status_updated_at / 1000);
        if (hook) row.updated = std::max(row.updated, hook->at / 1000);
        if (entry) row.pid = entry->pid;
        row.note = states::waiting_note(entry, hook);
        row.cost = meta.cost;
        row.prompts = meta.prompts;
        row.title_custom = meta.title_custom;
        row.cwd = cwd;

        write_session(db, row);
    }

    close_ended_sessions(db, registry);
}

void ClaudeSource::close_ended_sessions(
    db::Db& db, const std::map<std::string, states::RegistryEntry>& registry) {
    // A row keeps the pid it was written with until a pass rewrites it, and the loop above
    // visits only live sessions and recent transcripts: a session that ended without a
    // recent prompt would otherwise stay live for ever.
    std::vector<db::SessionRow> rows;
    try {
        rows = db.sessions_with_pid();
    } catch (const std::exception& e) {
        log::warn(log_module, fmt::format("sessions: {}", error_chain(e)));
        return;
    }
    std::erase_if(rows, [&](const db::SessionRow& row) { return registry.contains(row.id); });
    if (rows.empty()) return;

    // Read the registry again: a session that started since it was read above may already
    // have its row, written live by the hook handler.
    const auto live = live_registry();
    for (auto& row : rows) {
        if (live.contains(row.id)) continue;
        row.state = std::string(db::status_text(db::SessionStatus::Closed));
        row.pid.reset();
        row.note.clear();
        row.updated = util::unix_now();
        write_session(db, row);
    }
}

void ClaudeSource::write_session(db::Db& db, const db::SessionRow& row) {
    try {
        db.upsert_session(row);
    } catch (const std::exception& e) {
        log::warn(log_module, fmt::format("session {}: {}", row.id, error_chain(e)));
        return;
    }

    // Announce a state this source has not written or seen stored before.
    auto [known, inserted] = states_.try_emplace(row.id, row.state);
    if (!inserted && known->second == row.state) return;
    known->second = row.state;
    events_.push_back(events::SessionState{row.id, row.state, row.title, project_name(row.cwd)});
}

}  // namespace tolvane::sources::claude
