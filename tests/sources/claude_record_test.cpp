// The streaming record reader gives what reading the whole line into a JSON value gives.
#include "sources/claude_record.hpp"
#include "sources/claude.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

namespace tolvane::sources::claude {
namespace {

namespace bj = boost::json;

// The same fields, read from the whole document.
std::optional<Record> reference(std::string_view line) {
    // When the whole line is not valid JSON, read_record must also return nothing.
    auto doc = json::parse(line);
    if (!doc) return std::nullopt;
    Record r;
    const auto* obj = doc->if_object();
    // Valid JSON that is not an object still gives a Record, with every field empty; the array
    // line and the bare string line rely on this.
    if (!obj) return r;
    r.type = json::get_string(*obj, "type");
    r.cwd = json::get_string(*obj, "cwd");
    r.timestamp = json::get_string(*obj, "timestamp");
    r.custom_title = json::get_string(*obj, "customTitle");
    r.ai_title = json::get_string(*obj, "aiTitle");
    r.title = json::get_string(*obj, "title");
    r.summary = json::get_string(*obj, "summary");
    // Only a JSON boolean counts, so an "isSidechain" of "true" as a string reads as false.
    r.is_meta = json::get_bool(*obj, "isMeta").value_or(false);
    r.is_sidechain = json::get_bool(*obj, "isSidechain").value_or(false);
    // Text is taken only when "message" is an object holding "content". text_of turns either a
    // string or a list of parts into text.
    if (const auto* m = obj->if_contains("message"); m && m->is_object())
        if (const auto* c = m->get_object().if_contains("content")) r.text = text_of(*c);
    return r;
}

// Each line probes a case the streaming reader could get wrong: duplicate keys, tool_use input
// that looks like text, a nested "data" object with its own fields, escaped keys and values, a
// long unmatched key, invalid UTF-8, multibyte text, and surrounding or trailing text.
TEST(ClaudeRecord, SameAsTheWholeDocument) {
    const char* lines[] = {
        R"({"type":"user","cwd":"/p","timestamp":"t","message":{"content":"hello"}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","input":{"type":"text","text":"no"}},{"text":"b","type":"text"},"s",{"type":"text","text":1},{"type":"text"}]}})",
        R"({"type":"user","type":"assistant","cwd":"/a","cwd":5})",
        R"({"message":{"content":"first"},"message":{"content":[{"type":"text","text":"second"}]},"type":"user"})",
        R"({"message":{"content":"first"},"message":7,"type":"user"})",
        R"({"message":{"content":"x","content":null},"type":"user"})",
        R"({"message":{"content":{"type":"text","text":"object"}},"type":"user"})",
        R"({"message":"not an object","type":"user"})",
        R"({"\u0074ype":"us\u0065r","message":{"cont\u0065nt":"esc\"aped\n"}})",
        R"({"isMeta":true,"isSidechain":"true","type":"user"})",
        R"({"isMeta":true,"isMeta":false,"isSidechain":true,"type":"assistant"})",
        R"({"data":{"type":"user","cwd":"/deep","message":{"content":"deep"}},"type":"progress"})",
        R"({"type":"custom-title","customTitle":"C","aiTitle":"A","title":"T","summary":"S"})",
        R"({"type":"summary","summary":["x"],"title":null})",
        R"({"averyveryverylongkeythatisnotfollowed":"x","type":"user","message":{"content":"ok"}})",
        R"({"message":{"content":[{"type":"text","text":"a","type":"image"}]},"type":"user"})",
        R"(["type","user"])",
        R"("just a string")",
        R"(  {"type":"user"}  )",
        R"({"type":"user"} extra)",
        R"({"type":"user",})",
        R"({"type":"user")",
        "{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}",
        R"({"type":"user","message":{"content":"日本語 é"}})",
    };
    // Every field is compared against the whole-document reading, and the line itself is the
    // failure message.
    for (const char* line : lines) {
        auto got = read_record(line);
        auto want = reference(line);
        ASSERT_EQ(got.has_value(), want.has_value()) << line;
        if (!got) continue;
        EXPECT_EQ(got->type, want->type) << line;
        EXPECT_EQ(got->cwd, want->cwd) << line;
        EXPECT_EQ(got->timestamp, want->timestamp) << line;
        EXPECT_EQ(got->custom_title, want->custom_title) << line;
        EXPECT_EQ(got->ai_title, want->ai_title) << line;
        EXPECT_EQ(got->title, want->title) << line;
        EXPECT_EQ(got->summary, want->summary) << line;
        EXPECT_EQ(got->is_meta, want->is_meta) << line;
        EXPECT_EQ(got->is_sidechain, want->is_sidechain) << line;
        EXPECT_EQ(got->text, want->text) << line;
    }
}

TEST(ClaudeRecord, DeepNestingFailsCleanly) {
    // A valid prefix followed by 100000 open brackets: the reader must give up and return nothing.
    std::string bomb = R"({"type":"user","x":)" + std::string(100000, '[');
    EXPECT_FALSE(read_record(bomb));
}

}  // namespace
}  // namespace tolvane::sources::claude
