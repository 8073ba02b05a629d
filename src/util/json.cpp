// JSON helpers: bounded parsing, duplicate-key detection, ordered compact writing.
#include "util/json.hpp"

#include "util/file.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace tolvane::json {

namespace {

// Builds the document as Boost.JSON's own parser does, except that each double is read from
// its text.
class ValueBuilder {
  public:
    // basic_parser takes these limits from its handler and fails with an error when a document
    // goes beyond them. Here they are the largest sizes Boost.JSON's own containers can hold, so
    // anything parsed can be stored.
    static constexpr std::size_t max_object_size = bj::object::max_size();
    static constexpr std::size_t max_array_size = bj::array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();

    using ec_t = boost::system::error_code;

    // The value stack keeps the result in default storage and uses `temp` as scratch space while
    // it builds. reset must come before the first push, which is why the constructor calls it.
    ValueBuilder(unsigned char* temp, std::size_t size) : stack_({}, temp, size) { stack_.reset(); }

    // Called once the parser is done; hands over the single finished value left on the stack.
    bj::value release() { return stack_.release(); }

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return true; }
    // The last `n` keys and values pushed become the object, so members keep the order the parser
    // reported them in.
    bool on_object_end(std::size_t n, ec_t&) { return stack_.push_object(n), true; }
    bool on_array_begin(ec_t&) { return true; }
    bool on_array_end(std::size_t n, ec_t&) { return stack_.push_array(n), true; }
    bool on_key_part(bj::string_view s, std::size_t, ec_t&) { return stack_.push_chars(s), true; }
    bool on_key(bj::string_view s, std::size_t, ec_t&) { return stack_.push_key(s), true; }
    bool on_string_part(bj::string_view s, std::size_t, ec_t&) {
        return stack_.push_chars(s), true;
    }
    bool on_string(bj::string_view s, std::size_t, ec_t&) { return stack_.push_string(s), true; }
    // A number's text arrives in parts only when it spans two reads.
    bool on_number_part(bj::string_view s, ec_t&) {
        // Every part is collected, even though only doubles need their text. Integers arrive in
        // parts too, so on_int64 and on_uint64 have to clear it.
        return number_.append(s.data(), s.size()), true;
    }
    bool on_int64(std::int64_t i, bj::string_view, ec_t&) {
        // Drops this integer's parts so they are not put in front of the next double's text.
        number_.clear();
        return stack_.push_int64(i), true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, ec_t&) {
        number_.clear();
        return stack_.push_uint64(u), true;
    }
    // The parser's own double is ignored and the value is read from the text through number_value.
    // When the number came in one read, `s` is its whole text. Otherwise `s` is only the last part
    // and is appended to the collected parts first: "1." then "25" gives "1.25".
    bool on_double(double, bj::string_view s, ec_t&) {
        double d;
        if (number_.empty()) {
            d = number_value(std::string_view(s.data(), s.size()));
        } else {
            number_.append(s.data(), s.size());
            d = number_value(number_);
            number_.clear();
        }
        return stack_.push_double(d), true;
    }
    bool on_bool(bool b, ec_t&) { return stack_.push_bool(b), true; }
    bool on_null(ec_t&) { return stack_.push_null(), true; }
    // The parser calls a handler through the full set of callbacks, so the comment callbacks exist
    // and simply accept and drop what they get.
    bool on_comment_part(bj::string_view, ec_t&) { return true; }
    bool on_comment(bj::string_view, ec_t&) { return true; }

  private:
    bj::value_stack stack_;
    std::string number_;
};

// A SAX handler that collects the keys of the top-level object given more than once.
struct TopLevelKeys {
    // No size limits apply, because this handler keeps only keys and builds no values.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    using ec_t = boost::system::error_code;
    // Depth 1 means directly inside the top-level value. Only an object there has keys at that
    // depth; keys of an object inside a top-level array sit at depth 2 and are never counted.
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
        // A key split over reads comes in parts before on_key. Only parts at the top level are
        // kept, and on_key appends the last part.
        if (depth == 1) key.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, ec_t&) {
        if (depth != 1) return true;
        key.append(s.data(), s.size());
        // insert fails for a key seen before, and the find keeps a third or later occurrence from
        // listing it again. Keys a, b, a, a, b give [a, b], in order of each key's second
        // occurrence.
        if (!seen.insert(key).second &&
            std::find(repeated.begin(), repeated.end(), key) == repeated.end()) {
            repeated.push_back(key);
        }
        // Cleared so the next key's parts start from nothing.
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

// Writes `s` as a quoted JSON string. Quote, backslash and control characters below 0x20 are
// escaped. Every other byte, including 0x7F and the bytes of UTF-8 sequences, is copied as is, so
// UTF-8 validity is not checked here.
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

// Recursive writer behind `write`. `order` is passed down so nested objects are ordered the same
// way as the outer one.
void append_value(std::string& out, const bj::value& v, KeyOrder order) {
    switch (v.kind()) {
        case bj::kind::null:
            out += "null";
            break;
        case bj::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case bj::kind::int64: {
            // 24 bytes hold any int64 (at most 20 characters with the sign) or uint64 (at most 20
            // digits), so to_chars has room and r.ptr marks the end of the digits.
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
            // Pointers to the members are sorted, not the members themselves, so the object is
            // left as it is. With KeyOrder::insertion the pointers stay in the object's own order.
            std::vector<const bj::key_value_pair*> entries;
            entries.reserve(obj.size());
            for (const auto& kv : obj)
                entries.push_back(&kv);
            if (order == KeyOrder::sorted) {
                std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
                    // string_view comparison goes through char_traits<char>, which compares as
                    // unsigned char, giving byte order. Keys of one object are distinct, so the
                    // order is total.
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

// ValueBuilder is used so that doubles come from their text. `temp`, 4096 bytes in this stack
// frame, is only the builder's scratch space; the returned value does not live in it.
std::optional<bj::value> parse(std::string_view text, std::size_t max_depth) {
    bj::parse_options opt;
    opt.max_depth = max_depth;
    unsigned char temp[4096];
    bj::basic_parser<ValueBuilder> p(opt, temp, sizeof temp);
    boost::system::error_code ec;
    // `false` tells the parser that no more input follows, so a document cut short fails here
    // instead of waiting for more. The return value is the number of bytes consumed.
    std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    // Only white space may follow the document, and the parser takes it.
    if (ec || !p.done() || used != text.size()) return std::nullopt;
    return p.handler().release();
}

double number_value(std::string_view text) {
    double d = 0;
    const char* end = text.data() + text.size();
    // from_chars in general format accepts the JSON number shapes and rounds to the nearest
    // double. Only a result out of range falls through; any other outcome returns d as from_chars
    // left it.
    if (std::from_chars(text.data(), end, d).ec != std::errc::result_out_of_range) return d;

    // Out of range: the power of ten of the first significant digit tells too large from too
    // small. The text is a JSON number: -?digits(.digits)?([eE][+-]?digits)?
    bool negative = !text.empty() && text.front() == '-';
    // Before the exponent is added, `power` becomes the power of ten of the first nonzero digit.
    // Each integer digit after that digit raises it by one, and each fraction digit up to and
    // including it lowers it by one. "123" gives 2 and "0.001" gives -3.
    std::size_t i = negative ? 1 : 0;
    long long power = 0;
    bool found = false;
    bool fraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            fraction = true;
        } else if (fraction) {
            if (!found) --power;
            found = found || text[i] != '0';
        } else if (found || text[i] != '0') {
            if (found) ++power;
            found = true;
        }
    }
    // `i` stopped at the exponent marker, and the exponent's value is added to the digit power.
    // "1e400" gives 400 and "0.001e-400" gives -403.
    if (i < text.size()) {
        std::string_view exp = text.substr(i + 1);
        bool exp_negative = !exp.empty() && exp.front() == '-';
        if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
        long long e = 0;
        // An exponent too long for long long fails to parse. It is then taken as one billion with
        // its sign, which still decides between infinity and zero.
        if (std::from_chars(exp.data(), exp.data() + exp.size(), e).ec != std::errc{})
            e = 1'000'000'000;  // beyond any count of digits we could be given
        power += exp_negative ? -e : e;
    }
    // A positive power means the value overflowed, otherwise it underflowed. The sign is kept, so
    // "-1e-400" gives -0.0.
    double magnitude = power > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

std::vector<std::string> repeated_top_level_keys(std::string_view text, std::size_t max_depth) {
    bj::parse_options opt;
    opt.max_depth = max_depth;
    // TopLevelKeys builds no value, so no scratch buffer is passed.
    bj::basic_parser<TopLevelKeys> p(opt);
    boost::system::error_code ec;
    p.write_some(false, text.data(), text.size(), ec);
    // On any parse error the keys found so far are dropped and the result is empty.
    if (ec) return {};
    return std::move(p.handler().repeated);
}

std::optional<bj::value> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto text = util::read_regular_file(path, max_bytes);
    if (!text) return std::nullopt;
    // Uses the default nesting limit. An unreadable file, a file that is too large and invalid
    // JSON all give the same empty result.
    return parse(*text);
}

void append_double(std::string& out, double v) {
    // Non-finite values have no JSON form and become null, the same choice null_non_finite makes.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    double mag = std::fabs(v);
    std::to_chars_result r;
    // Fixed notation is used for zero and for magnitudes in [1e-5, 1e16), scientific otherwise.
    // to_chars with a format but no precision gives the shortest text that reads back as the same
    // double, so 0.1 stays "0.1".
    bool fixed = mag == 0.0 || (mag >= 1e-5 && mag < 1e16);
    if (fixed) {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    }
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    if (fixed) {
        out += s;
        // A whole number has no point in fixed form. ".0" makes it read back as a double, so 2.0
        // gives "2.0" and -0.0 gives "-0.0".
        if (s.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    // Scientific: "1.5e-07" -> "1.5e-7", "1e+21" -> "1e21".
    auto e = s.find('e');
    out += s.substr(0, e);
    out += 'e';
    std::string_view exp = s.substr(e + 1);
    // to_chars writes an exponent sign and at least two exponent digits. The plus sign and leading
    // zeros are dropped, but one digit always stays.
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

void null_non_finite(bj::value& value) {
    switch (value.kind()) {
        case bj::kind::double_:
            // Integers, strings and other kinds are left unchanged; only non-finite doubles are
            // replaced.
            if (!std::isfinite(value.get_double())) value = nullptr;
            break;
        case bj::kind::array:
            for (auto& element : value.get_array())
                null_non_finite(element);
            break;
        case bj::kind::object:
            for (auto& kv : value.get_object())
                null_non_finite(kv.value());
            break;
        default:
            break;
    }
}

std::string write(const bj::value& value, KeyOrder order) {
    std::string out;
    append_value(out, value, order);
    return out;
}

const bj::value* find(const bj::object& obj, std::string_view key) {
    // Converts to Boost's string_view for if_contains. The pointer is null when the key is absent;
    // otherwise it points into `obj` and is valid only while `obj` is unchanged.
    return obj.if_contains(bj::string_view(key.data(), key.size()));
}

std::optional<std::string> get_string(const bj::object& obj, std::string_view key) {
    const auto* v = find(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    // Copies the text, so the result outlives `obj`.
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
    // Integers are converted to double, which rounds above 2^53: 9007199254740993 gives
    // 9007199254740992.
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

std::optional<std::int64_t> get_int(const bj::object& obj, std::string_view key) {
    const auto* v = find(obj, key);
    if (!v) return std::nullopt;
    // A double is never accepted, not even 2.0. A uint64 counts only when it fits in int64.
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

}  // namespace tolvane::json
