// Where the daemon's files lie and every configuration question of the other modules:
// environment variables first, then the desktop application's "config.json" in `app_dir`,
// then built-in defaults; "core.json" holds machine-local settings. Nothing is cached: each
// lookup reads the environment and the file again. No lookup fails or logs.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::config {

namespace fs = std::filesystem;

// The daemon's file locations, all derived from `home`. A plain value: copies are independent.
struct Paths {
    fs::path home;        // TOLVANE_HOME (even empty), else the platform's home, else "."
    fs::path claude_dir;  // home/.claude
    fs::path app_dir;     // claude_dir/tolvane
    fs::path db_file;     // app_dir/core.db
    fs::path token_file;  // app_dir/core.token
    fs::path logs;        // app_dir/logs

    // From the environment: TOLVANE_HOME exactly as set (no "~" expansion), else the
    // platform's home folder, else ".". Creates nothing.
    static Paths detect();
    // The six paths built from `home`. Creates nothing.
    static Paths under(const fs::path& home);
};

// `home` made absolute against the working folder (an empty one names that folder), for what
// runs elsewhere: launchd and the Python children do, the daemon never changes its folder.
// `home` unchanged when it is absolute already or the working folder cannot be read.
fs::path absolute_home(const fs::path& home);

// The switches of "config.json"; a missing or non-boolean value gives the default.
struct Settings {
    bool voice = false;
    bool auto_summary = true;
    bool wa_auto = true;

    // Reads "config.json" afresh. Never fails.
    static Settings load(const Paths& paths);
};

// A callable giving freshly loaded Settings at each call.
using SettingsProvider = std::function<Settings()>;

// Machine-local settings of "core.json"; a blank (empty or white-space) value is absent,
// any other value is kept exactly as written.
struct Local {
    std::optional<std::string> admin_dir;
    std::optional<std::string> python;
    std::optional<std::string> path;

    // Reads "core.json" afresh. Missing, unreadable or invalid file, a value that is neither
    // a text nor null under one of the three keys, or one of them repeated: all absent.
    static Local load(const Paths& paths);
    // The same rules applied to the text of such a file.
    static Local parse(std::string_view text);
};

// An environment lookup: the value of a variable, or absent when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The whole content of a file, read through a close-on-exec descriptor; absent when it cannot
// be opened or read, or is larger than `max_bytes`.
std::optional<std::string> read_file_text(const fs::path& path, std::size_t max_bytes = 16u << 20);

// "config.json" of app_dir when it is a JSON object; an empty object in every other case.
boost::json::object read_config(const Paths& paths);

// The variable's value with invalid UTF-8 replaced by U+FFFD; absent when unset. No trimming;
// an empty value is a value. The lookup that production code passes to the `_with` functions.
std::optional<std::string> real_env(std::string_view name);

// The variable's value only when set and valid UTF-8 (TOLVANE_CORE_PORT, TOLVANE_LANG,
// TOLVANE_PYTHON, TOLVANE_ADMIN_DIR are read this way).
std::optional<std::string> strict_env(std::string_view name);

// The user's home folder as the platform reports it ($HOME, else the password database);
// absent when neither gives one.
std::optional<fs::path> platform_home();

// "~" alone, or "~" followed by "/" or "\" and more, becomes the platform's home folder
// joined with the rest (all leading slashes dropped). Anything else is returned unchanged.
fs::path expand_user(std::string_view text);

// `value` when present and not blank (returned untrimmed); else `fallback` when present;
// else what `make_default` gives.
std::string pick(const std::optional<std::string>& value,
                 const std::optional<std::string>& fallback,
                 const std::function<std::string()>& make_default);

// TOLVANE_PROJECTS_ROOT, else "projects_root" of config.json, else home/Projects.
fs::path projects_root_with(const Paths& paths, const EnvLookup& env);

// A tool's root folder: its variable (QUILLMERE_REPO, PINWELL, DORVIK_ROOT), else "root" of
// the object named `module` in config.json, else the projects root joined with its default
// folder ("Quillmere", "pinwell", "dorvik-hub"; an unknown module uses its own name).
fs::path module_root_with(const Paths& paths, std::string_view module, const EnvLookup& env);

// QUILLMERE_DATA, else "data" of the "quillmere" object, else the quillmere root/data.
fs::path quillmere_data(const Paths& paths);

// WHATSAPP_BRIDGE, else "bridge" of the "whatsapp" object, else home/whatsapp-mcp/whatsapp-bridge.
fs::path whatsapp_bridge(const Paths& paths);

// The API port: TOLVANE_CORE_PORT read strictly and parsed by `parse_port`, else 8765.
std::uint16_t port();
inline constexpr std::uint16_t default_port = 8765;

// Trimmed text, optional leading "+", then decimal digits with a value of at most 65535;
// absent for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The user's name for messages: TOLVANE_USER (when not empty), else "user_name" of
// config.json, trimmed; when that is blank, the first non-empty of LOGNAME, USER, LNAME,
// USERNAME trimmed with its first letter upper-cased; else "you".
std::string user_name(const Paths& paths);

}  // namespace tolvane::config
