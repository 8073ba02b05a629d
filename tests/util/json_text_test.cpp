/*
 * Checks JSON writing and parsing limits, the UTF-8 text helpers and the one-line error chain.
 * json::write sorts object keys unless insertion order is asked for. parse accepts repeated keys,
 * and repeated_top_level_keys reports them for the outermost object only. The text helpers count
 * and cut by character rather than byte, and rethrow_with_context puts its context before the
 * inner message, joined by ": ".
 */
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(Json, WritesSortedKeysAndShortestNumbers) {
    auto v = json::parse(R"({"b":1,"a":{"z":2.0,"y":1748772000.123},"c":[null,true,"x\n"]})");
    ASSERT_TRUE(v);
    // The 2.0 keeps its fraction when written, so a whole double is still written as a double, not
    // as the integer 2.
    EXPECT_EQ(json::write(*v), R"({"a":{"y":1748772000.123,"z":2.0},"b":1,"c":[null,true,"x\n"]})");
    EXPECT_EQ(json::write(*v, json::KeyOrder::insertion),
              R"({"b":1,"a":{"z":2.0,"y":1748772000.123},"c":[null,true,"x\n"]})");
}

TEST(Json, ParsingRefusesBadInput) {
    EXPECT_FALSE(json::parse("{"));
    EXPECT_FALSE(json::parse(std::string(100000, '[')));
    EXPECT_TRUE(json::parse(std::string(100, '[') + std::string(100, ']')));
    EXPECT_TRUE(json::parse(R"({"a":1,"a":2})"));
    using Keys = std::vector<std::string>;
    EXPECT_EQ(json::repeated_top_level_keys(R"({"a":1,"b":2,"a":3,"b":4,"a":5})"),
              (Keys{"a", "b"}));
    EXPECT_EQ(json::repeated_top_level_keys(R"({"o":{"k":1,"k":1},"p":[{"k":1},{"k":2}]})"),
              Keys{});
    EXPECT_EQ(json::repeated_top_level_keys(R"({"a":1,"a":)"), Keys{});  // not JSON
}

TEST(Text, Utf8RepairAndCuts) {
    EXPECT_EQ(text::to_valid_utf8("a\xff"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
    // Lengths and cuts count characters: "été" is five bytes but three characters, and a prefix of
    // 2 keeps "ét" whole.
    EXPECT_EQ(text::length("été"), 3u);
    EXPECT_EQ(text::prefix("été!", 2), "ét");
    EXPECT_EQ(text::suffix("été!", 2), "é!");
    EXPECT_EQ(text::lower("ÉCOLE Ünd"), "école ünd");
    EXPECT_EQ(text::upper_first("élodie"), "Élodie");
    // A no-break space counts as white space for trim, as the ideographic space does for
    // split_whitespace.
    EXPECT_EQ(text::trim("\u00a0 x y \t"), "x y");
    auto words = text::split_whitespace(" a\u3000b  c ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], "b");
}

TEST(Error, ChainIsOneLine) {
    try {
        try {
            throw std::runtime_error("permission denied");
        } catch (...) {
            rethrow_with_context("could not write the token /x");
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(error_chain(e), "could not write the token /x: permission denied");
    }
}

}  // namespace
}  // namespace tolvane
