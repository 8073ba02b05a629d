// Hook ingestion: the body of POST "/events" (Claude Code hook input) read into a HookEvent,
// then the event row, the session row and the "session_state" publication. `parse_hook` is
// pure (fuzzed and tested in-process); `handle_event` runs on the blocking pool.
#pragma once

#include "api/params.hpp"
#include "states/states.hpp"

#include <string_view>

namespace tolvane::api {

struct AppState;

// Longest prompt kept, in Unicode scalar values.
inline constexpr std::size_t max_prompt_chars = 500;

// Reads the hook input: a JSON object (nesting limited) with a string "hook_event_name" and a
// non-empty string "session_id"; "cwd", "message", "notification_type" and "prompt" are taken
// when strings (any other type counts as absent), the prompt cut to 500 characters, `idle`
// worked out ("idle_prompt", or a message holding "waiting for your input" in any case).
// `at_ms` becomes the event's time. Absent for anything else.
std::optional<states::HookEvent> parse_hook(std::string_view body, double at_ms);

// The whole handling of one hook body (blocking: store and registry): 204 when stored or when
// the session is the desktop application's own (nothing stored then); ApiError 400
// "core.api.bad_event" for a refused body; 500 "core.api.internal" (and a WARN line) when the
// store fails. Publishes "session_state" for a new session or a changed state.
Result<unsigned> handle_event(const AppState& state, std::string_view body);

}  // namespace tolvane::api
