// The process table, read from /proc: whether a process exists, its name, every process with
// its user and name, and SIGKILL. Used by the session-state rules (pid alive), `stop` (name,
// kill) and the WhatsApp bridge supervisor (every process).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvane::platform {

// True when a process with this id exists (also one of another user). False for ids <= 0.
bool process_exists(int pid);

// The process's name (its executable's name, as the kernel keeps it, completed from the
// executable's path when the kernel's copy is cut short); none when there is no such process
// or it cannot be read. Raw bytes; callers repair and lower-case them.
std::optional<std::string> process_name(int pid);

// One process of the table: its id, the real user id it runs as, and its name (as
// `process_name` gives it).
struct ProcessEntry {
    int pid = 0;
    unsigned uid = 0;
    std::string name;
};

// Every process whose user and name can be read, in no particular order.
std::vector<ProcessEntry> processes();

// Sends SIGKILL; true when the signal was sent. False for ids <= 0.
bool kill_process(int pid);

}  // namespace tolvane::platform
