// Paths, configuration lookups and settings. Every lookup reads the environment and the file it
// needs again; nothing is cached and nothing fails: whatever is missing or malformed gives the
// default. Called from any thread by every module that needs a folder, a switch or the port.
#include "config/config.hpp"

#include "util/file.hpp"

#include "util/json.hpp"
#include "util/text.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tolvane::config {

namespace bj = boost::json;

namespace {

// A JSON text under `key` of `obj`, only when it is not empty (the folder lookups' blank rule).
std::optional<std::string> nonempty_text(const bj::object& obj, std::string_view key) {
    // Absent when the key gives no text or an empty one; a value of only white space is still
    // kept.
    auto v = json::get_string(obj, key);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// The same, inside the object named `object` of `obj`.
std::optional<std::string> nested_text(const bj::object& obj, std::string_view object,
                                       std::string_view key) {
    // A missing `object`, or one that is not a JSON object, gives absent before the key is looked
    // at.
    const bj::value* inner = json::find(obj, object);
    if (!inner || !inner->is_object()) return std::nullopt;
    return nonempty_text(inner->get_object(), key);
}

// Makes an empty environment value count as unset, so the lookups fall through to config.json.
std::optional<std::string> nonempty(std::optional<std::string> v) {
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> read_file_text(const fs::path& path, std::size_t max_bytes) {
    return util::read_regular_file(path, max_bytes);
}

// With the working folder /w, "" gives /w and "h" gives /w/h; a folder that cannot be read leaves
// "h" relative.
fs::path absolute_home(const fs::path& home) {
    if (home.is_absolute()) return home;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return home;
    return home.empty() ? cwd : cwd / home;
}

Paths Paths::detect() {
    // TOLVANE_HOME is taken as the operating system holds it, an empty value included.
    if (const char* h = std::getenv("TOLVANE_HOME")) return under(fs::path(h));
    if (auto h = platform_home()) return under(*h);
    return under(".");
}

// Joins only, no file system access: a home of /u gives /u/.claude/tolvane/core.db as the store.
Paths Paths::under(const fs::path& home) {
    Paths p;
    p.home = home;
    p.claude_dir = home / ".claude";
    p.app_dir = p.claude_dir / "tolvane";
    p.db_file = p.app_dir / "core.db";
    p.token_file = p.app_dir / "core.token";
    p.logs = p.app_dir / "logs";
    return p;
}

// config.json is read once here; each switch whose key gives no boolean keeps the default set in
// the header (voice false, the other two true).
Settings Settings::load(const Paths& paths) {
    auto cfg = read_config(paths);
    Settings s;
    if (auto v = json::get_bool(cfg, "voice")) s.voice = *v;
    if (auto v = json::get_bool(cfg, "auto_summary")) s.auto_summary = *v;
    if (auto v = json::get_bool(cfg, "wa_auto")) s.wa_auto = *v;
    return s;
}

Local Local::load(const Paths& paths) {
    // Capped at 1 MiB (1u << 20 bytes); a larger file reads as absent, which gives an all-absent
    // Local.
    auto text = read_file_text(paths.app_dir / "core.json", 1u << 20);
    if (!text) return {};
    return parse(*text);
}

Local Local::parse(std::string_view text) {
    Local local;
    auto doc = json::parse(text);
    if (!doc) return local;
    if (!doc->is_object()) return local;
    static constexpr std::array<std::string_view, 3> keys = {"admin_dir", "python", "path"};
    // Only a repeat of one of our own keys makes the file ambiguous to us.
    for (const auto& key : json::repeated_top_level_keys(text)) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return local;
    }

    // Values are collected here and assigned only after every key has passed, so a wrong type
    // under a later key also drops the earlier valid ones.
    std::array<std::optional<std::string>, 3> values;
    const auto& obj = doc->get_object();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const bj::value* v = json::find(obj, keys[i]);
        if (!v || v->is_null()) continue;
        if (!v->is_string()) return local;  // a wrong type makes the whole file unusable
        std::string s(v->get_string());
        // Blankness is tested on the value, but the value is stored untrimmed.
        if (!text::is_blank(s)) values[i] = std::move(s);
    }
    local.admin_dir = std::move(values[0]);
    local.python = std::move(values[1]);
    local.path = std::move(values[2]);
    return local;
}

bj::object read_config(const Paths& paths) {
    // Capped at 16 MiB (16u << 20 bytes); a file that is too large, unreadable, not JSON or not an
    // object gives an empty object.
    auto text = read_file_text(paths.app_dir / "config.json", 16u << 20);
    if (!text) return {};
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return {};
    return std::move(doc->get_object());
}

// Lossy: invalid bytes are replaced, so a set variable always yields some text.
std::optional<std::string> real_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return text::to_valid_utf8(v);
}

// Unlike `real_env`, invalid UTF-8 makes the variable count as unset.
std::optional<std::string> strict_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<fs::path> platform_home() {
    // An empty HOME is passed over and the password database is asked instead.
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    // sysconf can report no limit (-1), so 16384 bytes are used as the buffer size then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // Every condition must hold: a successful call, an entry found, and a home folder that is not
    // empty.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

fs::path expand_user(std::string_view text) {
    // Only "~", "~/…" and "~\…" qualify; "~name" is returned as it is.
    bool tilde_form =
        !text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/' || text[1] == '\\');
    if (!tilde_form) return fs::path(text);
    auto home = platform_home();
    if (!home) return fs::path(text);
    // All leading separators are dropped so the rest is relative: "~//a/b" gives home/a/b, where
    // an absolute rest would replace home in the join.
    std::string_view rest = text.substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    // "~" or "~/" gives the home itself, without a trailing separator.
    if (rest.empty()) return *home;
    return *home / fs::path(rest);
}

std::string pick(const std::optional<std::string>& value,
                 const std::optional<std::string>& fallback,
                 const std::function<std::string()>& make_default) {
    // A blank value passes to `fallback`, which is used even when it is empty or blank.
    if (value && !text::is_blank(*value)) return *value;
    if (fallback) return *fallback;
    return make_default();
}

fs::path projects_root_with(const Paths& paths, const EnvLookup& env) {
    if (auto v = nonempty(env("TOLVANE_PROJECTS_ROOT"))) return expand_user(*v);
    if (auto v = nonempty_text(read_config(paths), "projects_root")) return expand_user(*v);
    return paths.home / "Projects";
}

fs::path module_root_with(const Paths& paths, std::string_view module, const EnvLookup& env) {
    struct Module {
        std::string_view name, variable, folder;
    };
    static constexpr std::array<Module, 3> table = {{
        {"quillmere", "QUILLMERE_REPO", "Quillmere"},
        {"wendril", "PINWELL", "pinwell"},
        {"dorvik", "DORVIK_ROOT", "dorvik-hub"},
    }};
    std::string_view variable;
    std::string_view folder = module;
    // The loop does not stop at a match; names are distinct, so at most one entry is taken; an
    // unknown module keeps an empty variable and its own name as the folder.
    for (const auto& m : table) {
        if (m.name == module) {
            variable = m.variable;
            folder = m.folder;
        }
    }
    // An unknown module has no variable, so the environment is skipped and config.json is asked
    // first.
    if (!variable.empty()) {
        if (auto v = nonempty(env(variable))) return expand_user(*v);
    }
    if (auto v = nested_text(read_config(paths), module, "root")) return expand_user(*v);
    // With nothing set, "wendril" gives home/Projects/pinwell.
    return projects_root_with(paths, env) / fs::path(folder);
}

fs::path quillmere_data(const Paths& paths) {
    if (auto v = nonempty(real_env("QUILLMERE_DATA"))) return expand_user(*v);
    if (auto v = nested_text(read_config(paths), "quillmere", "data")) return expand_user(*v);
    // The root is resolved with `real_env`, so QUILLMERE_REPO and TOLVANE_PROJECTS_ROOT still
    // apply here.
    return module_root_with(paths, "quillmere", real_env) / "data";
}

fs::path whatsapp_bridge(const Paths& paths) {
    if (auto v = nonempty(real_env("WHATSAPP_BRIDGE"))) return expand_user(*v);
    if (auto v = nested_text(read_config(paths), "whatsapp", "bridge")) return expand_user(*v);
    return paths.home / "whatsapp-mcp" / "whatsapp-bridge";
}

std::optional<std::uint16_t> parse_port(std::string_view raw) {
    // " +8080 " trims to "+8080", loses its sign and gives 8080; "+" alone or "" is absent, and
    // "0" is accepted.
    std::string_view s = text::trim(raw);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked at every digit, so a long run of digits stops before the 32-bit value can
        // overflow: "65536" fails at its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::uint16_t port() {
    // An unset, invalid UTF-8 or malformed value all give `default_port`.
    auto v = strict_env("TOLVANE_CORE_PORT");
    if (!v) return default_port;
    return parse_port(*v).value_or(default_port);
}

std::string user_name(const Paths& paths) {
    // The candidate: TOLVANE_USER when not empty, else "user_name" of config.json (even empty).
    std::string candidate;
    // An empty TOLVANE_USER falls to config.json, whose "user_name" is taken even when empty.
    if (auto v = nonempty(real_env("TOLVANE_USER"))) {
        candidate = std::move(*v);
    } else if (auto c = json::get_string(read_config(paths), "user_name")) {
        candidate = std::move(*c);
    }
    // A candidate of only white space is dropped here, so the system variables decide.
    if (auto t = text::trim(candidate); !t.empty()) return std::string(t);

    // The system's idea of the user: the first variable that is set and not empty decides.
    for (std::string_view name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        auto v = real_env(name);
        // A variable that is unset or empty lets the next one be tried.
        if (!v || v->empty()) continue;
        auto t = text::trim(*v);
        // A set variable of only white space ends the search with "you"; later variables are not
        // tried.
        if (t.empty()) return "you";
        return text::upper_first(t);
    }
    return "you";
}

}  // namespace tolvane::config
