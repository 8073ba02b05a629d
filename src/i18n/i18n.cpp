// Translation: the two embedded catalogs are parsed once into maps, then every call picks the
// language afresh, finds the template (chosen catalog, English, the key itself) and replaces
// the placeholders with the named arguments. Called from every module that shows text.
#include "i18n/i18n.hpp"

#include "util/json.hpp"
#include "util/text.hpp"

#include <utility>

namespace tolvane::i18n {

namespace embedded {
extern const std::string_view en_json;
extern const std::string_view fr_json;
}  // namespace embedded

namespace {

// A catalog text as a map; anything but a JSON object of texts gives an empty map.
Catalog parse_catalog(std::string_view text) {
    Catalog out;
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return out;
    for (const auto& [key, value] : doc->get_object()) {
        if (!value.is_string()) return {};
        out.emplace(std::string(key), std::string(value.get_string()));
    }
    return out;
}

struct Catalogs {
    Catalog en = parse_catalog(embedded::en_json);
    Catalog fr = parse_catalog(embedded::fr_json);
};

const Catalogs& catalogs() {
    static const Catalogs instance;  // built once, other threads wait for it
    return instance;
}

template <class UserName>
std::string render(std::string_view lang, std::string_view key, const Arg* args, std::size_t nargs,
                   UserName&& user_name) {
    // Choose the template: the language's catalog, else English, else the key itself.
    std::string_view tpl = key;
    const Catalog& chosen = catalog(lang);
    if (auto it = chosen.find(key); it != chosen.end()) {
        tpl = it->second;
    } else if (auto en = catalogs().en.find(key); en != catalogs().en.end()) {
        tpl = en->second;
    }

    // Copy it, replacing each valid placeholder that has a value; inserted text is not rescanned.
    std::string out;
    out.reserve(tpl.size() + 16);
    std::size_t i = 0;
    while (i < tpl.size()) {
        char c = tpl[i];
        if (c != '{') {
            out += c;
            ++i;
            continue;
        }
        std::size_t close = tpl.find('}', i + 1);
        if (close != std::string_view::npos) {
            std::string_view name = tpl.substr(i + 1, close - i - 1);
            if (is_placeholder(name)) {
                const Arg* found = nullptr;
                for (std::size_t a = 0; a < nargs && !found; ++a) {
                    if (args[a].name == name) found = &args[a];
                }
                if (found) {
                    out += found->value;
                    i = close + 1;
                    continue;
                }
                if (name == "user") {
                    out += user_name();
                    i = close + 1;
                    continue;
                }
            }
        }
        out += '{';  // not replaced: copy the brace and go on after it
        ++i;
    }
    return out;
}

}  // namespace

Arg::Arg(std::string_view n, const std::filesystem::path& v)
    : name(n), value(text::to_valid_utf8(v.native())) {}

std::string t(const config::Paths& paths, std::string_view key, std::initializer_list<Arg> args) {
    return render(lang(paths), key, args.begin(), args.size(),
                  [&] { return config::user_name(paths); });
}

std::string t(const config::Paths& paths, std::string_view key, const std::vector<Arg>& args) {
    return render(lang(paths), key, args.data(), args.size(),
                  [&] { return config::user_name(paths); });
}

std::string t(std::string_view lang, std::string_view key, std::initializer_list<Arg> args) {
    return render(lang, key, args.begin(), args.size(),
                  [] { return config::user_name(config::Paths::detect()); });
}

std::string t(std::string_view lang, std::string_view key, const std::vector<Arg>& args) {
    return render(lang, key, args.data(), args.size(),
                  [] { return config::user_name(config::Paths::detect()); });
}

std::string lang(const config::Paths& paths) {
    if (auto env = config::strict_env("TOLVANE_LANG")) {
        if (auto code = clean(*env)) return *code;
    }
    if (auto v = json::get_string(config::read_config(paths), "language")) {
        if (auto code = clean(*v)) return *code;
    }
    return "en";
}

std::optional<std::string> clean(std::string_view raw) {
    std::string lowered = text::lower(text::trim(raw));
    std::string_view head = text::prefix(lowered, 2);
    if (head == "en" || head == "fr") return std::string(head);
    return std::nullopt;
}

const Catalog& catalog(std::string_view lang) {
    return lang == "fr" ? catalogs().fr : catalogs().en;
}

bool is_placeholder(std::string_view name) {
    if (name.empty()) return false;
    auto lower_or_underscore = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
    if (!lower_or_underscore(name.front())) return false;
    for (char c : name.substr(1)) {
        if (!lower_or_underscore(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

}  // namespace tolvane::i18n
