// End to end: the real daemon over a temporary home, a hook event saying a live session waits
// for the user, and the announcement it gives: a desktop notification shown by a fake
// `notify-send` on the PATH (which records its arguments) and an "announcement" on the
// event stream.
#include "api/api_fixture.hpp"
#include "main/http_client.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST(AnnounceEndToEnd, HookEventBecomesNotificationAndStreamAnnouncement) {
    test::TempDir home;
    const auto app_dir = home / ".claude" / "tolvane";
    const auto notify_log = home / "notifications.log";
    const auto port = test::free_port();

    // A fake notify-send that records its arguments, one per line.
    const auto bin = home / "bin";
    test::write_file(
        bin / "notify-send",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$NOTIFY_LOG\"\n");
    ::chmod((bin / "notify-send").c_str(), 0755);

    // A live session in the Claude Code registry (this test's own process id), busy until
    // ten seconds ago.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    test::write_file(home / ".claude" / "sessions" / "e2e.json",
                     "{\"pid\":" + std::to_string(::getpid()) +
                         ",\"sessionId\":\"e2e-session-1\",\"cwd\":\"/tmp/work/shopfront\","
                         "\"kind\":\"interactive\",\"status\":\"busy\",\"name\":\"E2E run\","
                         "\"statusUpdatedAt\":" +
                         std::to_string(now_ms - 10000) + "}");

    const char* path = std::getenv("PATH");
    test::Child daemon({test::core_binary.string(), "run"},
                       {{"TOLVANE_HOME", home.path().string()},
                        {"TOLVANE_CORE_PORT", std::to_string(port)},
                        {"TOLVANE_LANG", "en"},
                        {"TOLVANE_ADMIN_DIR", std::nullopt},
                        {"DORVIK_ROOT", (home / "no-dorvik").string()},
                        {"NOTIFY_LOG", notify_log.string()},
                        {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(test::answers_health(port, 20s)) << daemon.err();
    const auto token = test::read_file(app_dir / "core.token");
    const http_client::Headers auth{{"Authorization", "Bearer " + token}};

    // Follow the event stream before the hook event arrives.
    test::RawClient stream(port);
    ASSERT_TRUE(stream.connected());
    stream.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                "\r\n\r\n");
    ASSERT_TRUE(stream.read_contains("\r\n\r\n"));

    auto posted = http_client::post(
        port, "/events",
        R"({"hook_event_name":"Notification","session_id":"e2e-session-1",)"
        R"("cwd":"/tmp/work/shopfront","message":"Claude needs your permission to use Bash"})",
        10s, auth);
    ASSERT_TRUE(posted) << posted.error;
    EXPECT_EQ(posted.response->status, 204u);

    const std::string text = "E2E run is waiting for your answer.";
    EXPECT_TRUE(stream.read_contains("event: announcement", 20s)) << stream.received();
    EXPECT_NE(stream.received().find("\"text\":\"" + text + "\""), std::string::npos)
        << stream.received();
    EXPECT_TRUE(eventually(
        [&] {
            return std::filesystem::exists(notify_log) &&
                   test::read_file(notify_log).find("--\nshopfront\n" + text + "\n") !=
                       std::string::npos;
        },
        20s))
        << (std::filesystem::exists(notify_log) ? test::read_file(notify_log) : "no log");
    // Announced once, however many times the state is seen (hook, then the source's pass).
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(stream.count("event: announcement"), 1u);

    auto stopped = http_client::post(port, "/shutdown", "", 10s, auth);
    ASSERT_TRUE(stopped) << stopped.error;
    EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
}

}  // namespace
}  // namespace tolvane
