// JSON helpers: bounded parsing, duplicate-key detection, ordered compact writing.
#include "util/json.hpp"

#include "util/file.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <vector>

namespace tolvane::json {

namespace {

// A SAX handler that collects the keys of the top-level object given more than once.
struct TopLevelKeys {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    using ec_t = boost::system::error_code;
    std::size_t depth = 0;  // open objects and arrays
    std::string key;
    std::set<std::string> seen;
    std::vector<std::string> repeated;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return ++depth, true; }
    bool on_object_end(std::size_t, ec_t&) { return --depth, true; }
    bool on_array_begin(ec_t&) { return ++depth, true; }
    bool on_array_end(std::size_t, ec_t&) { return --depth, true; }
    bool on_key_part(bj::string_view s, std::size_t, ec_t&) {
        if (depth == 1) key.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, ec_t&) {
        if (depth != 1) return true;
        key.append(s.data(), s.size());
        if (!seen.insert(key).second &&
            std::find(repeated.begin(), repeated.end(), key) == repeated.end()) {
            repeated.push_back(key);
        }
        key.clear();
        return true;
    }
    bool on_string_part(bj::string_view, std::size_t, ec_t&) { return true; }
    bool on_string(bj::string_view, std::size_t, ec_t&) { return true; }
    bool on_number_part(bj::string_view, ec_t&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, ec_t&) { return true; }
    bool on_uint64(std::uint64_t, bj::string_view, ec_t&) { return true; }
    bool on_double(double, bj::string_view, ec_t&) { return true; }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) { return true; }
    bool on_comment_part(bj::string_view, ec_t&) { return true; }
    bool on_comment(bj::string_view, ec_t&) { return true; }
};

void append_escaped(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void append_value(std::string& out, const bj::value& v, KeyOrder order) {
    switch (v.kind()) {
        case bj::kind::null:
            out += "null";
            break;
        case bj::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case bj::kind::int64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
            out.append(buf, r.ptr);
            break;
        }
        case bj::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
            out.append(buf, r.ptr);
            break;
        }
        case bj::kind::double_:
            append_double(out, v.get_double());
            break;
        case bj::kind::string:
            append_escaped(out, v.get_string());
            break;
        case bj::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                append_value(out, e, order);
            }
            out += ']';
            break;
        }
        case bj::kind::object: {
            const auto& obj = v.get_object();
            std::vector<const bj::key_value_pair*> entries;
            entries.reserve(obj.size());
            for (const auto& kv : obj)
                entries.push_back(&kv);
            if (order == KeyOrder::sorted) {
                std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
                    return std::string_view(a->key()) < std::string_view(b->key());
                });
            }
            out += '{';
            bool first = true;
            for (const auto* kv : entries) {
                if (!first) out += ',';
                first = false;
                append_escaped(out, kv->key());
                out += ':';
                append_value(out, kv->value(), order);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::optional<bj::value> parse(std::string_view text, std::size_t max_depth) {
    bj::parse_options opt;
    opt.max_depth = max_depth;
    boost::system::error_code ec;
    bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, opt);
    if (ec) return std::nullopt;
    return v;
}

std::vector<std::string> repeated_top_level_keys(std::string_view text, std::size_t max_depth) {
    bj::parse_options opt;
    opt.max_depth = max_depth;
    bj::basic_parser<TopLevelKeys> p(opt);
    boost::system::error_code ec;
    p.write_some(false, text.data(), text.size(), ec);
    if (ec) return {};
    return std::move(p.handler().repeated);
}

std::optional<bj::value> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto text = util::read_regular_file(path, max_bytes);
    if (!text) return std::nullopt;
    return parse(*text);
}

void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    double mag = std::fabs(v);
    std::to_chars_result r;
    bool fixed = mag == 0.0 || (mag >= 1e-5 && mag < 1e16);
    if (fixed) {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    }
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    if (fixed) {
        out += s;
        if (s.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    // Scientific: "1.5e-07" -> "1.5e-7", "1e+21" -> "1e21".
    auto e = s.find('e');
    out += s.substr(0, e);
    out += 'e';
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
    bool negative = !exp.empty() && exp[0] == '-';
    if (negative) {
        out += '-';
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp[0] == '0')
        exp.remove_prefix(1);
    out += exp;
}

std::string write(const bj::value& value, KeyOrder order) {
    std::string out;
    append_value(out, value, order);
    return out;
}

const bj::value* find(const bj::object& obj, std::string_view key) {
    return obj.if_contains(bj::string_view(key.data(), key.size()));
}

std::optional<std::string> get_string(const bj::object& obj, std::string_view key) {
    const auto* v = find(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<bool> get_bool(const bj::object& obj, std::string_view key) {
    const auto* v = find(obj, key);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

std::optional<double> get_number(const bj::object& obj, std::string_view key) {
    const auto* v = find(obj, key);
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

std::optional<std::int64_t> get_int(const bj::object& obj, std::string_view key) {
    const auto* v = find(obj, key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

}  // namespace tolvane::json
