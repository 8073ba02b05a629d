// JSON documents and number texts. Every number text is read to its nearest double (glibc's
// strtod, correctly rounded, is the reference); every document written and read back is the
// same document, bit for bit in its doubles.
#include "fuzz.hpp"
#include "util/json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tolvane::fuzz {

namespace {

namespace bj = boost::json;

std::uint64_t bits(double d) {
    return std::bit_cast<std::uint64_t>(d);
}

bool finite_everywhere(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::double_:
            return std::isfinite(v.get_double());
        case bj::kind::array:
            for (const auto& e : v.get_array())
                if (!finite_everywhere(e)) return false;
            return true;
        case bj::kind::object:
            for (const auto& kv : v.get_object())
                if (!finite_everywhere(kv.value())) return false;
            return true;
        default:
            return true;
    }
}

// Equal values of equal kinds, doubles bit for bit (so 0.0 and -0.0 differ); keys in any order.
bool same(const bj::value& a, const bj::value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case bj::kind::double_:
            return bits(a.get_double()) == bits(b.get_double());
        case bj::kind::array: {
            const auto &x = a.get_array(), &y = b.get_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same(x[i], y[i])) return false;
            return true;
        }
        case bj::kind::object: {
            const auto &x = a.get_object(), &y = b.get_object();
            if (x.size() != y.size()) return false;
            for (const auto& kv : x) {
                const auto* other = y.if_contains(kv.key());
                if (!other || !same(kv.value(), *other)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

void document(std::string_view input) {
    auto doc = json::parse(input);
    if (!doc) return;
    for (auto order : {json::KeyOrder::sorted, json::KeyOrder::insertion}) {
        std::string once = json::write(*doc, order);
        auto again = json::parse(once);
        FUZZ_CHECK(again);
        FUZZ_CHECK(json::write(*again, order) == once);
        // Infinities have no JSON text and are written as null.
        if (finite_everywhere(*doc)) FUZZ_CHECK(same(*doc, *again));
    }
}

// `text` is tried as one JSON number.
void number(const std::string& text) {
    auto doc = json::parse(text);
    if (!doc) return;
    FUZZ_CHECK(doc->is_number());
    const char* end = text.data() + text.size();
    if (doc->is_int64()) {
        std::int64_t i = 0;
        FUZZ_CHECK(std::from_chars(text.data(), end, i).ec == std::errc{});
        FUZZ_CHECK(doc->get_int64() == i);
        return;
    }
    if (doc->is_uint64()) {
        std::uint64_t u = 0;
        FUZZ_CHECK(std::from_chars(text.data(), end, u).ec == std::errc{});
        FUZZ_CHECK(doc->get_uint64() == u && u > static_cast<std::uint64_t>(INT64_MAX));
        return;
    }
    const double want = std::strtod(text.c_str(), nullptr);
    FUZZ_CHECK(bits(doc->get_double()) == bits(want));
    FUZZ_CHECK(bits(json::number_value(text)) == bits(want));
    double d = 0;
    auto r = std::from_chars(text.data(), end, d);
    if (r.ec == std::errc{}) {
        FUZZ_CHECK(r.ptr == end && bits(d) == bits(want));
    } else {
        FUZZ_CHECK(r.ec == std::errc::result_out_of_range && (std::isinf(want) || want == 0));
    }
    if (std::isfinite(want)) {
        auto back = json::parse(json::write(*doc));
        FUZZ_CHECK(back && back->is_double() && bits(back->get_double()) == bits(want));
    }
}

}  // namespace

void json_numbers(std::string_view input) {
    document(input);
    // The number characters of the input, alone: most inputs give a number text this way.
    std::string text;
    for (char c : input.substr(0, 1200)) {
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')
            text += c;
    }
    number(text);
}

}  // namespace tolvane::fuzz
