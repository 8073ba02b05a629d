/*
 * Checks that every CoreEvent variant gives its type name and a JSON object whose keys come out
 * sorted, whether written by the project's json::write or by Boost's serialize. It also checks
 * that copying a CoreEvent copies the value it holds.
 */
#include "events/core_event.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace tolvane::events {
namespace {

TEST(CoreEvent, JsonFormsOfEveryVariant) {
    struct Case {
        CoreEvent event;
        std::string_view type;
        std::string_view json;
    };
    // The two JobFinished cases show that an empty session leaves the "session" key out rather
    // than writing null. The announcement case shows that quotes and newlines come out escaped.
    const Case cases[] = {
        {ItemsIndexed{"claude", 3}, "items_indexed",
         R"({"count":3,"source":"claude","type":"items_indexed"})"},
        {SessionState{"s1", "waiting", "T", "/p"}, "session_state",
         R"({"id":"s1","project":"/p","state":"waiting","title":"T","type":"session_state"})"},
        {JobFinished{"wa-summarize", false, std::nullopt}, "job_finished",
         R"({"job":"wa-summarize","ok":false,"type":"job_finished"})"},
        {JobFinished{"session-summary", true, "s9"}, "job_finished",
         R"({"job":"session-summary","ok":true,"session":"s9","type":"job_finished"})"},
        {Announcement{"say \"hi\"\nnow"}, "announcement",
         R"({"text":"say \"hi\"\nnow","type":"announcement"})"},
        {DorvikDecision{"d1", "shop", "refund", "Refund 3 €"}, "dorvik_decision",
         R"({"id":"d1","preview":"Refund 3 €","project":"shop","tool":"refund","type":"dorvik_decision"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(type_name(c.event), c.type);
        auto v = to_json(c.event);
        EXPECT_EQ(json::write(v), c.json);
        // Keys are inserted in byte order, so plain serialisation gives the same text.
        EXPECT_EQ(boost::json::serialize(v), c.json);
    }
}

TEST(CoreEvent, CopiesAreIndependent) {
    CoreEvent a = SessionState{"s1", "done", "title", "p"};
    CoreEvent b = a;
    // Changing the original after the copy shows that b holds its own SessionState and does not
    // share a's.
    std::get<SessionState>(a).title = "changed";
    EXPECT_EQ(std::get<SessionState>(b).title, "title");
}

}  // namespace
}  // namespace tolvane::events
