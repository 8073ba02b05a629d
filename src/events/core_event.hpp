// The core event: the one message type that sources, the hook handler, the job runner and the
// announcer publish on the daemon's broadcast channel, with its JSON form (keys in byte order)
// that the event stream sends to clients.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::events {

// A pass of `source` wrote `count` items.
struct ItemsIndexed {
    std::string source;
    std::uint64_t count = 0;
    bool operator==(const ItemsIndexed&) const = default;
};

// A Claude Code session is new or changed state (`state` is a SessionStatus text).
struct SessionState {
    std::string id;
    std::string state;
    std::string title;
    std::string project;
    bool operator==(const SessionState&) const = default;
};

// A job ended; `session` is set for a session summary.
struct JobFinished {
    std::string job;
    bool ok = false;
    std::optional<std::string> session;
    bool operator==(const JobFinished&) const = default;
};

// The announcer announced `text`.
struct Announcement {
    std::string text;
    bool operator==(const Announcement&) const = default;
};

// An e-commerce action waits for a decision.
struct DorvikDecision {
    std::string id;
    std::string project;
    std::string tool;
    std::string preview;
    bool operator==(const DorvikDecision&) const = default;
};

using CoreEvent =
    std::variant<ItemsIndexed, SessionState, JobFinished, Announcement, DorvikDecision>;

// The variant's tag: "items_indexed", "session_state", "job_finished", "announcement" or
// "dorvik_decision".
std::string_view type_name(const CoreEvent& event);

// The JSON object: "type" plus one key per field, keys inserted in byte order; "session" of a
// job_finished left out when absent; nothing is ever null. Never fails.
boost::json::value to_json(const CoreEvent& event);

}  // namespace tolvane::events
