// JSON reading and writing shared by the whole program, on Boost.JSON.
// Reading never throws and limits nesting; writing gives keys in byte order (or in insertion
// order where a format asks for it) and numbers in their shortest round-trip decimal form.
// Every number text is read to its nearest double, so a double written and read back is the
// same double.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::json {

namespace bj = boost::json;

// Deep enough for every real document we read; a nesting bomb fails like invalid JSON.
inline constexpr std::size_t default_max_depth = 128;

// Parses `text` as one JSON document. Absent on invalid JSON, invalid UTF-8 or nesting
// beyond `max_depth`. Integers that fit stay int64 (or uint64); other numbers are doubles,
// each the nearest to its text.
std::optional<bj::value> parse(std::string_view text, std::size_t max_depth = default_max_depth);

// The double nearest to `text`, a valid JSON number (or decimal digits of the same shape
// whose integer or fraction part may be empty); beyond the range of double, infinity or zero
// with the number's sign. Any handler of Boost.JSON's basic_parser that keeps doubles reads
// them through this: the parser's own value may be one unit off in the last digit.
double number_value(std::string_view text);

// The keys that the top-level object of `text` holds more than once (Boost.JSON keeps only the
// last of them), each named once, in order of their second occurrence. Keys of nested objects
// are not looked at. Empty for text that is not an object or not valid JSON.
std::vector<std::string> repeated_top_level_keys(std::string_view text,
                                                 std::size_t max_depth = default_max_depth);

// Reads a whole file and parses it; absent when unreadable or invalid.
// `max_bytes` guards against huge files (absent when larger).
std::optional<bj::value> read_file(const std::filesystem::path& path,
                                   std::size_t max_bytes = 16u << 20);

enum class KeyOrder { sorted, insertion };

// Compact JSON text. With KeyOrder::sorted, object keys come out in ascending byte order.
// Doubles are written in shortest round-trip decimal form ("1748772000.123", "2.0"),
// never with an exponent unless the magnitude needs one; NaN and infinities become null.
std::string write(const bj::value& value, KeyOrder order = KeyOrder::sorted);

// Appends a double in the form `write` uses.
void append_double(std::string& out, double v);

// Replaces, at every depth, each double that is not finite (a number beyond the range of
// double reads as an infinity) by null, the form `write` gives it: a value read from outside
// then equals its written and re-read copy.
void null_non_finite(bj::value& value);

// Small typed accessors: absent when the key is missing or of another type.
const bj::value* find(const bj::object& obj, std::string_view key);
std::optional<std::string> get_string(const bj::object& obj, std::string_view key);
std::optional<bool> get_bool(const bj::object& obj, std::string_view key);
std::optional<double> get_number(const bj::object& obj, std::string_view key);     // int or double
std::optional<std::int64_t> get_int(const bj::object& obj, std::string_view key);  // integral only

}  // namespace tolvane::json
