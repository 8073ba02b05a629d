// Launch-agent autostart: the `install` and `uninstall` subcommands. `install` copies the
// running program to app_dir/bin and registers a per-user launch agent that runs it with `run`
// at logon (and again after an unsuccessful exit); `uninstall` unloads the agent and deletes
// its property list. launchd is reached only through the `launchctl` command found on PATH,
// and the user id through `id -u`; both run without a shell. Called by the command line.
#pragma once

#include "config/config.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvane::install {

namespace fs = std::filesystem;

// The agent's name for launchd and of its property-list file.
inline constexpr std::string_view label = "com.tolv.tolvane-core";

// app_dir/bin/tolvane-core.
fs::path installed_exe(const config::Paths& paths);
// home/Library/LaunchAgents/<label>.plist.
fs::path launchd_plist_path(const config::Paths& paths);

// Writes the program at `from` to `dest` through a new temporary file in the same folder renamed
// over it, so that a running copy of the program is never written in place, nor a file that a
// link at the temporary name leads to. Keeps the source's permission bits; on a file system
// that refuses changes of mode, those its creation gave it, which will do as long as its owner
// can run it. The system's error on failure, `dest` then left as it was.
std::error_code copy_program(const fs::path& from, const fs::path& dest);

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;"; nothing else.
std::string xml_escape(std::string_view text);

// The property list of the agent: runs `program` with "run", keeps it alive after an
// unsuccessful exit, sends its output to `log`, and sets PATH when `path_value` is not blank.
std::string launchd_plist(const fs::path& program, const fs::path& log,
                          const std::optional<std::string>& path_value);

// A finished child: exit description and captured output.
struct CmdOutput {
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// A translated message, or a value.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::string message;  // set when value is absent
};

// Runs `program` (looked up on PATH) with `args`, waits for it with no time limit and captures
// its output. A non-zero status is not a failure here; a program that cannot be started gives
// the translated "core.install.run_failed".
Outcome<CmdOutput> run_cmd(const config::Paths& paths, const std::string& program,
                           const std::vector<std::string>& args);

// "core.install.step_failed" for `step` with the child's status and trimmed output.
std::string explain(const config::Paths& paths, std::string_view step, const CmdOutput& output);

// The user id from `id -u`, or a translated message.
Outcome<std::string> unix_uid(const config::Paths& paths);

// Writes the property list for `program` and (re)loads the agent. `program` and the paths
// are written as given: launchd runs the agent from another folder, so they must be absolute.
// A translated message on failure.
std::optional<std::string> register_agent(const config::Paths& paths, const fs::path& program);
// Unloads the agent and deletes its property list (a missing one is fine).
std::optional<std::string> unregister_agent(const config::Paths& paths);
// Unloads the agent if it can; never fails.
void unload(const config::Paths& paths);

// The subcommands: print their messages and return the exit status (0 or 1).
int install_command();
int uninstall_command();

}  // namespace tolvane::install
