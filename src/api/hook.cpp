// POST "/events": Claude Code hook input turned into a stored hook event, a
// rewritten session row and, when the session is new or changed state, a
// "session_state" core event. Runs on the blocking pool (store, registry
// folder, process table); called by the server's handler.
#include "api/hook.hpp"

#include "api/api.hpp"
#include "api/errors.hpp"
#include "sources/claude.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <boost/json/object.hpp>

namespace tolvane::api {

namespace {

ApiError bad_event() {
    return ApiError{400, "core.api.bad_event"};
}

}  // namespace

Result<unsigned> handle_event(const AppState& state, std::string_view body) {
    // Read and validate the input.
    auto hook = parse_hook(body, util::unix_now() * 1000.0);
    if (!hook) return bad_event();

    // The desktop application's own sessions are ignored (only the hook's own
    // folder counts).
    auto claude = sources::claude::ClaudeSource::with_admin_dir(state.paths, state.admin_dir);
    if (!hook->cwd.empty() && (claude.is_admin_cwd(hook->cwd) || claude.is_internal_cwd(hook->cwd)))
        return 204u;

    // The event as it was received, in its stored form.
    std::string payload;
    try {
        payload = states::write_hook_event(*hook);
    } catch (const std::exception& e) {
        return internal(e);
    }

    // Derive the state from the live registry and this event.
    auto entry = claude.registry_entry(hook->session_id);
    auto status = std::string(db::status_text(states::derive(entry, *hook)));
    auto stored = state.db->session(hook->session_id);

    // Rewrite the row: keep what is known, fill what is empty.
    db::SessionRow row;
    if (stored)
        row = *stored;
    else
        row.id = hook->session_id;
    if (row.cwd.empty()) {
        row.cwd = entry && !entry->cwd.empty() ? entry->cwd : hook->cwd;
    }
    if (row.title.empty()) {
        if (entry && entry->name && !entry->name->empty())
            row.title = *entry->name;
        else
            row.title = std::string(text::prefix(hook->session_id, 8));
    }
    row.state = status;
    row.pid = entry ? std::optional<std::int64_t>(entry->pid) : std::nullopt;
    row.updated = util::unix_now();
    row.note = states::waiting_note(entry, *hook);

    // The event row and the session row in one commit. A session row that cannot be written
    // still leaves the event stored, for the next pass of the Claude Code source to apply;
    // the answer is then 500 all the same, and nothing is published.
    try {
        state.db->record_hook(payload, row);
    } catch (const std::exception& e) {
        return internal(e);
    }

    // Tell the announcer and the open streams when the session is new or changed
    // state.
    if (!stored || stored->state != status) {
        publish(state, events::SessionState{row.id, row.state, row.title,
                                            sources::claude::project_name(row.cwd)});
    }
    return 204u;
}

}  // namespace tolvane::api
