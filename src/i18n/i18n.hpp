// Message catalogs (English, French, embedded at build time) and translation of message keys
// with named arguments. The language is looked up afresh at each call (TOLVANE_LANG, else
// "language" of config.json, else "en"). Never fails; safe from any thread.
#pragma once

#include "config/config.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::i18n {

// One named argument of a message; the value is formatted with fmt ("{}"), paths as their
// display text (invalid UTF-8 replaced by U+FFFD, so a message is always valid text).
// Callers write `i18n::t(paths, "core.run.port_busy", {{"port", port}})`.
struct Arg {
    template <class T>
    Arg(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
    Arg(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Arg(std::string_view n, std::string_view v) : name(n), value(v) {}
    Arg(std::string_view n, const char* v) : name(n), value(v) {}
    Arg(std::string_view n, const std::filesystem::path& v);
    std::string name;
    std::string value;
};

using Catalog = std::map<std::string, std::string, std::less<>>;

// Translates `key` in the language of `paths` (see `lang`). The template is the key's text in
// that catalog, else in English, else the key itself. Each "{name}" with a valid placeholder
// name is replaced by the first argument of that name; "{user}" without one by
// config::user_name(paths); anything else stays as written. Inserted values are not rescanned.
std::string t(const config::Paths& paths, std::string_view key,
              std::initializer_list<Arg> args = {});
std::string t(const config::Paths& paths, std::string_view key, const std::vector<Arg>& args);

// Same with a language code used unchanged: only exactly "fr" is French. "{user}" falls back
// to config::user_name(Paths::detect()).
std::string t(std::string_view lang, std::string_view key, std::initializer_list<Arg> args = {});
std::string t(std::string_view lang, std::string_view key, const std::vector<Arg>& args);

// "en" or "fr": TOLVANE_LANG (read strictly) when `clean` accepts it, else "language" of
// config.json when a text that `clean` accepts, else "en".
std::string lang(const config::Paths& paths);

// Trimmed, lower-cased, first two characters: "en" or "fr", else absent.
std::optional<std::string> clean(std::string_view text);

// The French map for exactly "fr", else the English one. Built once, then read-only.
const Catalog& catalog(std::string_view lang);

// A lower-case letter or "_", then any of a-z, 0-9, "_". False for the empty text.
bool is_placeholder(std::string_view name);

}  // namespace tolvane::i18n
