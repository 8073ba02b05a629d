// The daemon's log: one line per event (UTC time, level, module, message, name=value fields)
// into "core.log", written by a background thread from a bounded queue that drops lines when
// full, rotating at 5 MiB to "core.log.1" and "core.log.2". Logging costs the caller no file I/O.
// Before `start` (and in the command-line subcommands) lines go nowhere, unless a capture sink
// is installed (tests), or `warnings_to_stderr` sends the warnings to standard error.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvane::log {

enum class Level { debug, info, warn, error };

// One named field of a log line; the value is formatted with fmt.
struct Field {
    template <class T>
    Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    std::string_view name;
    std::string value;
};

// Queues one line (INFO and above are kept). Never blocks on I/O, never throws.
void write(Level level, std::string_view module, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void debug(std::string_view module, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::debug, module, message, fields);
}
inline void info(std::string_view module, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::info, module, message, fields);
}
inline void warn(std::string_view module, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::warn, module, message, fields);
}
inline void error(std::string_view module, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::error, module, message, fields);
}

// Sizes of the writer; the defaults are the daemon's.
struct Limits {
    std::size_t max_file_bytes = 5u << 20;  // core.log rotates before passing this size
    std::size_t max_queued_lines = 128000;  // further lines are dropped while the queue is full
};

// Starts the writer thread on `logs_dir`/core.log (appending; it and its older copies made
// private to their owner, 0600, and so is each new log at a rotation; on a file system that
// refuses changes of mode, or says they are done and changes nothing, a file that still shows
// bits for group or others keeps its mode, with a warning in the log). A symbolic link at its
// name is replaced by a file of its own.
// Throws std::system_error when the file cannot be opened or is not a regular file (a FIFO
// there is refused at once). A running writer is stopped first.
void start(const std::filesystem::path& logs_dir, Limits limits = {});
// Writes what is queued, then stops the writer thread. Safe to call when not started.
void stop();

// Whether the lines at WARN and above that no writer takes (before `start`, after `stop`) go to
// standard error, without their time, instead of nowhere. The command line turns it on: its
// subcommands start no log, and a warning of what they do (a token that stays readable by
// others) must still reach the user. Standard output is never written.
void warnings_to_stderr(bool on);

// Lines dropped because the queue was full, since the last `start`.
std::size_t dropped();

// Tests: while paused, the writer takes nothing from the queue.
void pause_writer(bool paused);

// Tests: every formatted line (without the trailing newline) is also passed to `sink`,
// synchronously, whether or not the writer runs. Pass an empty function to remove it.
void set_capture(std::function<void(std::string_view line)> sink);

}  // namespace tolvane::log
