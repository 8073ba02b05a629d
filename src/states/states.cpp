// Session-state rules: strict readers of registry entries and hook events, the compact hook
// payload, and the rules that derive a session's state and note. Called by the hook handler and
// the Claude Code source (from blocking threads); everything here but read_json and pid_alive is
// pure.
#include "states/states.hpp"

#include "util/json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>

namespace tolvane::states {

namespace bj = boost::json;

namespace {

// Statuses of the registry that mean the session waits for the user.
constexpr std::string_view waiting_statuses[] = {"needs_input", "permission", "waiting", "blocked"};

// Largest file a registry entry or hook event may be; larger files are not read.
constexpr std::size_t max_record_bytes = 1u << 20;

// Field readers: false when the value has the wrong type (the whole read then fails).
bool read_text(const bj::value& v, std::string& out) {
    if (!v.is_string()) return false;
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
}

bool read_optional_text(const bj::value& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) return false;
    out.emplace(v.get_string().data(), v.get_string().size());
    return true;
}

bool read_number(const bj::value& v, double& out) {
    if (v.is_double()) {
        out = v.get_double();
    } else if (v.is_int64()) {
        out = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
        out = static_cast<double>(v.get_uint64());
    } else {
        return false;
    }
    // A number beyond a double has no value to compare: a time of infinity would beat every
    // later one.
    return std::isfinite(out);
}

// A process id: a whole number from 0 to 4,294,967,295.
bool read_pid(const bj::value& v, std::uint32_t& out) {
    if (v.is_int64()) {
        auto n = v.get_int64();
        if (n < 0 || n > static_cast<std::int64_t>(UINT32_MAX)) return false;
        out = static_cast<std::uint32_t>(n);
        return true;
    }
    if (v.is_uint64()) {
        if (v.get_uint64() > UINT32_MAX) return false;
        out = static_cast<std::uint32_t>(v.get_uint64());
        return true;
    }
    if (v.is_double()) {
        double d = v.get_double();
        if (!(d >= 0 && d <= static_cast<double>(UINT32_MAX)) || std::trunc(d) != d) return false;
        out = static_cast<std::uint32_t>(d);
        return true;
    }
    return false;
}

bool read_bool(const bj::value& v, bool& out) {
    if (!v.is_bool()) return false;
    out = v.get_bool();
    return true;
}

// One JSON object (nothing after it), whose own keys are all different.
const bj::object* as_object(const std::optional<bj::value>& doc, std::string_view text) {
    if (!doc || !doc->is_object() || !json::repeated_top_level_keys(text).empty()) return nullptr;
    return &doc->get_object();
}

// "at" in plain decimal: integral values as integers, others in shortest round-trip form.
void append_millis(std::string& out, double v) {
    if (!std::isfinite(v)) v = 0;
    char buf[400];
    std::to_chars_result r;
    if (std::trunc(v) == v && std::fabs(v) < 9.0e15) {
        r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    } else {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    }
    out.append(buf, r.ptr);
}

void append_string(std::string& out, std::string_view s) {
    out += bj::serialize(bj::string_view(s.data(), s.size()));
}

void append_optional_string(std::string& out, const std::optional<std::string>& s) {
    if (s) {
        append_string(out, *s);
    } else {
        out += "null";
    }
}

// The whole content of a regular file of at most max_record_bytes. Opened close-on-exec and
// non-blocking, so that a FIFO or device in a watched folder can neither hang the caller nor
// leak into a child process.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= max_record_bytes) {
        text.emplace();
        char buf[16384];
        while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || text->size() + static_cast<std::size_t>(n) > max_record_bytes) {
                text.reset();
                break;
            }
            if (n == 0) break;
            text->append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

std::optional<RegistryEntry> parse_registry_entry(std::string_view text) {
    auto doc = json::parse(text);
    const bj::object* obj = as_object(doc, text);
    if (!obj) return std::nullopt;
    RegistryEntry e;
    for (const auto& [key, value] : *obj) {
        bool ok = true;
        if (key == "pid") {
            ok = read_pid(value, e.pid);
        } else if (key == "sessionId") {
            ok = read_text(value, e.session_id);
        } else if (key == "cwd") {
            ok = read_text(value, e.cwd);
        } else if (key == "kind") {
            ok = read_optional_text(value, e.kind);
        } else if (key == "status") {
            ok = read_optional_text(value, e.status);
        } else if (key == "name") {
            ok = read_optional_text(value, e.name);
        } else if (key == "statusUpdatedAt") {
            ok = read_number(value, e.status_updated_at);
        }
        if (!ok) return std::nullopt;
    }
    return e;
}

std::optional<HookEvent> parse_hook_event(std::string_view text) {
    auto doc = json::parse(text);
    const bj::object* obj = as_object(doc, text);
    if (!obj) return std::nullopt;
    HookEvent h;
    for (const auto& [key, value] : *obj) {
        bool ok = true;
        if (key == "session_id") {
            ok = read_text(value, h.session_id);
        } else if (key == "cwd") {
            ok = read_text(value, h.cwd);
        } else if (key == "event") {
            ok = read_text(value, h.event);
        } else if (key == "at") {
            ok = read_number(value, h.at);
        } else if (key == "prompt") {
            ok = read_optional_text(value, h.prompt);
        } else if (key == "message") {
            ok = read_optional_text(value, h.message);
        } else if (key == "type") {
            ok = read_optional_text(value, h.type);
        } else if (key == "idle") {
            ok = read_bool(value, h.idle);
        }
        if (!ok) return std::nullopt;
    }
    return h;
}

std::string write_hook_event(const HookEvent& event) {
    std::string out = "{\"session_id\":";
    append_string(out, event.session_id);
    out += ",\"cwd\":";
    append_string(out, event.cwd);
    out += ",\"event\":";
    append_string(out, event.event);
    out += ",\"at\":";
    append_millis(out, event.at);
    out += ",\"prompt\":";
    append_optional_string(out, event.prompt);
    out += ",\"message\":";
    append_optional_string(out, event.message);
    out += ",\"type\":";
    append_optional_string(out, event.type);
    out += ",\"idle\":";
    out += event.idle ? "true" : "false";
    out += '}';
    return out;
}

template <>
std::optional<RegistryEntry> read_json<RegistryEntry>(const std::filesystem::path& path) {
    auto text = read_small_file(path);
    if (!text) return std::nullopt;
    return parse_registry_entry(*text);
}

template <>
std::optional<HookEvent> read_json<HookEvent>(const std::filesystem::path& path) {
    auto text = read_small_file(path);
    if (!text) return std::nullopt;
    return parse_hook_event(*text);
}

bool is_waiting(const RegistryEntry& entry, const std::optional<HookEvent>& hook) {
    // A fresh, non-idle notification: Claude Code asks the user something.
    if (hook && hook->event == "Notification" && !hook->idle &&
        hook->at / 1000.0 >= entry.status_updated_at / 1000.0 - 2.0) {
        return true;
    }
    // Or the registry itself says the session is blocked on the user.
    if (entry.status) {
        for (auto s : waiting_statuses) {
            if (*entry.status == s) return true;
        }
    }
    return false;
}

SessionStatus derive(const std::optional<RegistryEntry>& entry,
                     const std::optional<HookEvent>& hook) {
    if (!entry) return SessionStatus::Closed;
    if (is_waiting(*entry, hook)) return SessionStatus::Waiting;
    if (entry->status && *entry->status == "busy") return SessionStatus::Working;
    if (hook && hook->event == "Stop") return SessionStatus::Done;
    return SessionStatus::Idle;
}

std::string waiting_note(const std::optional<RegistryEntry>& entry,
                         const std::optional<HookEvent>& hook) {
    if (entry && hook && hook->message && is_waiting(*entry, hook)) return *hook->message;
    return {};
}

bool pid_alive(std::uint32_t pid) {
    // 0 and ids beyond pid_t's positive range would address process groups or every process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // it exists, but belongs to someone else
}

}  // namespace tolvane::states
