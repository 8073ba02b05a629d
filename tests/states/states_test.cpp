/*
 * Tests for the session-state helpers. derive and waiting_note turn an optional registry entry and
 * the latest hook event into a SessionStatus and a note, and is_waiting must agree with derive.
 * parse_registry_entry and parse_hook_event are strict JSON readers that refuse wrong types,
 * numbers out of range, repeated keys and trailing text, while write_hook_event writes the payload
 * they read back. read_json refuses missing paths, folders, FIFOs and oversized files, and
 * pid_alive checks a process id without reaching kill's zero or negative targets.
 */
#include "states/states.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace tolvane::states {
namespace {

// Builds an entry for session s1 with pid 42; status_updated_at defaults to 0, which the cases use
// as "no status time".
RegistryEntry entry(std::optional<std::string> status, double status_updated_at = 0) {
    RegistryEntry e;
    e.pid = 42;
    e.session_id = "s1";
    e.status = std::move(status);
    e.status_updated_at = status_updated_at;
    return e;
}

// Builds a hook event for session s1; every field but event has a default, so a case sets only
// what it tests.
HookEvent hook(std::string event, double at = 0, bool idle = false,
               std::optional<std::string> message = std::nullopt) {
    HookEvent h;
    h.session_id = "s1";
    h.event = std::move(event);
    h.at = at;
    h.idle = idle;
    h.message = std::move(message);
    return h;
}

TEST(States, DeriveAndNote) {
    struct Case {
        const char* name;
        std::optional<RegistryEntry> entry;
        std::optional<HookEvent> hook;
        SessionStatus state;
        std::string note;
    };
    // Times are in milliseconds, so t - 2000 is two seconds before the status update.
    const double t = 1'700'000'000'000.0;
    // No entry gives Closed; a notification gives Waiting when it is at most 2000 ms older than
    // the status time or that time is 0, but Idle when marked idle; statuses waiting, needs_input,
    // permission and blocked give Waiting; busy gives Working; no status with Stop gives Done;
    // anything else Idle.
    const Case cases[] = {
        {"no entry, stop hook", std::nullopt, hook("Stop"), SessionStatus::Closed, ""},
        {"no entry, notification", std::nullopt, hook("Notification", t, false, "m"),
         SessionStatus::Closed, ""},
        {"busy but fresh notification", entry("busy", t), hook("Notification", t, false, "ask"),
         SessionStatus::Waiting, "ask"},
        {"notification exactly 2000 ms older", entry("busy", t),
         hook("Notification", t - 2000, false, "m"), SessionStatus::Waiting, "m"},
        {"notification 2001 ms older", entry("busy", t), hook("Notification", t - 2001, false, "m"),
         SessionStatus::Working, ""},
        {"idle notification", entry("idle", t), hook("Notification", t, true, "m"),
         SessionStatus::Idle, ""},
        {"no status time, any notification", entry(std::nullopt, 0),
         hook("Notification", 0, false, "m"), SessionStatus::Waiting, "m"},
        {"status waiting beats stop", entry("waiting"), hook("Stop"), SessionStatus::Waiting, ""},
        {"status needs_input", entry("needs_input"), std::nullopt, SessionStatus::Waiting, ""},
        {"status permission", entry("permission"), std::nullopt, SessionStatus::Waiting, ""},
        {"status blocked, hook message not a notification", entry("blocked"),
         hook("Stop", 0, false, "why"), SessionStatus::Waiting, "why"},
        {"no status, stop", entry(std::nullopt), hook("Stop"), SessionStatus::Done, ""},
        {"capital Busy is not busy", entry("Busy"), std::nullopt, SessionStatus::Idle, ""},
        {"busy", entry("busy"), hook("Stop"), SessionStatus::Working, ""},
        {"event names are case-sensitive", entry(std::nullopt), hook("stop"), SessionStatus::Idle,
         ""},
        {"waiting status is case-sensitive", entry("Waiting"), std::nullopt, SessionStatus::Idle,
         ""},
        {"not waiting keeps no note", entry("idle"), hook("Stop", 0, false, "m"),
         SessionStatus::Done, ""},
    };
    // Only Waiting carries a note, taken from the hook's message whatever its event.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(derive(c.entry, c.hook), c.state);
        EXPECT_EQ(waiting_note(c.entry, c.hook), c.note);
        // is_waiting needs an entry, so it is checked only when one exists, and must agree with
        // derive.
        if (c.entry) {
            EXPECT_EQ(is_waiting(*c.entry, c.hook), c.state == SessionStatus::Waiting);
        }
    }
}

TEST(States, StatusTexts) {
    EXPECT_EQ(db::status_text(SessionStatus::Waiting), "waiting");
    EXPECT_EQ(db::status_text(SessionStatus::Closed), "closed");
    EXPECT_EQ(db::status_from_text("done"), SessionStatus::Done);
    // Parsing is case-sensitive, like derive's status matching.
    EXPECT_EQ(db::status_from_text("Done"), std::nullopt);
    // Waiting orders before Working in the enum.
    EXPECT_LT(SessionStatus::Waiting, SessionStatus::Working);
}

TEST(States, RegistryReader) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // pid must be an integer from 0 to 4294967295; null is allowed only for status; keys repeated
    // at the top level fail, while unknown values are skipped whole; trailing text, non-objects
    // and invalid UTF-8 fail.
    const Case cases[] = {
        {R"({"pid":42,"sessionId":"s","cwd":"/p","kind":"interactive","status":"busy",)"
         R"("name":"n","statusUpdatedAt":1700000000000.5})",
         true},
        {"  {}\n", true},
        {R"({"pid":"42"})", false},
        {R"({"pid":-1})", false},
        {R"({"pid":1.5})", false},
        {R"({"pid":4294967295})", true},
        {R"({"pid":4294967296})", false},
        {R"({"pid":null})", false},
        {R"({"status":null})", true},
        {R"({"status":3})", false},
        {R"({"sessionId":null})", false},
        {R"({"cwd":false})", false},
        {R"({"statusUpdatedAt":"1"})", false},
        {R"({"statusUpdatedAt":true})", false},
        {R"({"statusUpdatedAt":1e400})", false},  // beyond a double: no time to compare
        {R"({"statusUpdatedAt":-1e400})", false},
        {R"({"pid":1e400})", false},
        {R"({"x":{"deep":[1,2,{"y":null}]}})", true},
        {R"({"pid":1,"pid":2})", false},
        {R"({"x":1,"x":2})", false},               // any key given twice
        {R"({"x":{"a":1,"a":2},"pid":3})", true},  // unknown values are skipped whole
        {R"({"pid":1} x)", false},
        {R"({"pid":1}{})", false},
        {R"([1])", false},
        {"", false},
        {"\"text\"", false},
        {"{\"name\":\"\xff\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_registry_entry(c.text).has_value(), c.ok);
    }

    // The first case is parsed again to check that each camelCase key fills its field.
    auto e = parse_registry_entry(cases[0].text);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pid, 42u);
    EXPECT_EQ(e->session_id, "s");
    EXPECT_EQ(e->cwd, "/p");
    EXPECT_EQ(e->kind, "interactive");
    EXPECT_EQ(e->status, "busy");
    EXPECT_EQ(e->name, "n");
    // The fractional part of the millisecond time is kept.
    EXPECT_DOUBLE_EQ(e->status_updated_at, 1700000000000.5);

    // A null status and unknown keys leave every field at its default.
    auto d = parse_registry_entry(R"({"status":null,"x":1})");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, RegistryEntry{});
}

TEST(States, HookReaderAndPayload) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // idle must be a boolean and at a finite number; null is allowed for the text fields; a value
    // too small for a double reads as 0.
    const Case cases[] = {
        {R"({"session_id":"s1","cwd":"/p","event":"Stop","at":1234.5,"prompt":null,)"
         R"("message":null,"type":null,"idle":false})",
         true},
        {R"({"at":1700000000000})", true},
        {R"({"idle":"false"})", false},
        {R"({"idle":0})", false},
        {R"({"idle":null})", false},
        {R"({"at":null})", false},
        {R"({"at":1e400})", false},  // beyond a double: it would beat every later event
        {R"({"at":-1e400})", false},
        {R"({"at":1e-400})", true},  // below the smallest double: 0
        {R"({"event":1})", false},
        {R"({"message":""})", true},
        {R"({"message":["x"]})", false},
        {R"({"event":"Stop","event":"Stop"})", false},
        {R"({"event":"Stop"},)", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_hook_event(c.text).has_value(), c.ok);
    }
    // An empty message stays an empty string, not an absent one.
    auto empty_message = parse_hook_event(R"({"message":""})");
    ASSERT_TRUE(empty_message);
    EXPECT_EQ(empty_message->message, "");

    // The payload form: declaration order, nulls written, plain decimal times.
    HookEvent h;
    h.session_id = "s1";
    h.cwd = "/p";
    h.event = "Stop";
    h.at = 1234.5;
    // Unset optional fields are written as null and idle as false.
    EXPECT_EQ(write_hook_event(h),
              R"({"session_id":"s1","cwd":"/p","event":"Stop","at":1234.5,"prompt":null,)"
              R"("message":null,"type":null,"idle":false})");

    h.at = 1'765'000'000'123.0;
    h.prompt = "say \"x\"\n";
    h.message = "";
    h.type = "permission_prompt";
    h.idle = true;
    std::string payload = write_hook_event(h);
    // An integral time is written without a decimal point, and the prompt's quote and newline are
    // escaped.
    EXPECT_EQ(payload, R"({"session_id":"s1","cwd":"/p","event":"Stop","at":1765000000123,)"
                       R"("prompt":"say \"x\"\n","message":"","type":"permission_prompt",)"
                       R"("idle":true})");
    // Parsing the written payload gives back an equal HookEvent.
    EXPECT_EQ(parse_hook_event(payload), h);

    // Times never get an exponent, fractional or not, and read back unchanged.
    for (double at : {0.0, 1e20, 1765000000123.25, 0.000001, -5.0}) {
        h.at = at;
        std::string p = write_hook_event(h);
        // The at text runs from after "at": to the comma before "prompt", which always follows it
        // in the fixed field order.
        auto start = p.find("\"at\":") + 5;
        std::string at_text = p.substr(start, p.find(",\"prompt\"") - start);
        EXPECT_EQ(at_text.find_first_of("eE"), std::string::npos) << at_text;
        auto back = parse_hook_event(p);
        ASSERT_TRUE(back);
        // Exact equality: the plain decimal form must return each value unchanged, including 1e20
        // and 0.000001.
        EXPECT_EQ(back->at, at);
    }
}

TEST(States, ReadJsonFiles) {
    test::TempDir dir;
    test::write_file(dir / "ok.json", R"({"pid":7,"sessionId":"abc"})");
    test::write_file(dir / "bad.json", R"({"pid":"7"})");
    test::write_file(dir / "hook.json", R"({"event":"Notification","at":5})");
    auto e = read_json<RegistryEntry>(dir / "ok.json");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pid, 7u);
    EXPECT_EQ(e->session_id, "abc");
    EXPECT_FALSE(read_json<RegistryEntry>(dir / "bad.json"));
    EXPECT_FALSE(read_json<RegistryEntry>(dir / "missing.json"));
    EXPECT_FALSE(read_json<RegistryEntry>(dir.path()));  // a folder
    // The FIFO has no writer, so opening it for reading would block.
    ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(read_json<RegistryEntry>(dir / "fifo.json"));  // neither hangs nor reads
    // 2 << 20 is about 2 MiB of text inside otherwise valid JSON, refused for its size.
    test::write_file(dir / "huge.json", "{\"x\":\"" + std::string(2 << 20, 'a') + "\"}");
    EXPECT_FALSE(read_json<RegistryEntry>(dir / "huge.json"));
    auto h = read_json<HookEvent>(dir / "hook.json");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->event, "Notification");
    EXPECT_EQ(h->at, 5.0);
}

TEST(States, PidAlive) {
    // For kill, pid 0 means the caller's process group, so 0 is never reported alive.
    EXPECT_FALSE(pid_alive(0));
    EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(getpid())));
    EXPECT_TRUE(pid_alive(1));  // init exists (owned by root: EPERM still counts as alive)
    // Beyond the positive pid range: would be kill(-1, 0) or a process group.
    EXPECT_FALSE(pid_alive(UINT32_MAX));
    // INT_MAX + 1 becomes INT_MIN as an int, a negative pid naming a process group.
    EXPECT_FALSE(pid_alive(static_cast<std::uint32_t>(INT_MAX) + 1));
    EXPECT_FALSE(pid_alive(static_cast<std::uint32_t>(INT_MAX)));  // above any pid_max
}

}  // namespace
}  // namespace tolvane::states
