// The daemon's logger. Callers format a line and append it to a bounded in-memory queue under a
// short lock; one writer thread takes the queue in batches and appends them to "core.log",
// rotating it to "core.log.1" and "core.log.2" before it would pass the size limit.
//
// DESIGN: the queue is a deque of formatted lines, so memory grows only with the lines that
// are actually waiting; when `max_queued_lines` are waiting, new lines are dropped and counted
// (the oldest lines are kept, they explain what led to the flood). The caller never touches the
// file. `stop` lets the writer drain the queue before joining it. The state is never destroyed,
// so a line logged during static destruction is harmless.
#include "log/log.hpp"

#include "util/file.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::log {

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;
    std::thread writer;
    bool running = false;
    bool stopping = false;
    bool paused = false;
    bool warnings_to_stderr = false;
    std::size_t dropped = 0;
    Limits limits;

    std::mutex capture_mutex;
    std::function<void(std::string_view)> capture;
};

State& state() {
    static State* s = new State;  // never destroyed: see DESIGN
    return *s;
}

constexpr std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return " INFO";
        case Level::warn:
            return " WARN";
        case Level::error:
            return "ERROR";
    }
    return "?";
}

// Keeps one event on one line: line breaks and other control characters are escaped.
void append_clean(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
}

// "2026-01-31T12:34:56.123456Z  INFO module: message name=value ..."
std::string format_line(Level level, std::string_view module, std::string_view message,
                        std::initializer_list<Field> fields) {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ",
                                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                   tm.tm_min, tm.tm_sec, micros, level_name(level));
    append_clean(line, module);
    line += ": ";
    append_clean(line, message);
    for (const auto& f : fields) {
        line += ' ';
        append_clean(line, f.name);
        line += '=';
        append_clean(line, f.value);
    }
    return line;
}

constexpr std::string_view kModule = "tolvane_core::log";

// The log is a regular file of its own, private to its owner: a symbolic link at its name,
// which could make it append to a file elsewhere, is removed and a new file takes its place; a
// FIFO or anything else that is not a regular file there is refused at once (waiting for a
// reader would hold the start for good). A log an earlier version left readable is made
// private; on a file system that refuses changes of mode it is used as it is, and `mode_error`
// says why, for a warning.
util::OpenFile open_log(const std::filesystem::path& file, std::error_code& mode_error) {
    constexpr int flags = O_WRONLY | O_CREAT | O_APPEND;
    auto log = util::open_regular(file, flags, 0600);
    if (log.error == std::errc::too_many_symbolic_link_levels && ::unlink(file.c_str()) == 0)
        log = util::open_regular(file, flags, 0600);
    mode_error = log.fd >= 0 ? util::make_private(log.fd) : std::error_code{};
    return log;
}

// The lines hold what the user's sessions said: a log that stays readable by others is worth a
// word in the log itself. Only once the writer runs.
void warn_kept_mode(const std::filesystem::path& file, const std::error_code& error) {
    write(Level::warn, kModule, util::not_private_text("log", file, error));
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full or failing disk loses these lines; nothing else to do
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A line that no writer takes, on standard error: without its time, which the terminal does
// not need ("WARN module: message fields").
void write_to_stderr(std::string_view line) {
    auto text = line.substr(std::min(line.find(' '), line.size()));
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    std::string out(text);
    out += '\n';
    write_all(STDERR_FILENO, out);
}

// The writer thread: owns the file descriptor and the rotation.
void run_writer(std::filesystem::path file, int fd, std::size_t max_bytes) {
    State& s = state();
    struct stat st {};
    std::size_t size = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::deque<std::string> batch;
    std::string buffer;

    auto flush = [&] {
        if (fd >= 0 && !buffer.empty()) write_all(fd, buffer);
        buffer.clear();
    };
    auto rotate = [&] {
        flush();
        if (fd >= 0) ::close(fd);
        // core.log.1 -> core.log.2 (the old .2 is deleted by the rename), core.log -> core.log.1.
        std::filesystem::path one = file, two = file;
        one += ".1";
        two += ".2";
        ::rename(one.c_str(), two.c_str());
        ::rename(file.c_str(), one.c_str());
        std::error_code mode_error;
        fd = open_log(file, mode_error).fd;
        if (mode_error) warn_kept_mode(file, mode_error);
        size = 0;
    };

    while (true) {
        {
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, [&] { return s.stopping || (!s.paused && !s.queue.empty()); });
            if (s.queue.empty() && s.stopping) break;
            batch.swap(s.queue);
        }
        for (auto& line : batch) {
            std::size_t len = line.size() + 1;
            if (size > 0 && size + len > max_bytes) rotate();
            buffer += line;
            buffer += '\n';
            size += len;
            if (buffer.size() >= (64u << 10)) flush();
        }
        batch.clear();
        flush();
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace

void write(Level level, std::string_view module, std::string_view message,
           std::initializer_list<Field> fields) {
    if (level == Level::debug) return;  // INFO and above, a fixed level
    State& s = state();
    std::string line;
    try {
        line = format_line(level, module, message, fields);
    } catch (...) {
        return;  // out of memory or a formatting failure: the line is lost, the caller goes on
    }
    {
        std::lock_guard lock(s.capture_mutex);
        if (s.capture) s.capture(line);
    }
    bool to_stderr = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.running && !s.stopping) {
            if (s.queue.size() >= s.limits.max_queued_lines) {
                ++s.dropped;
                return;
            }
            s.queue.push_back(std::move(line));
            s.wake.notify_one();
            return;
        }
        to_stderr = s.warnings_to_stderr && level >= Level::warn;
    }
    // Outside the lock: a terminal or pipe that is slow to take the line holds only its caller.
    if (to_stderr) write_to_stderr(line);
}

void start(const std::filesystem::path& logs_dir, Limits limits) {
    stop();
    auto file = logs_dir / "core.log";
    std::error_code mode_error;
    auto log = open_log(file, mode_error);
    if (log.fd < 0) throw std::system_error(log.error, file.string());
    const int fd = log.fd;
    std::vector<std::pair<std::filesystem::path, std::error_code>> kept_mode;
    if (mode_error) kept_mode.emplace_back(file, mode_error);
    // The older logs hold the same lines: private too, by name (they are only renamed later).
    for (const char* older : {".1", ".2"}) {
        std::filesystem::path path = file;
        path += older;
        if (auto error = util::make_private(path)) kept_mode.emplace_back(path, error);
    }
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.limits = limits;
        s.dropped = 0;
        s.stopping = false;
        s.paused = false;
        s.running = true;
        s.writer = std::thread(run_writer, file, fd, limits.max_file_bytes);
    }
    for (const auto& [path, error] : kept_mode)
        warn_kept_mode(path, error);
}

void stop() {
    State& s = state();
    std::thread writer;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running) return;
        s.stopping = true;
        s.paused = false;
        writer = std::move(s.writer);
    }
    s.wake.notify_all();
    if (writer.joinable()) writer.join();
    std::lock_guard lock(s.mutex);
    s.running = false;
    s.stopping = false;
}

void warnings_to_stderr(bool on) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.warnings_to_stderr = on;
}

std::size_t dropped() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.dropped;
}

void pause_writer(bool paused) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.paused = paused;
    }
    s.wake.notify_all();
}

void set_capture(std::function<void(std::string_view)> sink) {
    State& s = state();
    std::lock_guard lock(s.capture_mutex);
    s.capture = std::move(sink);
}

}  // namespace tolvane::log
