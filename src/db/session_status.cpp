// Texts of the session states.
#include "db/session_status.hpp"

#include <array>

namespace tolvane::db {

namespace {
// Indexed by the enum's numeric value, so the order must match SessionStatus: Done (2) gives
// texts[2], "done".
constexpr std::array<std::string_view, 5> texts = {"waiting", "working", "done", "idle", "closed"};
}

std::string_view status_text(SessionStatus status) {
    return texts[static_cast<std::size_t>(status)];
}

// Scans the five texts in order; the matching index is cast back, so "idle" gives Idle (3).
std::optional<SessionStatus> status_from_text(std::string_view text) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return static_cast<SessionStatus>(i);
    }
    return std::nullopt;
}

}  // namespace tolvane::db
