// Pure parsing and validation of what clients send to the API: query strings, numeric and real
// query parameters, the job route's body and argument rules, the timeline's kind list and body
// cut. No I/O and no state, so the fuzz target and the in-process tests call them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane::api {

// The error of every handler: an HTTP status and one of the API's message keys. The outer
// layer answers it with {"error": the key translated in the language of the moment}.
struct ApiError {
    unsigned status = 500;
    std::string key;
    bool operator==(const ApiError&) const = default;
};

// A value or the ApiError that refused it.
template <class T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(ApiError error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    const T& value() const { return std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const ApiError& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, ApiError> v_;
};

// Query parameters by name; of repeated names the last wins.
using QueryMap = std::map<std::string, std::string, std::less<>>;

// Reads a raw query string (the text after "?", without the "#" part) as
// application/x-www-form-urlencoded: pairs split at "&", name and value at the first "=",
// "+" read as a blank, "%XX" decoded. Absent when an escape is malformed or a decoded name or
// value is not valid UTF-8 (the server then refuses the request with a plain 400).
std::optional<QueryMap> parse_query(std::string_view raw);

// Decodes "%XX" escapes of one path segment; absent on a malformed escape or invalid UTF-8.
std::optional<std::string> decode_segment(std::string_view raw);

// The unsigned decimal parameter `name`: absent when missing or empty; an optional leading
// "+" then ASCII digits only, within the range of std::size_t; anything else (a blank, "-",
// a fraction, a lone "+", an overflow) is ApiError{400, "core.api.bad_param"}.
Result<std::optional<std::size_t>> num_param(const QueryMap& query, std::string_view name);

// Reads a real as the standard text-to-real conversion does: optional sign, digits with an
// optional fraction and exponent, or "inf"/"infinity"/"nan" in any case; nothing else around.
// Overflow gives an infinity, underflow zero, each with the sign. Absent when the text does
// not read.
std::optional<double> parse_real(std::string_view text);

// The timeline's "since": its real value when present and not empty, `now - 86400` when
// absent or empty, ApiError{400, "core.api.bad_param"} when it does not read.
Result<double> since_param(const QueryMap& query, double now);

// `n` held within [lo, hi].
std::size_t bounded(std::size_t n, std::size_t lo, std::size_t hi);

// The timeline's kinds: split at ",", each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> split_kinds(std::string_view kinds);

// When `max` is not 0 and `body` has more than `max` characters (scalar values), keeps its
// first `max` and appends "…". The text is expected to be valid UTF-8.
void cut_body(std::string& body, std::size_t max);

// The job names the API may start.
bool is_known_job(std::string_view job);

// The arguments of a job request body: the string elements of the array under "args", in
// order; no arguments when the body is empty, not JSON, not an object or has no such array.
std::vector<std::string> job_args_from_body(std::string_view body);

// Whether the API accepts `args` for `job`: "session-summary" one id of 1-64 ASCII letters,
// digits or "-"; "brisko-refresh" none; "wa-summarize" none or "--max" and 1-3 ASCII digits.
// Every other job name is refused.
bool validate_job_args(std::string_view job, const std::vector<std::string>& args);

}  // namespace tolvane::api
