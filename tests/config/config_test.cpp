// Paths, settings and the configuration lookups: tables of environment and config.json cases.
#include "config/config.hpp"
#include "support/scoped_env.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using config::Paths;
using Env = std::map<std::string, std::optional<std::string>>;

// Every variable the lookups read, unset, plus HOME pointing at a fake platform home.
Env clean_env(const fs::path& platform_home) {
    Env env;
    // Listing every variable the lookups read keeps the developer's own shell out of the
    // expectations; a stray TOLVANE_USER, for instance, would replace the expected "you" in
    // UserName with that name.
    for (const char* v :
         {"TOLVANE_HOME", "TOLVANE_PROJECTS_ROOT", "QUILLMERE_REPO", "QUILLMERE_DATA", "PINWELL",
          "DORVIK_ROOT", "WHATSAPP_BRIDGE", "TOLVANE_USER", "LOGNAME", "USER", "LNAME", "USERNAME",
          "TOLVANE_CORE_PORT", "TOLVANE_LANG"}) {
        env[v] = std::nullopt;
    }
    // HOME is the platform home that expand_user reads, so tables can predict tilde results such
    // as "~/code" becoming platform_home/code.
    env["HOME"] = platform_home.string();
    return env;
}

// Paths::detect takes TOLVANE_HOME exactly as written, with no trimming or expansion, and uses
// HOME only when the variable is unset; every other path is then built by appending to that home.
TEST(Paths, DerivedFromTolvaneHomeAsWritten) {
    test::ScopedEnv env(clean_env("/platform/home"));
    struct Case {
        std::optional<std::string> tolvane_home;
        fs::path home;
    };
    // The empty case gives an empty home, so each derived path is relative: claude_dir becomes
    // ".claude" and db_file ".claude/tolvane/core.db".
    const Case cases[] = {
        {std::nullopt, "/platform/home"},
        {"", ""},        // empty: every path relative
        {"~/x", "~/x"},  // no tilde expansion
        {"/data/h", "/data/h"},
    };
    for (const auto& c : cases) {
        env.set("TOLVANE_HOME", c.tolvane_home);
        Paths p = Paths::detect();
        SCOPED_TRACE(c.home.string());
        EXPECT_EQ(p.home, c.home);
        // Derived paths form a chain: claude_dir is home/.claude, app_dir is claude_dir/tolvane,
        // and the database, token and log paths all sit in app_dir.
        EXPECT_EQ(p.claude_dir, c.home / ".claude");
        EXPECT_EQ(p.app_dir, c.home / ".claude" / "tolvane");
        EXPECT_EQ(p.db_file, p.app_dir / "core.db");
        EXPECT_EQ(p.token_file, p.app_dir / "core.token");
        EXPECT_EQ(p.logs, p.app_dir / "logs");
    }
    // Checked once more against a literal path: std::filesystem appends ".claude" to an empty path
    // as a relative ".claude", not "/.claude".
    env.set("TOLVANE_HOME", "");
    EXPECT_EQ(Paths::detect().claude_dir, fs::path(".claude"));
}

TEST(Config, ExpandUserUsesThePlatformHome) {
    test::ScopedEnv env(clean_env("/ph"));
    env.set("TOLVANE_HOME", "/elsewhere");  // never consulted by expand_user
    // Only a leading "~" that stands alone or is followed by "/" or "\\" expands. Repeated
    // separators collapse ("~//a" gives "/ph/a") and a trailing one is dropped ("~/" gives "/ph").
    // The "~bob" user form, a tilde later in the path and blank input all come back unchanged.
    const std::pair<std::string, fs::path> cases[] = {
        {"~", "/ph"},       {"~/a/b", "/ph/a/b"}, {"~//a", "/ph/a"},
        {"~\\a", "/ph/a"},  {"~/", "/ph"},        {"~bob/a", "~bob/a"},
        {"a/~/b", "a/~/b"}, {"/abs", "/abs"},     {" ", " "},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(config::expand_user(in), out) << in;
}

// One lookup case: environment changes, config.json content (none: no file), expected path.
struct LookupCase {
    std::string what;
    // Changes applied on top of clean_env. A nullopt value unsets a variable, while an empty
    // string sets it to empty, which the lookups treat differently.
    Env env;
    std::optional<std::string> config_json;
    // Both lookup and expected take the Paths because each case builds its own temporary home, so
    // an expected path under that home can only be formed once the Paths exists.
    std::function<fs::path(const Paths&)> lookup;
    std::function<fs::path(const Paths&)> expected;
};

TEST(Config, FolderLookupsTakeEnvThenConfigThenDefault) {
    test::TempDir tmp;
    // ph is the platform HOME from clean_env and differs from each case's Paths home. A tilde in
    // env or config therefore expands under ph ("~/code" gives ph/code), while defaults land under
    // p.home.
    const fs::path ph = tmp / "platform";
    auto projects = [](const Paths& p) { return config::projects_root_with(p, config::real_env); };
    auto module = [](std::string m) {
        return [m](const Paths& p) { return config::module_root_with(p, m, config::real_env); };
    };
    auto at = [](fs::path x) { return [x](const Paths&) { return x; }; };
    auto under_home = [](fs::path x) { return [x](const Paths& p) { return p.home / x; }; };

    // An empty variable counts as unset and falls through to config, while a blank one is used as
    // it is. A config value that is empty or not a string, and a config file that is not an
    // object, is invalid or is nested 5000 arrays deep, all fall through to the default. Modules
    // read their own variables: quillmere reads QUILLMERE_REPO and wendril reads PINWELL. The
    // unknown module zed reads only config, never a ZED variable, and defaults to
    // projects_root/zed.
    const std::vector<LookupCase> cases = {
        {"projects default", {}, std::nullopt, projects, under_home("Projects")},
        {"projects env",
         {{"TOLVANE_PROJECTS_ROOT", "/p"}},
         R"({"projects_root":"/c"})",
         projects,
         at("/p")},
        {"projects empty env falls to config",
         {{"TOLVANE_PROJECTS_ROOT", ""}},
         R"({"projects_root":"/c"})",
         projects,
         at("/c")},
        {"projects blank env used as is",
         {{"TOLVANE_PROJECTS_ROOT", " "}},
         std::nullopt,
         projects,
         at(" ")},
        {"projects env tilde",
         {{"TOLVANE_PROJECTS_ROOT", "~/code"}},
         std::nullopt,
         projects,
         at(ph / "code")},
        {"projects config empty", {}, R"({"projects_root":""})", projects, under_home("Projects")},
        {"projects config number", {}, R"({"projects_root":5})", projects, under_home("Projects")},
        {"config array", {}, R"(["projects_root"])", projects, under_home("Projects")},
        {"config invalid", {}, R"({"projects_root":"/c")", projects, under_home("Projects")},
        {"config too deep",
         {},
         std::string(5000, '[') + std::string(5000, ']'),
         projects,
         under_home("Projects")},
        {"quillmere env",
         {{"QUILLMERE_REPO", "/q"}},
         R"({"quillmere":{"root":"/c"}})",
         module("quillmere"),
         at("/q")},
        {"wendril config", {}, R"({"wendril":{"root":"~/w"}})", module("wendril"), at(ph / "w")},
        {"wendril env", {{"PINWELL", "/pw"}}, std::nullopt, module("wendril"), at("/pw")},
        {"dorvik default under projects env",
         {{"TOLVANE_PROJECTS_ROOT", "/p"}},
         std::nullopt,
         module("dorvik"),
         at("/p/dorvik-hub")},
        {"dorvik config root not text",
         {},
         R"({"dorvik":{"root":1}})",
         module("dorvik"),
         under_home("Projects/dorvik-hub")},
        {"quillmere default",
         {},
         std::nullopt,
         module("quillmere"),
         under_home("Projects/Quillmere")},
        {"unknown module config",
         {{"ZED", "/env-ignored"}},
         R"({"zed":{"root":"/z"}})",
         module("zed"),
         at("/z")},
        {"unknown module default", {}, std::nullopt, module("zed"), under_home("Projects/zed")},
        {"quillmere data env",
         {{"QUILLMERE_DATA", "/d"}},
         R"({"quillmere":{"data":"/c"}})",
         config::quillmere_data,
         at("/d")},
        {"quillmere data config",
         {},
         R"({"quillmere":{"data":"/c"}})",
         config::quillmere_data,
         at("/c")},
        {"quillmere data under repo",
         {{"QUILLMERE_REPO", "/q"}},
         std::nullopt,
         config::quillmere_data,
         at("/q/data")},
        {"quillmere data default",
         {},
         std::nullopt,
         config::quillmere_data,
         under_home("Projects/Quillmere/data")},
        {"bridge default",
         {},
         std::nullopt,
         config::whatsapp_bridge,
         under_home("whatsapp-mcp/whatsapp-bridge")},
        {"bridge empty env falls to config",
         {{"WHATSAPP_BRIDGE", ""}},
         R"({"whatsapp":{"bridge":"~//wa"}})",
         config::whatsapp_bridge,
         at(ph / "wa")},
        {"bridge blank env",
         {{"WHATSAPP_BRIDGE", " "}},
         R"({"whatsapp":{"bridge":"/c"}})",
         config::whatsapp_bridge,
         at(" ")},
        {"bridge config number",
         {},
         R"({"whatsapp":{"bridge":3}})",
         config::whatsapp_bridge,
         under_home("whatsapp-mcp/whatsapp-bridge")},
        {"bridge object not object",
         {},
         R"({"whatsapp":"x"})",
         config::whatsapp_bridge,
         under_home("whatsapp-mcp/whatsapp-bridge")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        Paths paths = Paths::under(home.path());
        // config.json is written before the environment changes; a case with no config_json leaves
        // the fresh home without any file.
        if (c.config_json) test::write_file(paths.app_dir / "config.json", *c.config_json);
        // A new ScopedEnv for each case starts it from clean_env rather than from the previous
        // case's changes.
        test::ScopedEnv env(clean_env(ph));
        for (const auto& [k, v] : c.env)
            env.set(k, v);
        EXPECT_EQ(c.lookup(paths), c.expected(paths));
    }
}

// The environment is passed in as a function. A lambda that knows only TOLVANE_PROJECTS_ROOT
// stands for the whole environment, and the wendril root then defaults to that projects root plus
// "pinwell".
TEST(Config, LookupsUseTheGivenEnvironment) {
    test::TempDir home;
    Paths paths = Paths::under(home.path());
    auto env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "TOLVANE_PROJECTS_ROOT") return "/given";
        return std::nullopt;
    };
    EXPECT_EQ(config::projects_root_with(paths, env), "/given");
    EXPECT_EQ(config::module_root_with(paths, "wendril", env), "/given/pinwell");
}

// Nothing is cached between calls: rewriting config.json between two lookups changes the second
// answer from "/one" to "/two".
TEST(Config, ConfigIsReadAfreshAtEveryLookup) {
    test::TempDir home;
    Paths paths = Paths::under(home.path());
    test::ScopedEnv env(clean_env(home.path()));
    test::write_file(paths.app_dir / "config.json", R"({"projects_root":"/one"})");
    EXPECT_EQ(config::projects_root_with(paths, config::real_env), "/one");
    test::write_file(paths.app_dir / "config.json", R"({"projects_root":"/two"})");
    EXPECT_EQ(config::projects_root_with(paths, config::real_env), "/two");
}

// Settings::load accepts only JSON booleans. A string "true", a number, null, a non-object or an
// unparsable file each leave the default, which is false for voice and true for auto_summary and
// wa_auto.
TEST(Config, SettingsTakeOnlyBooleans) {
    struct Case {
        std::optional<std::string> json;
        bool voice, auto_summary, wa_auto;
    };
    const Case cases[] = {
        {std::nullopt, false, true, true},
        {R"({"voice":true,"auto_summary":false,"wa_auto":false})", true, false, false},
        {R"({"voice":"true","auto_summary":0,"wa_auto":null})", false, true, true},
        {R"([true])", false, true, true},
        {"not json", false, true, true},
    };
    for (const auto& c : cases) {
        test::TempDir home;
        Paths paths = Paths::under(home.path());
        if (c.json) test::write_file(paths.app_dir / "config.json", *c.json);
        auto s = config::Settings::load(paths);
        SCOPED_TRACE(c.json.value_or("<none>"));
        EXPECT_EQ(s.voice, c.voice);
        EXPECT_EQ(s.auto_summary, c.auto_summary);
        EXPECT_EQ(s.wa_auto, c.wa_auto);
    }
}

// Local::load reads core.json, not config.json. A string of only white space reads as absent, and
// other strings are kept untrimmed. A repeated known key, a wrong type, invalid JSON, a non-object
// or invalid UTF-8 voids all three fields at once, so "/a" is lost in the repeated-python case.
// Repeats of other keys, or inside nested objects, are allowed.
TEST(Config, LocalSettingsBlankAndInvalidRules) {
    using O = std::optional<std::string>;
    struct Case {
        std::optional<std::string> json;
        O admin_dir, python, path;
    };
    const Case cases[] = {
        {std::nullopt, {}, {}, {}},
        {R"({"admin_dir":"  ","python":" /usr/bin/py ","path":null})", {}, " /usr/bin/py ", {}},
        {R"({"admin_dir":"/a","path":"/bin:/usr/bin","other":[1]})", "/a", {}, "/bin:/usr/bin"},
        {R"({"admin_dir":"/a","python":"x","python":"y"})", {}, {}, {}},  // repeated key
        {R"({"other":1,"other":2,"python":"x"})", {}, "x", {}},           // others may repeat
        {R"({"o":{"python":1,"python":2},"python":"x"})", {}, "x", {}},   // nested repeats too
        {R"({"admin_dir":5,"python":"x"})", {}, {}, {}},                  // wrong type
        {R"({"python":"x")", {}, {}, {}},                                 // invalid JSON
        {R"("python")", {}, {}, {}},                                      // not an object
        {"{\"python\":\"\xff\"}", {}, {}, {}},                            // invalid UTF-8
    };
    for (const auto& c : cases) {
        test::TempDir home;
        Paths paths = Paths::under(home.path());
        if (c.json) test::write_file(paths.app_dir / "core.json", *c.json);
        auto local = config::Local::load(paths);
        SCOPED_TRACE(c.json.value_or("<none>"));
        EXPECT_EQ(local.admin_dir, c.admin_dir);
        EXPECT_EQ(local.python, c.python);
        EXPECT_EQ(local.path, c.path);
    }
}

// pick uses the first value unless it is absent or blank, then the second if present, returning it
// untrimmed even when blank. Only when both fail does it call the default; for example, "" and
// nullopt give "python3".
TEST(Config, PickPrefersANonBlankValue) {
    auto def = [] { return std::string("python3"); };
    EXPECT_EQ(config::pick(" /x ", "/y", def), " /x ");
    EXPECT_EQ(config::pick("  ", "/y", def), "/y");
    EXPECT_EQ(config::pick(std::nullopt, " ", def), " ");
    EXPECT_EQ(config::pick("", std::nullopt, def), "python3");
}

// parse_port reads the whole string as a decimal number from 0 to 65535. Surrounding spaces and
// tabs, one leading '+' and leading zeros ("0065535") are accepted. A doubled sign, a minus, inner
// space, hex, trailing letters or a value too large gives nothing.
TEST(Config, PortParsing) {
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {"9000", 9000},
        {" +9000\t", 9000},
        {"0", 0},
        {"0065535", 65535},
        {"65535", 65535},
        {"9000a", {}},
        {"-1", {}},
        {"65536", {}},
        {"", {}},
        {"+", {}},
        {"++1", {}},
        {"1 2", {}},
        {"99999999999999999999999", {}},
        {"0x10", {}},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(config::parse_port(in), out) << in;

    // port() falls back to 8765 when TOLVANE_CORE_PORT is unset, out of range ("70000") or holds a
    // byte that is not valid UTF-8; otherwise it follows parse_port's rules.
    test::ScopedEnv env;
    env.set("TOLVANE_CORE_PORT", std::nullopt);
    EXPECT_EQ(config::port(), 8765);
    env.set("TOLVANE_CORE_PORT", " +9000 ");
    EXPECT_EQ(config::port(), 9000);
    env.set("TOLVANE_CORE_PORT", "70000");
    EXPECT_EQ(config::port(), 8765);
    env.set("TOLVANE_CORE_PORT", "90\xff");
    EXPECT_EQ(config::port(), 8765);
}

// real_env replaces each byte that is not valid UTF-8 with U+FFFD, while strict_env gives nullopt
// for such a value. Both keep an empty value as an empty string, distinct from unset.
TEST(Config, EnvironmentReadings) {
    test::ScopedEnv env;
    env.set("TOLVANE_TEST_VAR",
            "a\xff"
            "b");
    EXPECT_EQ(config::real_env("TOLVANE_TEST_VAR"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(config::strict_env("TOLVANE_TEST_VAR"), std::nullopt);
    env.set("TOLVANE_TEST_VAR", "");
    EXPECT_EQ(config::real_env("TOLVANE_TEST_VAR"), "");
    EXPECT_EQ(config::strict_env("TOLVANE_TEST_VAR"), "");
    env.set("TOLVANE_TEST_VAR", std::nullopt);
    EXPECT_EQ(config::real_env("TOLVANE_TEST_VAR"), std::nullopt);
}

// user_name takes TOLVANE_USER, then config user_name, then the login variables, trimming each. An
// empty value is skipped, but a blank TOLVANE_USER skips config, and a blank LOGNAME ends the
// search with "you". Names from login variables get their first letter upper-cased with full
// Unicode mapping ("ß" becomes "SS"), while config " bob " stays "bob".
TEST(Config, UserName) {
    struct Case {
        std::string what;
        Env env;
        std::optional<std::string> config_json;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"env", {{"TOLVANE_USER", " Ann "}}, R"({"user_name":"Bob"})", "Ann"},
        {"config", {}, R"({"user_name":" bob "})", "bob"},
        {"empty env falls to config", {{"TOLVANE_USER", ""}}, R"({"user_name":"Bob"})", "Bob"},
        {"blank env hides config",
         {{"TOLVANE_USER", "  "}, {"LOGNAME", "carl"}},
         R"({"user_name":"Bob"})",
         "Carl"},
        {"config not text", {{"LOGNAME", "dora"}}, R"({"user_name":7})", "Dora"},
        {"empty logname skipped", {{"LOGNAME", ""}, {"USER", "élodie"}}, std::nullopt, "Élodie"},
        {"later variables", {{"USERNAME", " zed "}}, std::nullopt, "Zed"},
        {"blank logname stops the search", {{"LOGNAME", "  "}, {"USER", "x"}}, std::nullopt, "you"},
        {"nothing", {}, std::nullopt, "you"},
        {"full upper-case mapping", {{"LNAME", "ßa"}}, std::nullopt, "SSa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        Paths paths = Paths::under(home.path());
        if (c.config_json) test::write_file(paths.app_dir / "config.json", *c.config_json);
        test::ScopedEnv env(clean_env(home.path()));
        for (const auto& [k, v] : c.env)
            env.set(k, v);
        EXPECT_EQ(config::user_name(paths), c.expected);
    }
}

}  // namespace
}  // namespace tolvane
