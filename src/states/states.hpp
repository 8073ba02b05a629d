// Session-state rules shared by the hook handler and the Claude Code source: the registry entry
// and hook event records with their strict JSON readers, the compact hook payload, and the pure
// rules that turn an entry and a hook event into a state and a note. Also `pid_alive`.
#pragma once

#include "db/session_status.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::states {

using db::SessionStatus;

// One entry of the Claude Code session registry (one JSON file per live session).
// Fields map to the JSON keys "pid", "sessionId", "cwd", "kind", "status", "name",
// "statusUpdatedAt"; a missing key gives the default below.
struct RegistryEntry {
    std::uint32_t pid = 0;
    std::string session_id;
    std::string cwd;
    std::optional<std::string> kind;
    std::optional<std::string> status;
    std::optional<std::string> name;
    double status_updated_at = 0;  // UNIX milliseconds of the last status change

    bool operator==(const RegistryEntry&) const = default;
};

// One Claude Code hook event as the daemon keeps it. JSON keys are the field names.
struct HookEvent {
    std::string session_id;
    std::string cwd;
    std::string event;  // "Notification", "Stop", ...
    double at = 0;      // UNIX milliseconds
    std::optional<std::string> prompt;
    std::optional<std::string> message;
    std::optional<std::string> type;
    bool idle = false;

    bool operator==(const HookEvent&) const = default;
};

// Strict readers: one JSON object (white space around it allowed), unknown keys skipped
// whatever their values, missing keys defaulted; absent on invalid JSON or UTF-8, a key of the
// object given twice, trailing text or a value of the wrong type (see the field comments for
// what each key accepts; a number beyond the range of a double is of the wrong type).
std::optional<RegistryEntry> parse_registry_entry(std::string_view text);
std::optional<HookEvent> parse_hook_event(std::string_view text);

// The compact payload stored in "hook" event rows: the eight keys in declaration order, every
// key written (null for an absent optional), "at" in plain decimal form (an integral value as
// an integer, never with an exponent). Reads back through parse_hook_event to an equal event.
std::string write_hook_event(const HookEvent& event);

// Reads a whole file and parses it with the record's strict reader. Absent, silently, when the
// file cannot be read or does not parse. Defined for RegistryEntry and HookEvent.
template <class Record>
std::optional<Record> read_json(const std::filesystem::path& path);
template <>
std::optional<RegistryEntry> read_json<RegistryEntry>(const std::filesystem::path& path);
template <>
std::optional<HookEvent> read_json<HookEvent>(const std::filesystem::path& path);

// The session waits for the user: a non-idle "Notification" hook no more than 2 s older than
// the entry's last status change, or an entry status of "needs_input", "permission",
// "waiting" or "blocked".
bool is_waiting(const RegistryEntry& entry, const std::optional<HookEvent>& hook);

// Closed without an entry; else Waiting, Working ("busy"), Done ("Stop" hook), Idle.
SessionStatus derive(const std::optional<RegistryEntry>& entry,
                     const std::optional<HookEvent>& hook);

// The hook's message while the session waits because of it or its entry; else empty.
std::string waiting_note(const std::optional<RegistryEntry>& entry,
                         const std::optional<HookEvent>& hook);

// Whether a process with this id exists now. False for 0 and for ids outside the positive
// process-id range, without asking the process table.
bool pid_alive(std::uint32_t pid);

}  // namespace tolvane::states
