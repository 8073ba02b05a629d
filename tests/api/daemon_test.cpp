// The real daemon on a free port with a temporary home: hook events reach an open stream as
// "session_state", errors follow the daemon's language, `status` and `stop` work against it,
// a shutdown ends the open stream and the process with status 0, also when clients stall,
// and no file at the token's path can freeze the API.
#include "api_fixture.hpp"

#include "config/token.hpp"
#include "main/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace tolvane;
using namespace tolvane::test;

namespace {

struct Daemon {
    // `launcher`: a command that runs the daemon's command line given after it (prlimit).
    explicit Daemon(EnvChanges extra = {}, std::vector<std::string> launcher = {})
        : port(free_port()),
          env(make_env(home, port, std::move(extra))),
          child(command(std::move(launcher)), env) {}

    static std::vector<std::string> command(std::vector<std::string> launcher) {
        launcher.push_back(core_binary.string());
        launcher.push_back("run");
        return launcher;
    }

    static EnvChanges make_env(const TempDir& home, unsigned short port, EnvChanges extra) {
        EnvChanges env{{"TOLVANE_HOME", home.path().string()},
                       {"TOLVANE_CORE_PORT", std::to_string(port)},
                       {"TOLVANE_LANG", std::nullopt},
                       {"TOLVANE_ADMIN_DIR", std::nullopt}};
        for (auto& [k, v] : extra)
            env[k] = v;
        return env;
    }
    bool up() { return answers_health(port); }
    std::string token() { return *config::read_token(config::Paths::under(home.path())); }
    RunResult cli(const std::string& command) { return run({core_binary.string(), command}, env); }

    TempDir home;
    unsigned short port;
    EnvChanges env;
    Child child;
};

}  // namespace

TEST(ApiDaemon, HookToStreamStatusAndStopEndingTheStream) {
    Daemon d;
    ASSERT_TRUE(d.up()) << d.child.err();
    auto token = d.token();

    auto status = d.cli("status");
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("tolvane-core is running (pid " + std::to_string(d.child.pid())),
              std::string::npos)
        << status.out;

    // Without a token: 404 and 405 answer, a guarded route refuses.
    EXPECT_EQ(http_client::get(d.port, "/nowhere", std::chrono::seconds(5)).response->status, 404u);
    EXPECT_EQ(http_client::get(d.port, "/shutdown", std::chrono::seconds(5)).response->status,
              405u);
    EXPECT_EQ(http_client::get(d.port, "/ping", std::chrono::seconds(5)).response->status, 401u);

    // A stream receives the session state of a hook event.
    RawClient stream(d.port);
    stream.send("GET /stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    ASSERT_TRUE(stream.read_contains("\r\n\r\n"));
    auto hook = http_client::post(d.port, "/events",
                                  R"({"hook_event_name":"Stop","session_id":"e2e-1","cwd":"/w/p"})",
                                  std::chrono::seconds(5), {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook.response->status, 204u);
    EXPECT_TRUE(stream.read_contains(
        "event: session_state\ndata: "
        R"({"id":"e2e-1","project":"p","state":"closed","title":"e2e-1","type":"session_state"})"));

    // `stop`: the stream ends, the daemon exits 0, `status` then says stopped.
    auto stop = d.cli("stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_NE(stop.out.find("tolvane-core stopped"), std::string::npos) << stop.out;
    EXPECT_TRUE(stream.read_to_close());
    EXPECT_EQ(d.child.wait(std::chrono::seconds(20)), 0);
    auto after = d.cli("status");
    EXPECT_EQ(after.status, 3);
    EXPECT_NE(after.out.find("tolvane-core is stopped"), std::string::npos);
}

TEST(ApiDaemon, ErrorsInFrenchAndShutdownRoute) {
    Daemon d(EnvChanges{{"TOLVANE_LANG", "fr"}});
    ASSERT_TRUE(d.up()) << d.child.err();
    auto r = http_client::get(d.port, "/ping", std::chrono::seconds(5));
    ASSERT_TRUE(r);
    EXPECT_EQ(r.response->body, R"({"error":"jeton invalide ou absent"})");
    auto shut = http_client::post(d.port, "/shutdown", "", std::chrono::seconds(5),
                                  {{"Authorization", "Bearer " + d.token()}});
    ASSERT_TRUE(shut);
    EXPECT_EQ(shut.response->status, 200u);
    EXPECT_EQ(d.child.wait(std::chrono::seconds(20)), 0);
}

TEST(ApiDaemon, StopEndsTheProcessDespiteUnsentBodies) {
    Daemon d;
    ASSERT_TRUE(d.up()) << d.child.err();
    std::string auth = "Authorization: Bearer " + d.token() + "\r\n";

    // Two requests announcing a body they never send: one the route reads, one it drains.
    // Each follows a pipelined GET "/health", so its answer shows the server reached it.
    RawClient reading(d.port), draining(d.port);
    for (auto [client, route] :
         {std::pair{&reading, "/events"}, std::pair{&draining, "/silence"}}) {
        client->send("GET /health HTTP/1.1\r\nHost: x\r\n" + auth + "\r\nPOST " +
                     std::string(route) + " HTTP/1.1\r\nHost: x\r\n" + auth +
                     "Content-Length: 10\r\n\r\n");
        ASSERT_TRUE(client->read_contains("tolvane-core")) << route;
    }

    auto stop = d.cli("stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(d.child.wait(std::chrono::seconds(15)), 0) << "the daemon outlived `stop`";
    EXPECT_TRUE(reading.read_to_close(std::chrono::seconds(1)));
    EXPECT_TRUE(draining.read_to_close(std::chrono::seconds(1)));
}

TEST(ApiDaemon, StopEndsTheProcessDespiteAStreamThatStopsReading) {
    Daemon d;
    ASSERT_TRUE(d.up()) << d.child.err();
    auto token = d.token();
    http_client::Headers auth{{"Authorization", "Bearer " + token}};

    // A stream client with a tiny receive buffer that never reads past the head.
    RawClient stream(d.port, 1024);
    stream.send("GET /stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    ASSERT_TRUE(stream.read_contains("\r\n\r\n"));

    // Many large session states (a new session each, its project a long folder name), far more
    // than the socket buffers hold, so the stream's writes stall.
    std::string folder(32 * 1024, 'p');
    for (int i = 0; i < 150; ++i) {
        auto hook = http_client::post(
            d.port, "/events",
            fmt::format(R"({{"hook_event_name":"Stop","session_id":"stall-{}","cwd":"/w/{}"}})", i,
                        folder),
            std::chrono::seconds(10), auth);
        ASSERT_TRUE(hook) << hook.error;
        ASSERT_EQ(hook.response->status, 204u);
    }

    auto stop = d.cli("stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(d.child.wait(std::chrono::seconds(15)), 0) << "the daemon outlived `stop`";
}

TEST(ApiDaemon, AFifoAtTheTokenPathFreezesNothing) {
    Daemon d;
    ASSERT_TRUE(d.up()) << d.child.err();
    auto token = d.token();
    auto token_file = config::Paths::under(d.home.path()).token_file;
    fs::remove(token_file);
    ASSERT_EQ(::mkfifo(token_file.c_str(), 0600), 0);

    // A wrong token makes the check consult the file: refused, not hung; the rest answers.
    auto wrong = http_client::get(d.port, "/ping", std::chrono::seconds(10),
                                  {{"Authorization", "Bearer " + std::string(64, '0')}});
    ASSERT_TRUE(wrong) << wrong.error;
    EXPECT_EQ(wrong.response->status, 401u);
    auto health = http_client::get(d.port, "/health", std::chrono::seconds(10));
    ASSERT_TRUE(health) << health.error;
    EXPECT_EQ(health.response->status, 200u);
    auto shut = http_client::post(d.port, "/shutdown", "", std::chrono::seconds(10),
                                  {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(shut) << shut.error;
    EXPECT_EQ(shut.response->status, 200u);
    EXPECT_EQ(d.child.wait(std::chrono::seconds(15)), 0);
}

TEST(ApiDaemon, HeadsNeverFinishedLockNobodyOutUnderALaunchAgentsDescriptorLimit) {
    // A launch agent's limit that cannot be raised.
    Daemon d({}, {"prlimit", "--nofile=256:256"});
    ASSERT_TRUE(d.up()) << d.child.err();
    auto token = d.token();

    // Other local programs' connections: heads begun and never finished, and requests that
    // need no token, whose answers end their connections.
    std::vector<std::unique_ptr<RawClient>> peers;
    for (int i = 0; i < 260; ++i) {
        peers.push_back(std::make_unique<RawClient>(d.port));
        peers.back()->send(i % 2 ? "GET /hea" : "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] {
        auto r = http_client::get(d.port, "/health", std::chrono::seconds(1));
        return r && r.response->status == 200u;
    })) << "the daemon never served again";

    // The token holder's hook event and the command line are served.
    auto hook = http_client::post(d.port, "/events",
                                  R"({"hook_event_name":"Stop","session_id":"held-out"})",
                                  std::chrono::seconds(5), {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(hook) << hook.error;
    EXPECT_EQ(hook.response->status, 204u);
    auto status = d.cli("status");
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    auto stop = d.cli("stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(d.child.wait(std::chrono::seconds(20)), 0);
}

TEST(ApiDaemon, TheSoftDescriptorLimitIsRaisedTowardsTheHardOne) {
    // A hard limit this process can hand down (it may not raise its own).
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
    if (hard <= 256) GTEST_SKIP() << "hard limit too low: " << hard;
    Daemon d({}, {"prlimit", fmt::format("--nofile=256:{}", hard)});
    ASSERT_TRUE(d.up()) << d.child.err();
    auto limits = read_file(fs::path("/proc") / std::to_string(d.child.pid()) / "limits");
    auto line = limits.substr(limits.find("Max open files"));
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find(fmt::format(" {} ", hard)), std::string::npos) << line;
    EXPECT_EQ(line.find(" 256 "), std::string::npos) << line;
    auto shut = http_client::post(d.port, "/shutdown", "", std::chrono::seconds(10),
                                  {{"Authorization", "Bearer " + d.token()}});
    ASSERT_TRUE(shut) << shut.error;
    EXPECT_EQ(d.child.wait(std::chrono::seconds(20)), 0);
}

TEST(ApiDaemon, StatusStopAndRunTellTheTruthWhileStreamsHoldEveryPlace) {
    // A launch agent's limit that cannot be raised: 128 places.
    Daemon d({}, {"prlimit", "--nofile=256:256"});
    ASSERT_TRUE(d.up()) << d.child.err();
    auto token = d.token();

    // Streams that read, as many as there are places: every place is held for good.
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < 128; ++i) {
        streams.push_back(std::make_unique<RawClient>(d.port));
        streams.back()->send("GET /stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                             "\r\n\r\n");
        ASSERT_TRUE(streams.back()->read_contains("\r\n\r\n")) << i;
    }

    auto status = d.cli("status");
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("tolvane-core is running (pid " + std::to_string(d.child.pid())),
              std::string::npos)
        << status.out;
    auto again = d.cli("run");
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("already running"), std::string::npos) << again.out;
    auto hook = http_client::post(d.port, "/events",
                                  R"({"hook_event_name":"Stop","session_id":"all-held"})",
                                  std::chrono::seconds(5), {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(hook) << hook.error;
    EXPECT_EQ(hook.response->status, 204u);

    auto stop = d.cli("stop");
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_NE(stop.out.find("tolvane-core stopped"), std::string::npos) << stop.out;
    EXPECT_EQ(d.child.wait(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(streams.front()->read_to_close());
}
