// The pure readers of the API as tables: query strings and parameters, job rules, hook bodies,
// the route table and the bearer comparison.
#include "api/params.hpp"
#include "api/api.hpp"
#include "api/hook.hpp"
#include "api/token.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace tolvane;
using namespace tolvane::api;

namespace {

QueryMap q(std::initializer_list<std::pair<const std::string, std::string>> pairs) {
    return QueryMap(pairs);
}

}  // namespace

TEST(Query, ReadsFormEncodingAndRefusesBadEscapesAndInvalidUtf8) {
    struct Case {
        std::string raw;
        std::optional<QueryMap> want;
    };
    // Each row parses one raw string; `nullopt` means refusal. A `+` decodes to a space, but `%2B`
    // decodes to a literal plus that is not turned into a space again. A name without `=` gets an
    // empty value, and the empty piece between `&&` is skipped. Only the first `=` splits a pair.
    // A truncated or non-hex escape is refused. So is a decoded byte run that is not UTF-8, in a
    // name as well as in a value.
    std::vector<Case> cases = {
        {"", QueryMap{}},
        {"q=hello+world&limit=5", q({{"q", "hello world"}, {"limit", "5"}})},
        {"limit=%2B7", q({{"limit", "+7"}})},
        {"a=1&a=2", q({{"a", "2"}})},  // the last of repeated names wins
        {"flag&&x=", q({{"flag", ""}, {"x", ""}})},
        {"q=%C3%A9t%C3%A9", q({{"q", "été"}})},
        {"q=a=b", q({{"q", "a=b"}})},
        {"q=%", std::nullopt},
        {"q=%4", std::nullopt},
        {"q=%zz", std::nullopt},
        {"q=%FF", std::nullopt},  // not UTF-8 once decoded
        {"%C3=1", std::nullopt},
    };
    // The raw string goes into the failure message, so a failing row names itself.
    for (const auto& c : cases)
        EXPECT_EQ(parse_query(c.raw), c.want) << c.raw;
}

TEST(Query, NumParamTable) {
    struct Case {
        std::string value;
        std::optional<std::size_t> want;  // with ok
        bool ok;
    };
    // An empty value counts as absent and is still ok. One leading plus and leading zeros are
    // accepted. The top row, 18446744073709551615, only fits a 64-bit `size_t`, and one more
    // overflows and is refused. Signs other than a single plus, fractions, spaces, hex prefixes
    // and non-ASCII digits are all refused.
    std::vector<Case> cases = {
        {"", std::nullopt, true},
        {"7", 7, true},
        {"+7", 7, true},
        {"007", 7, true},
        {"18446744073709551615", std::numeric_limits<std::size_t>::max(), true},
        {"18446744073709551616", std::nullopt, false},
        {"-1", std::nullopt, false},
        {"1.5", std::nullopt, false},
        {" 3", std::nullopt, false},
        {"3 ", std::nullopt, false},
        {"+", std::nullopt, false},
        {"++1", std::nullopt, false},
        {"0x10", std::nullopt, false},
        {"١", std::nullopt, false},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        auto r = num_param(q({{"limit", c.value}}), "limit");
        // `ASSERT` stops the row before `value()` or `error()` is read from the wrong alternative.
        ASSERT_EQ(r.ok(), c.ok) << c.value;
        if (c.ok)
            EXPECT_EQ(r.value(), c.want) << c.value;
        else
            EXPECT_EQ(r.error(), (ApiError{400, "core.api.bad_param"})) << c.value;
    }
    // A name missing from the map is ok with no value, the same as an empty one.
    auto missing = num_param(QueryMap{}, "limit");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing.value());
}

TEST(Query, SinceTable) {
    struct Case {
        std::string value;
        std::optional<double> want;  // absent: refused
    };
    double inf = std::numeric_limits<double>::infinity();
    // Accepted forms include an optional sign, a leading or trailing dot, an exponent in either
    // case, and `inf` or `Infinity`. Overflow gives a signed infinity and underflow a signed zero.
    // For example, "1" followed by 500 zeros and then "e-100" is 1e400, which is above the largest
    // double, so it gives infinity despite the negative exponent. Hex floats and a dangling `e`
    // are refused.
    std::vector<Case> cases = {
        {"1748772000.5", 1748772000.5},
        {"+1.5", 1.5},
        {"-2", -2.0},
        {"1e3", 1000.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1E-2", 0.01},
        {"inf", inf},
        {"-Infinity", -inf},
        {"1e999", inf},
        {"1e-999", 0.0},
        {"-1e-999", -0.0},
        // Beyond the range of double, told by the value, not by the exponent's sign alone.
        {"0." + std::string(400, '0') + "1", 0.0},
        {"-0." + std::string(400, '0') + "1", -0.0},
        {"1" + std::string(500, '0') + "e-100", inf},
        {"-1" + std::string(500, '0') + "e-100", -inf},
        {"." + std::string(400, '0') + "1e+1", 0.0},
        {"5e-324", 5e-324},
        {"abc", std::nullopt},
        {"1.2.3", std::nullopt},
        {" 1", std::nullopt},
        {"1e", std::nullopt},
        {"0x1p3", std::nullopt},
        {"+", std::nullopt},
        {".", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = since_param(q({{"since", c.value}}), 5000.0);
        ASSERT_EQ(r.ok(), c.want.has_value()) << c.value;
        if (c.want) {  // the same double, its sign included
            // `operator==` treats 0.0 and -0.0 as equal, so only their bit patterns can tell the
            // signed-zero rows apart.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value()),
                      std::bit_cast<std::uint64_t>(*c.want))
                << c.value;
        }
    }
    // NaN is accepted and passed through. It is checked with `isnan` because NaN never compares
    // equal to itself.
    auto nan = since_param(q({{"since", "NaN"}}), 0);
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan(nan.value()));
    // Absent or empty: the last 24 hours.
    EXPECT_EQ(since_param(QueryMap{}, 100000.0).value(), 13600.0);
    // With `now` at 100000, the default is 100000 − 86400 = 13600.
    EXPECT_EQ(since_param(q({{"since", ""}}), 100000.0).value(), 13600.0);
}

TEST(Query, KindsBoundsAndBodyCut) {
    // Names are split on commas, each is trimmed of surrounding spaces, and empty names are
    // dropped.
    EXPECT_EQ(split_kinds(" a , b,,c "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(split_kinds(",,,").empty());
    EXPECT_TRUE(split_kinds("").empty());
    // `bounded` clamps into the closed range: 0 becomes the low 1, and 1000 becomes the high 100.
    EXPECT_EQ(bounded(0, 1, 100), 1u);
    EXPECT_EQ(bounded(1000, 1, 100), 100u);
    EXPECT_EQ(bounded(50, 1, 100), 50u);

    struct Case {
        std::string body;
        std::size_t max;
        std::string want;
    };
    // `cut_body` shortens in place to `max` characters and appends an ellipsis only when something
    // was cut. A `max` of 0 means no cut. Seven "é" (14 bytes) with `max` 3 keep 6 bytes plus the
    // ellipsis.
    std::vector<Case> cases = {
        {"abcdef", 5, "abcde…"},
        {"abcde", 5, "abcde"},
        {"abcdef", 0, "abcdef"},
        {"ééééééé", 3, "ééé…"},  // characters, not bytes
        {"", 3, ""},
    };
    // Each row is copied because `cut_body` changes its argument.
    for (auto c : cases) {
        cut_body(c.body, c.max);
        EXPECT_EQ(c.body, c.want);
    }
}

TEST(Jobs, ArgumentRulesTable) {
    using Args = std::vector<std::string>;
    struct Case {
        std::string job;
        Args args;
        bool ok;
    };
    // `session-summary` needs exactly one argument of 1 to 64 characters. ASCII letters, digits
    // and hyphens pass, while underscores and non-ASCII are refused. `brisko-refresh` takes no
    // arguments. `wa-summarize` takes none, or `--max` with a number; 999 passes and 1000, empty
    // or `9a` do not. Unknown jobs are always refused.
    std::vector<Case> cases = {
        {"session-summary", {"abc-DEF-123"}, true},
        {"session-summary", {std::string(64, 'a')}, true},
        {"session-summary", {std::string(65, 'a')}, false},
        {"session-summary", {""}, false},
        {"session-summary", {"a_b"}, false},
        {"session-summary", {"é"}, false},
        {"session-summary", {"a", "b"}, false},
        {"session-summary", {}, false},
        {"brisko-refresh", {}, true},
        {"brisko-refresh", {"x"}, false},
        {"wa-summarize", {}, true},
        {"wa-summarize", {"--max", "999"}, true},
        {"wa-summarize", {"--max", "7"}, true},
        {"wa-summarize", {"--max", "1000"}, false},
        {"wa-summarize", {"--max", ""}, false},
        {"wa-summarize", {"--max"}, false},
        {"wa-summarize", {"--max", "9a"}, false},
        {"other", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_job_args(c.job, c.args), c.ok) << c.job << " " << c.args.size();

    // Only the string elements of the `args` array are kept, so 50 and null vanish. A body that is
    // empty, not JSON, not an object, or whose `args` is not an array gives no arguments.
    EXPECT_EQ(job_args_from_body(R"({"args":["--max",50,"x",null]})"), (Args{"--max", "x"}));
    EXPECT_TRUE(job_args_from_body("").empty());
    EXPECT_TRUE(job_args_from_body("not json").empty());
    EXPECT_TRUE(job_args_from_body(R"({"args":"--max"})").empty());
    EXPECT_TRUE(job_args_from_body("[1,2]").empty());
}

TEST(Hook, BodyValidationTable) {
    struct Case {
        std::string body;
        bool ok;
    };
    // A hook needs a JSON object with a string `hook_event_name`, which may be empty, and a
    // non-empty string `session_id`. Deep nesting and text after the object are refused.
    std::vector<Case> cases = {
        {R"({"hook_event_name":"Stop","session_id":"s1"})", true},
        {R"({"hook_event_name":"","session_id":"s1"})", true},
        {R"({"hook_event_name":"Stop","session_id":""})", false},
        {R"({"hook_event_name":"Stop"})", false},
        {R"({"session_id":"s1"})", false},
        {R"({"hook_event_name":1,"session_id":"s1"})", false},
        {R"({"hook_event_name":"Stop","session_id":5})", false},
        {R"([{"hook_event_name":"Stop","session_id":"s1"}])", false},
        {"not json", false},
        {"", false},
        {std::string(100000, '[') + std::string(100000, ']'), false},
        {R"({"hook_event_name":"Stop","session_id":"s1"} x)", false},
    };
    // The second argument becomes the hook's `at`; it is irrelevant to validation.
    for (const auto& c : cases)
        EXPECT_EQ(parse_hook(c.body, 0).has_value(), c.ok) << c.body;
}

TEST(Hook, FieldsIdleAndPrompt) {
    auto h = parse_hook(R"({"hook_event_name":"Notification","session_id":"s","cwd":"/p",
        "message":"Claude is Waiting For Your Input now","notification_type":"other",
        "prompt":7,"extra":{"deep":[1]}})",
                        1234.5);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cwd, "/p");
    EXPECT_EQ(h->event, "Notification");
    EXPECT_EQ(h->at, 1234.5);
    // Idle here comes from the message, matched without regard to case.
    EXPECT_TRUE(h->idle);
    EXPECT_EQ(h->type, "other");
    EXPECT_FALSE(h->prompt);  // a number counts as absent

    struct Case {
        std::string extra;
        bool idle;
    };
    // A `notification_type` only counts as idle when it is exactly `idle_prompt`, case included. A
    // message sets idle only when it contains the waiting-for-input phrase. Null fields count as
    // absent.
    std::vector<Case> cases = {
        {R"("notification_type":"idle_prompt")", true},
        {R"("message":"Claude needs your permission to use Bash")", false},
        {R"("message":"WAITING FOR YOUR INPUT")", true},
        {R"("notification_type":"Idle_prompt")", false},
        {R"("message":null,"notification_type":null)", false},
    };
    for (const auto& c : cases) {
        auto hook =
            parse_hook(R"({"hook_event_name":"Notification","session_id":"s",)" + c.extra + "}", 0);
        ASSERT_TRUE(hook) << c.extra;
        EXPECT_EQ(hook->idle, c.idle) << c.extra;
    }

    // 600 two-byte characters make 1200 bytes, which is beyond the prompt's cap.
    std::string prompt;
    for (int i = 0; i < 600; ++i)
        prompt += "é";
    auto p = parse_hook(
        R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":")" + prompt + "\"}", 0);
    ASSERT_TRUE(p && p->prompt);
    EXPECT_EQ(*p->prompt, prompt.substr(0, 1000));  // 500 characters of 2 bytes
    // A missing `cwd` reads as an empty string.
    EXPECT_EQ(p->cwd, "");
}

TEST(Routes, TableMethodsAndFallbacks) {
    struct Case {
        std::string method, path;
        std::optional<Route> route;
        unsigned fallback;  // 404/405 when no route
        std::string allow;
    };
    // GET and HEAD share the same routes. Any other method on a known path, an unknown method like
    // BREW included, gets 405 with that path's Allow list. Unknown paths, a trailing slash, and an
    // empty or extra segment under `/jobs/` get 404 with an empty Allow.
    std::vector<Case> cases = {
        {"GET", "/health", Route::health, 0, "GET,HEAD"},
        {"HEAD", "/health", Route::health, 0, "GET,HEAD"},
        {"GET", "/ping", Route::ping, 0, "GET,HEAD"},
        {"POST", "/shutdown", Route::shutdown, 0, "POST"},
        {"GET", "/shutdown", std::nullopt, 405, "POST"},
        {"HEAD", "/shutdown", std::nullopt, 405, "POST"},
        {"POST", "/ping", std::nullopt, 405, "GET,HEAD"},
        {"BREW", "/ping", std::nullopt, 405, "GET,HEAD"},
        {"POST", "/events", Route::events, 0, "POST"},
        {"GET", "/stream", Route::stream, 0, "GET,HEAD"},
        {"POST", "/jobs/wa-summarize", Route::job, 0, "POST"},
        {"GET", "/jobs/x", std::nullopt, 405, "POST"},
        {"POST", "/jobs/", std::nullopt, 404, ""},
        {"POST", "/jobs/a/b", std::nullopt, 404, ""},
        {"GET", "/nope", std::nullopt, 404, ""},
        {"GET", "/ping/", std::nullopt, 404, ""},
        {"GET", "", std::nullopt, 404, ""},
    };
    for (const auto& c : cases) {
        auto m = match_route(c.method, c.path);
        EXPECT_EQ(m.route, c.route) << c.method << " " << c.path;
        if (!c.route) {
            // The fallback is only checked for rows that matched no route.
            auto r = fallback_reply(m);
            EXPECT_EQ(r.status, c.fallback) << c.method << " " << c.path;
            EXPECT_EQ(r.allow, c.allow) << c.method << " " << c.path;
        }
    }
    // The job segment is percent-decoded into `name`. An escape that decodes to invalid UTF-8 sets
    // `bad_segment` instead.
    EXPECT_EQ(match_route("POST", "/jobs/a%2Db").name, "a-b");
    EXPECT_TRUE(match_route("POST", "/jobs/%FF").bad_segment);
    EXPECT_FALSE(is_guarded(Route::health));
    EXPECT_TRUE(is_guarded(Route::ping));
    // A job route reads a body only for a known job name, and `silence` never reads one.
    EXPECT_TRUE(reads_body(Route::job, "brisko-refresh"));
    EXPECT_FALSE(reads_body(Route::job, "unknown"));
    EXPECT_FALSE(reads_body(Route::silence, ""));
}

TEST(Token, BearerComparisonTable) {
    std::string token(64, 'a');
    struct Case {
        std::optional<std::string> header;
        bool ok;
    };
    // The scheme must be exactly `Bearer` followed by one space. The token must then match in case
    // and length.
    std::vector<Case> cases = {
        {"Bearer " + token, true},
        {"bearer " + token, false},
        {"Bearer  " + token, false},
        {"Bearer " + std::string(64, 'A'), false},
        {"Bearer " + token + "a", false},
        {"Bearer " + token.substr(1), false},
        {token, false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> h;
        // The view points into the row's string, which outlives the call.
        if (c.header) h = *c.header;
        EXPECT_EQ(bearer_ok(h, token), c.ok) << c.header.value_or("(none)");
    }
}

TEST(StartTime, Rfc3339LocalShortestFraction) {
    using namespace std::chrono;
    ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
    ::tzset();
    // `duration_cast` truncates to the clock's tick, so the one-nanosecond row needs a nanosecond
    // `system_clock`.
    auto at = [](std::int64_t ns) {
        return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns)));
    };
    // A zero fraction is omitted. Otherwise the shortest of 3, 6 or 9 digits that holds it is
    // used: 1.5 s gives ".500", and 1.000001 s gives ".000001".
    EXPECT_EQ(rfc3339_local(at(0)), "1970-01-01T02:00:00+02:00");
    EXPECT_EQ(rfc3339_local(at(1500000000)), "1970-01-01T02:00:01.500+02:00");
    EXPECT_EQ(rfc3339_local(at(1000001000)), "1970-01-01T02:00:01.000001+02:00");
    EXPECT_EQ(rfc3339_local(at(1000000001)), "1970-01-01T02:00:01.000000001+02:00");
    ::setenv("TZ", "ABC+5:30", 1);
    ::tzset();
    // In POSIX TZ syntax, "+5:30" means west of UTC, so the epoch shows as the previous evening at
    // -05:30. TZ is unset afterwards so later tests use the system zone.
    EXPECT_EQ(rfc3339_local(at(0)), "1969-12-31T18:30:00-05:30");
    ::unsetenv("TZ");
    ::tzset();
}
