// The derived state of a followed Claude Code session, with the texts that session rows,
// core events and the API carry. The code order is the display order of the session list.
#pragma once

#include <optional>
#include <string_view>

namespace tolvane::db {

enum class SessionStatus { Waiting = 0, Working = 1, Done = 2, Idle = 3, Closed = 4 };

// "waiting", "working", "done", "idle" or "closed".
std::string_view status_text(SessionStatus status);

// The status whose text is exactly `text` (case-sensitive); absent for any other text.
std::optional<SessionStatus> status_from_text(std::string_view text);

}  // namespace tolvane::db
