// Query strings, numeric parameters and the job route's rules: pure functions over text.
// Called by the handlers (on the request's task) and by the fuzz target.
#include "api/params.hpp"

#include "util/json.hpp"
#include "util/text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace tolvane::api {

namespace {

// Gives -1 for anything that is not an ASCII hex digit, which percent_decode reads as a malformed
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes `raw`; with `plus_is_space`, "+" becomes a blank (form encoding).
std::optional<std::string> percent_decode(std::string_view raw, bool plus_is_space) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            // A "%" needs two more characters: "%4" at the end of the text makes the whole decode
            // absent.
            if (i + 2 >= raw.size()) return std::nullopt;
            int hi = hex_value(raw[i + 1]);
            int lo = hex_value(raw[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // The decoded bytes are checked as a whole, so "%C3%A9" passes while a lone "%C3" fails.
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

ApiError bad_param() {
    return ApiError{400, "core.api.bad_param"};
}

// Both length bounds are inclusive.
bool ascii_digits(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Folds only ASCII letters; any other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::optional<QueryMap> parse_query(std::string_view raw) {
    QueryMap out;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        // Empty pairs from "&&" or a trailing "&" are skipped; a pair without "=" gets the empty
        // value.
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto name = percent_decode(pair.substr(0, eq), true);
        auto value = percent_decode(
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        // One malformed pair makes the whole query absent, not just that pair.
        if (!name || !value) return std::nullopt;
        // Repeated names keep the last value: "n=1&n=2" gives "2".
        out.insert_or_assign(std::move(*name), std::move(*value));
    }
    return out;
}

std::optional<std::string> decode_segment(std::string_view raw) {
    return percent_decode(raw, false);
}

Result<std::optional<std::size_t>> num_param(const QueryMap& query, std::string_view name) {
    auto it = query.find(name);
    if (it == query.end() || it->second.empty()) return std::optional<std::size_t>{};
    std::string_view digits = it->second;
    // After one leading "+" is dropped, the digit loop means from_chars never sees a sign; "+5" is
    // 5 while "+", " 5" and "-1" are 400.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return bad_param();
    for (char c : digits)
        if (c < '0' || c > '9') return bad_param();
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A value beyond std::size_t, such as 18446744073709551616 on a 64-bit build, fails here as
    // out of range and is 400.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return bad_param();
    return std::optional<std::size_t>{n};
}

std::optional<double> parse_real(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    std::string_view rest = text;
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    // Words first: from_chars would also take them, but only in part ("infinity" vs "inf").
    if (iequals(rest, "inf") || iequals(rest, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Digits, at most one ".", then an optional exponent with digits: nothing else.
    std::size_t i = 0, mantissa_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
        ++i, ++mantissa_digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
            ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
            ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != rest.size()) return std::nullopt;
    double v = 0;
    auto [end, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of double: infinity or zero, as every number the program reads.
        v = json::number_value(rest);
    } else if (ec != std::errc{} || end != rest.data() + rest.size()) {
        return std::nullopt;
    }
    // The sign is stripped before conversion and applied here, so "-0" gives negative zero and
    // "-nan" a NaN.
    return negative ? -v : v;
}

Result<double> since_param(const QueryMap& query, double now) {
    auto it = query.find("since");
    // Example: with `now` 1000000 an absent or empty "since" gives 913600; a read value is
    // returned as is, even negative, infinite or NaN.
    if (it == query.end() || it->second.empty()) return now - 86400.0;
    auto v = parse_real(it->second);
    if (!v) return bad_param();
    return *v;
}

// Expects lo <= hi; otherwise the result depends on which test fires first.
std::size_t bounded(std::size_t n, std::size_t lo, std::size_t hi) {
    return n < lo ? lo : (n > hi ? hi : n);
}

// " a, ,b," gives ["a", "b"]; an empty text gives no kinds.
std::vector<std::string> split_kinds(std::string_view kinds) {
    std::vector<std::string> out;
    while (true) {
        auto comma = kinds.find(',');
        auto piece = text::trim(kinds.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        kinds.remove_prefix(comma + 1);
    }
    return out;
}

void cut_body(std::string& body, std::size_t max) {
    if (max == 0 || text::length(body) <= max) return;
    // `prefix` gives the bytes of the first `max` characters: "héllo" with max 2 keeps "hé" (3
    // bytes) and then gets "…", which is added beyond the `max` characters.
    auto keep = text::prefix(body, max).size();
    body.resize(keep);
    body += "\u2026";
}

bool is_known_job(std::string_view job) {
    return job == "session-summary" || job == "brisko-refresh" || job == "wa-summarize";
}

std::vector<std::string> job_args_from_body(std::string_view body) {
    std::vector<std::string> args;
    if (body.empty()) return args;
    auto value = json::parse(body);
    if (!value || !value->is_object()) return args;
    auto* list = json::find(value->get_object(), "args");
    if (!list || !list->is_array()) return args;
    // Non-string elements are dropped silently: ["--max", 5] gives ["--max"], which validation
    // then refuses for "wa-summarize".
    for (const auto& element : list->get_array())
        if (element.is_string()) args.emplace_back(element.get_string());
    return args;
}

bool validate_job_args(std::string_view job, const std::vector<std::string>& args) {
    if (job == "session-summary") {
        // "abc-123" passes; "a_b", an empty id or a second argument is refused.
        if (args.size() != 1 || args[0].empty() || args[0].size() > 64) return false;
        for (char c : args[0]) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
            if (!ok) return false;
        }
        return true;
    }
    if (job == "brisko-refresh") return args.empty();
    if (job == "wa-summarize") {
        // "--max" "10" and "007" pass; "1000" is refused (four digits), as is "--max" alone.
        return args.empty() ||
               (args.size() == 2 && args[0] == "--max" && ascii_digits(args[1], 1, 3));
    }
    return false;
}

}  // namespace tolvane::api
