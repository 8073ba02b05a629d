// The catalogs and the translation rules: language choice, fallbacks and placeholders.
#include "i18n/i18n.hpp"
#include "support/scoped_env.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolvane {
namespace {

using config::Paths;

// Collects the names found between each '{' and the next '}' that is_placeholder accepts. Two
// templates can then be compared by their set of placeholders, with order and repeats ignored. An
// unclosed '{' ends the scan.
std::set<std::string> placeholders(const std::string& tpl) {
    std::set<std::string> out;
    // Each search resumes one past the previous '{'. So in "{{port}}" the outer brace yields
    // "{port", which is_placeholder rejects, and the inner brace yields "port".
    for (std::size_t i = tpl.find('{'); i != std::string::npos; i = tpl.find('{', i + 1)) {
        auto close = tpl.find('}', i + 1);
        if (close == std::string::npos) break;
        auto name = tpl.substr(i + 1, close - i - 1);
        if (i18n::is_placeholder(name)) out.insert(name);
    }
    return out;
}

TEST(Catalogs, SameKeysAndPlaceholdersInBoth) {
    const auto& en = i18n::catalog("en");
    const auto& fr = i18n::catalog("fr");
    // English must hold exactly 60 entries, and French the same number. With the per-key find
    // below, this means both catalogs have the same set of keys.
    EXPECT_EQ(en.size(), 60u);
    ASSERT_EQ(en.size(), fr.size());
    for (const auto& [key, text] : en) {
        SCOPED_TRACE(key);
        auto it = fr.find(key);
        ASSERT_NE(it, fr.end());
        EXPECT_EQ(placeholders(text), placeholders(it->second));
        // Every key must begin with "core.": rfind from position 0 returns 0 only when that prefix
        // matches.
        EXPECT_EQ(key.rfind("core.", 0), 0u);
        // Text that is identical in both catalogs is reported as untranslated.
        EXPECT_NE(text, it->second) << "untranslated";
    }
    // Only exactly "fr" selects French.
    EXPECT_EQ(&i18n::catalog("FR"), &en);
    EXPECT_EQ(&i18n::catalog("fr-FR"), &en);
}

TEST(I18n, CleanReadsTheFirstTwoLetters) {
    // Per these cases, the input is trimmed and lower-cased, and only a leading "fr" or "en"
    // counts. "e" is too short, and in "f r" the first two characters are "f ", not a code.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"fr", "fr"},         {" FR-ca ", "fr"},  {"fr_FR.UTF-8", "fr"}, {"French", "fr"},
        {"EN", "en"},         {"english", "en"},  {"\tEn\n", "en"},      {"e", std::nullopt},
        {"de", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt},  {"f r", std::nullopt},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(i18n::clean(in), out) << in;
}

TEST(I18n, LanguageFromEnvironmentThenConfig) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> config_json;
        std::string lang;
    };
    // Traced precedence: a TOLVANE_LANG that clean accepts wins. Otherwise the config's "language"
    // string, run through clean, is used, and failing that English. An env value clean rejects
    // ("de", "", the non-UTF-8 one) falls through to the config; a non-string or non-object config
    // gives English.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "en"},
        {"fr-CA", std::nullopt, "fr"},
        {"fr", R"({"language":"en"})", "fr"},
        {"de", R"({"language":"fr"})", "fr"},
        {"", R"({"language":" FR "})", "fr"},
        {"f\xff", R"({"language":"fr"})", "fr"},  // not UTF-8: unset
        {"en", R"({"language":"fr"})", "en"},
        {"de", R"({"language":"es"})", "en"},
        {std::nullopt, R"({"language":3})", "en"},
        {std::nullopt, R"(["fr"])", "en"},
    };
    for (const auto& c : cases) {
        // A fresh home for each case keeps one case's config.json out of the next.
        test::TempDir home;
        Paths paths = Paths::under(home.path());
        if (c.config_json) test::write_file(paths.app_dir / "config.json", *c.config_json);
        // A nullopt env value stands for an unset TOLVANE_LANG.
        test::ScopedEnv env(test::EnvChanges{{"TOLVANE_LANG", c.env}});
        EXPECT_EQ(i18n::lang(paths), c.lang) << c.env.value_or("<unset>");
    }
}

TEST(I18n, TemplatesAndPlaceholders) {
    // TOLVANE_USER supplies {user} when no argument does. The home points nowhere, so no config
    // file can supply a user or a language.
    test::ScopedEnv env(
        test::EnvChanges{{"TOLVANE_USER", "Zoe"}, {"TOLVANE_HOME", "/nonexistent-home"}});
    struct Case {
        std::string lang, key;
        std::vector<i18n::Arg> args;
        std::string expected;
    };
    // The language matches catalogs exactly, not through clean, so "FR", "fr-FR" and "de" get
    // English. A placeholder with no argument stays literal. With two arguments of one name, the
    // first wins. Braces around an accepted name still substitute the inner one, so "{{port}}"
    // becomes "{1}".
    const std::vector<Case> cases = {
        {"fr", "core.stop.stopped", {}, "tolvane-core arrêté"},
        {"en", "core.stop.stopped", {}, "tolvane-core stopped"},
        {"FR", "core.stop.stopped", {}, "tolvane-core stopped"},
        {"fr-FR", "core.stop.stopped", {}, "tolvane-core stopped"},
        {"de", "core.stop.stopped", {}, "tolvane-core stopped"},
        {"en", "core.no.such_key", {}, "core.no.such_key"},
        {"fr", "core.no.such_key", {}, "core.no.such_key"},
        {"en", "core.run.port_busy", {{"port", 8765}}, "port 8765 is taken by another program"},
        {"en", "core.run.port_busy", {}, "port {port} is taken by another program"},
        {"fr",
         "core.run.port_busy",
         {{"port", 1}, {"port", 2}},
         "le port 1 est occupé par un autre programme"},
        // A key missing from both catalogs is its own template.
        {"en", "a {Port} b { } c {} d {port", {{"port", 1}}, "a {Port} b { } c {} d {port"},
        {"en", "{{port}} {p_1} {_x}", {{"port", 1}, {"p_1", "y"}, {"_x", 2.5}}, "{1} y 2.5"},
        {"en", "hi {user}, {count}", {}, "hi Zoe, {count}"},
        {"en", "hi {user}", {{"user", "Max"}}, "hi Max"},
        {"en", "{a}{b}", {{"a", "{b}"}, {"b", "!"}}, "{b}!"},  // inserted text is not rescanned
        {"en",
         "{a} at {path}",
         {{"a", std::string("x")}, {"path", std::filesystem::path("/t/p")}},
         "x at /t/p"},
        {"en", "{path}", {{"path", std::filesystem::path("/t/\xff")}}, "/t/\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(i18n::t(c.lang, c.key, c.args), c.expected) << c.lang << " " << c.key;
    }
}

// Given Paths, t takes both the language and user_name from config.json in that home, once both
// variables are unset.
TEST(I18n, PathsChooseLanguageAndUser) {
    test::TempDir home;
    Paths paths = Paths::under(home.path());
    test::write_file(paths.app_dir / "config.json", R"({"language":"fr","user_name":"Léa"})");
    test::ScopedEnv env(
        test::EnvChanges{{"TOLVANE_LANG", std::nullopt}, {"TOLVANE_USER", std::nullopt}});
    EXPECT_EQ(i18n::t(paths, "core.stop.killed", {{"pid", 42}}),
              "jeton refusé : processus 42 arrêté");
    // A template found in no catalog still gets {user} from the config's user_name.
    EXPECT_EQ(i18n::t(paths, "bonjour {user}"), "bonjour Léa");
    // Changing only the environment switches the language on the next call, so the choice is not
    // fixed at the first call.
    env.set("TOLVANE_LANG", "en");
    EXPECT_EQ(i18n::t(paths, "core.stop.killed", {{"pid", 42}}),
              "token refused: process 42 stopped");
}

TEST(I18n, PlaceholderNames) {
    // Per these cases, valid names are lower-case ASCII letters, digits and underscores, non-empty
    // and not starting with a digit. Capitals, spaces, hyphens and non-ASCII letters are rejected.
    const std::pair<std::string, bool> cases[] = {
        {"port", true},  {"_", true},  {"a1_b", true}, {"", false},  {"1a", false},
        {"Port", false}, {" ", false}, {"a-b", false}, {"é", false}, {"pId", false},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(i18n::is_placeholder(name), ok) << name;
}

}  // namespace
}  // namespace tolvane
