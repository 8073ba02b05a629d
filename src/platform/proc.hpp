// The process table, read from /proc: whether a process exists, its name, the names of all
// processes, and SIGKILL. Used by the session-state rules (pid alive), `stop` (name, kill)
// and the WhatsApp bridge supervisor (all names).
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

// The names of every process that can be read, in no particular order.
std::vector<std::string> process_names();

// Sends SIGKILL; true when the signal was sent. False for ids <= 0.
bool kill_process(int pid);

}  // namespace tolvane::platform
