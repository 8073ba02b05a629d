// Numbers read from JSON text keep their exact value: each is the double nearest to its text,
// and a double written and read back is the same double.
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tolvane {
namespace {

std::uint64_t bits(double d) {
    return std::bit_cast<std::uint64_t>(d);
}

double from_chars(std::string_view s) {
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    EXPECT_EQ(r.ec, std::errc{}) << s;
    return d;
}

TEST(JsonNumbers, EveryDoubleIsTheNearestToItsTextAndSurvivesWriteAndRead) {
    const char* texts[] = {
        "1765958400.4336457",       // a time in seconds with 17 digits
        "1765958400433.6457",       // the same in milliseconds
        "0.22323896460701453",      //
        "1797733321689.7239",       //
        "0.1",                      //
        "9007199254740993.0",       // 2^53 + 1: halfway, to even
        "9007199254740991.5",       //
        "9007199254740992.000001",  //
        "-9007199254740993.5",      //
        "2.2250738585072014e-308",  // smallest normal
        "2.2250738585072011e-308",  // largest subnormal
        "5e-324",                   // smallest subnormal
        "4.9406564584124654e-324",  //
        "2.4703282292062328e-324",  // just above half of it: rounds up, not to zero
        "1.7976931348623157e308",   // largest double
        "1.5E+300",                 //
        "-2.5e-7",                  //
        "12e-1",                    //
        "18446744073709551616",     // an integer too large for uint64
        "-9223372036854775809",     // an integer too small for int64
        "-0.0",                     //
        "0.30000000000000004",      //
    };
    for (std::string_view text : texts) {
        SCOPED_TRACE(text);
        const double want = from_chars(text);
        EXPECT_EQ(bits(json::number_value(text)), bits(want));

        auto doc = json::parse("[" + std::string(text) + "]");
        ASSERT_TRUE(doc);
        const auto& v = doc->as_array().at(0);
        ASSERT_TRUE(v.is_double());
        EXPECT_EQ(bits(v.get_double()), bits(want));

        std::string written = json::write(*doc);
        auto again = json::parse(written);
        ASSERT_TRUE(again) << written;
        ASSERT_TRUE(again->as_array().at(0).is_double()) << written;
        EXPECT_EQ(bits(again->as_array().at(0).get_double()), bits(want)) << written;
    }
}

TEST(JsonNumbers, IntegersKeepTheirKindAndDoublesInObjectsAreExactToo) {
    auto doc = json::parse(
        R"({"i":-9007199254740993,"u":18446744073709551615,"z":-0,"t":{"at":1765958400.4336457}})");
    ASSERT_TRUE(doc);
    const auto& o = doc->as_object();
    EXPECT_EQ(o.at("i").as_int64(), -9007199254740993);
    EXPECT_EQ(o.at("u").as_uint64(), 18446744073709551615u);
    EXPECT_EQ(o.at("z").as_int64(), 0);
    EXPECT_EQ(
        json::write(*doc),
        R"({"i":-9007199254740993,"t":{"at":1765958400.4336457},"u":18446744073709551615,"z":0})");
}

TEST(JsonNumbers, BeyondTheRangeOfDoubleGiveInfinityOrZeroWithTheSign) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double want;
    };
    const Case cases[] = {
        {"1e400", inf},
        {"-1e400", -inf},
        {"1.7976931348623159e308", inf},  // rounds past the largest double
        {"1000e306", inf},
        {"0.000000000000000000001e330", inf},
        {"-12345678901234567890e290", -inf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"2.4703282292062327e-324", 0.0},  // just below half the smallest subnormal
        {"123456789e-340", 0.0},
        {"-0.00001e-320", -0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bits(json::number_value(c.text)), bits(c.want));
        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc && doc->is_double());
        EXPECT_EQ(bits(doc->get_double()), bits(c.want));
    }
}

// A value read from outside compares equal to its stored copy (written, then read back) once
// its numbers beyond the range of double are given their written form, null.
TEST(JsonNumbers, NumbersBeyondDoubleTakeTheirWrittenForm) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"1e400", "null"},
        {"-1e400", "null"},
        {"1e-400", "0.0"},
        {R"({"a":1e400,"b":[0.5,-1e400,{"c":[1e400]}],"d":"1e400","e":7})",
         R"({"a":null,"b":[0.5,null,{"c":[null]}],"d":"1e400","e":7})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = json::parse(c.text);
        ASSERT_TRUE(read);
        auto stored = json::parse(json::write(*read));
        ASSERT_TRUE(stored);
        json::null_non_finite(*read);
        EXPECT_EQ(*read, *stored);
        EXPECT_EQ(json::write(*read), c.written);
    }
}

TEST(JsonNumbers, ParsingKeepsItsContract) {
    // The last of repeated keys wins; only white space may follow the document.
    auto doc = json::parse(R"({"a":1,"b":0.5,"a":2})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::write(*doc), R"({"a":2,"b":0.5})");
    EXPECT_TRUE(json::parse(" \n[1.25]\t\r\n "));
    for (std::string_view bad : {"", " ", "[1] x", "[1]]", "1.", "-", "01", ".5", "1e", "+1", "NaN",
                                 "[\"\xff\"]", "[1,]", "{\"a\"}", "1 2"}) {
        EXPECT_FALSE(json::parse(bad)) << bad;
    }
    EXPECT_FALSE(json::parse("[[[1.5]]]", 2));
    EXPECT_TRUE(json::parse("[[1.5]]", 2));
}

}  // namespace
}  // namespace tolvane
