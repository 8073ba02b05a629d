// What a peer can hold of the server, and for how long: the time limits on heads, bodies and
// writes, the connection cap and whom it closes, failures to accept, and the room left for the
// token holder when other programs' connections never finish a head.
#include "api_fixture.hpp"

#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fcntl.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// Limits short enough for a test, keep-alive comments more often than any of them.
api::ServeOptions short_limits(std::size_t max_connections = 0) {
    api::ServeOptions o;
    o.keep_alive = 100ms;
    o.head_limit = 400ms;
    o.body_stall = 400ms;
    o.write_stall = 400ms;
    o.max_connections = max_connections;
    return o;
}

std::string stream_request(const std::string& token) {
    return "GET /stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// Whether this build checks virtual calls with UndefinedBehaviorSanitizer (our AddressSanitizer
// build does). That check tells readable memory by opening a pipe: with no descriptor left in
// the process it takes every object for a bad one and ends the test. The ThreadSanitizer build
// runs the tests that use up the process's descriptors.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool checks_vptr = true;
#else
constexpr bool checks_vptr = false;
#endif

// The process's soft limit on descriptors, lowered for a scope and put back after it.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  private:
    rlimit old_{};
};

// The lowest descriptor number free now.
int lowest_free_descriptor() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

// The `i`-th of the descriptor numbers kept for clients, well above what tests leave free.
int high_descriptor(int i) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    const rlim_t top = rl.rlim_cur == RLIM_INFINITY ? 4096 : std::min<rlim_t>(rl.rlim_cur, 4096);
    return static_cast<int>(top) - 64 + i;
}

// A loopback client socket moved to descriptor `high` (above any limit a test sets), connected
// later, so that the test's own clients never take the descriptors the server needs.
class HighClient {
  public:
    explicit HighClient(int high) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, high);
        ::close(fd);
    }
    ~HighClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    HighClient(const HighClient&) = delete;
    HighClient& operator=(const HighClient&) = delete;
    bool connect(unsigned short port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool send(std::string_view data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    }

  private:
    int fd_ = -1;
};

}  // namespace

TEST(ApiLimits, PeersThatStopMovingAreClosedAndTheOthersServed) {
    ApiServer s(short_limits());
    const std::string auth = "Authorization: Bearer " + s.token() + "\r\n";
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

    // A large answer, beyond what the kernel's buffers hold: 100 items of 200 KiB each,
    // bodies uncut.
    const std::size_t answer_bytes = 100u * (200u << 10);
    std::vector<db::Item> items;
    for (int i = 0; i < 100; ++i) {
        db::Item it;
        it.id = fmt::format("big{}", i);
        it.source = "test";
        it.kind = "big";
        it.title = "big";
        it.body = std::string(200u << 10, 'x');
        it.at = 1000.0 + i;
        items.push_back(std::move(it));
    }
    s.db().index_batch(items);
    const std::string large = "GET /timeline?kinds=big&limit=100&body_max=1000000 HTTP/1.1\r\n" +
                              std::string("Host: x\r\n") + auth + "\r\n";

    struct Case {
        std::string name;
        // Acts as the peer; returns whether what the row expects held, with `why` otherwise.
        std::function<bool(std::string& why)> run;
    };
    std::vector<Case> cases = {
        {"an idle keep-alive connection is closed after the head limit",
         [&](std::string& why) {
             RawClient c(s.port());
             c.send(health);
             if (!c.read_contains("tolvane-core")) return why = "no answer", false;
             if (!c.read_to_close(5s)) return why = "still open", false;
             return true;
         }},
        {"a partial head is closed after the head limit, unanswered",
         [&](std::string& why) {
             RawClient c(s.port());
             c.send("GET /health HTTP/1.1\r\nHost: x\r\n");
             if (!c.read_to_close(5s)) return why = "still open", false;
             if (!c.received().empty()) return why = "answered: " + c.received(), false;
             return true;
         }},
        {"a head sent a byte at a time is closed after the head limit",
         [&](std::string& why) {
             RawClient c(s.port());
             c.send("GET /health HTTP/1.1\r\nX-Slow: ");
             for (int i = 0; i < 100; ++i) {
                 if (!c.send("a") || c.read_to_close(50ms)) return true;
             }
             return why = "still open after 5 s of trickling", false;
         }},
        {"a body that stops coming is closed after the body limit",
         [&](std::string& why) {
             RawClient c(s.port());
             c.send("POST /events HTTP/1.1\r\nHost: x\r\n" + auth +
                    "Content-Length: 100\r\n\r\n{\"hook_");
             if (!c.read_to_close(5s)) return why = "still open", false;
             return true;
         }},
        {"a peer that stops reading a large answer is closed after the write limit",
         [&](std::string& why) {
             RawClient c(s.port(), 4096);
             c.send(large);
             // The answer has begun; then nothing is read for several write limits, and the
             // server's write stalls once the kernel's buffers are full.
             if (!c.read_contains("HTTP/1.1 200", 30s)) return why = "no answer", false;
             std::this_thread::sleep_for(3s);
             if (!c.read_to_close(10s)) return why = "still open", false;
             // Only what the kernel held when the connection was cut ever arrives.
             if (c.received().size() >= answer_bytes) return why = "the whole answer came", false;
             return true;
         }},
        {"a stream whose client stops reading is closed after the write limit",
         [&](std::string& why) {
             RawClient c(s.port(), 4096);
             c.send(stream_request(s.token()));
             if (!c.read_contains("\r\n\r\n")) return why = "no head", false;
             // Far more than the socket buffers hold, while the client reads nothing.
             for (int i = 0; i < 300; ++i)
                 s.state().events.send(events::Announcement{std::string(64u << 10, 'x')});
             std::this_thread::sleep_for(3s);
             if (!c.read_to_close(10s)) return why = "still open", false;
             return true;
         }},
        {"a stream that reads stays open past every limit",
         [&](std::string& why) {
             RawClient c(s.port());
             c.send(stream_request(s.token()));
             if (c.read_to_close(2s)) return why = "closed", false;
             if (c.count(":\n\n") < 5) return why = "keep-alive comments: " + c.received(), false;
             s.state().events.send(events::Announcement{"still here"});
             if (!c.read_contains("still here")) return why = "no event", false;
             return true;
         }},
        {"a pipeline of valid requests over 64 KiB sent in one piece is answered whole",
         [&](std::string& why) {
             RawClient c(s.port());
             std::string pipeline;
             std::size_t count = 0;
             while (pipeline.size() <= (64u << 10)) {
                 pipeline += health;
                 ++count;
             }
             c.send(pipeline);
             if (!c.read_until(
                     [&](const std::string&) { return c.count("tolvane-core") == count; }))
                 return why = fmt::format("{} of {} answers", c.count("tolvane-core"), count),
                        false;
             return true;
         }},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_TRUE(c.run(why)) << c.name << ": " << why;
        EXPECT_EQ(s.get("/health", false).response->status, 200u) << c.name;
    }
}

TEST(ApiLimits, AtTheCapTheLongestWaitingHeadMakesRoomAndNothingBusyIsClosed) {
    // Limits far longer than the test: only the cap closes anything here.
    api::ServeOptions options;
    options.max_connections = 3;
    ApiServer s(options);

    // The cap reached by a partial head (the oldest wait), an idle keep-alive connection and a
    // stream. A newcomer closes the partial head alone, and is served.
    {
        RawClient partial(s.port());
        partial.send("GET /health HTTP/1.1\r\n");
        std::this_thread::sleep_for(50ms);  // its wait begins first
        RawClient idle(s.port());
        idle.send("GET /health HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(idle.read_contains("tolvane-core"));
        RawClient stream(s.port());
        stream.send(stream_request(s.token()));
        ASSERT_TRUE(stream.read_contains("\r\n\r\n"));

        auto r = s.get("/health", false);
        ASSERT_TRUE(r) << r.error;
        EXPECT_TRUE(partial.read_to_close(5s));
        // The others are still served.
        idle.send("GET /health HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(
            idle.read_until([&](const std::string&) { return idle.count("tolvane") == 2; }));
        s.state().events.send(events::Announcement{"kept"});
        EXPECT_TRUE(stream.read_contains("kept"));
    }

    // Every place taken by streams and a body being read: the newcomer is closed, unanswered,
    // and none of them. (A new server: a stream only sees its client gone at its next write.)
    {
        ApiServer s(options);
        RawClient a(s.port()), b(s.port());
        a.send(stream_request(s.token()));
        b.send(stream_request(s.token()));
        ASSERT_TRUE(a.read_contains("\r\n\r\n"));
        ASSERT_TRUE(b.read_contains("\r\n\r\n"));
        const std::string body = R"({"hook_event_name":"Stop","session_id":"mid-body"})";
        RawClient reading(s.port());
        reading.send("POST /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
                     "\r\nExpect: 100-continue\r\n" +
                     fmt::format("Content-Length: {}\r\n\r\n", body.size()));
        ASSERT_TRUE(reading.read_contains("100 Continue"));  // its head is read: it is busy
        reading.send(body.substr(0, 5));

        RawClient late(s.port());
        late.send("GET /health HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(late.read_to_close(5s));
        EXPECT_EQ(late.received(), "");

        reading.send(body.substr(5));
        EXPECT_TRUE(reading.read_contains("HTTP/1.1 204"));
        s.state().events.send(events::Announcement{"both"});
        EXPECT_TRUE(a.read_contains("both"));
        EXPECT_TRUE(b.read_contains("both"));
    }
}

TEST(ApiLimits, HeadsNeverFinishedLeaveRoomForTheTokenHolderWhenDescriptorsRunShort) {
    if (checks_vptr) GTEST_SKIP() << "runs out of descriptors, which the vptr check cannot";
    // Limits far longer than the test: the cap alone must make the room.
    api::ServeOptions options;
    options.max_connections = 8;
    ApiServer s(options);
    // Warm up what the first request creates once (the token file's reading, the pool).
    ASSERT_TRUE(s.get("/ping"));

    // The peers' sockets sit above the limit; below it, 32 descriptors are left for the
    // server's side of their connections and for the token holder's requests.
    std::vector<std::unique_ptr<HighClient>> peers;
    for (int i = 0; i < 40; ++i)
        peers.push_back(std::make_unique<HighClient>(high_descriptor(i)));
    DescriptorLimit limit(static_cast<rlim_t>(lowest_free_descriptor() + 32));
    for (auto& p : peers) {
        ASSERT_TRUE(p->connect(s.port()));
        p->send("GET /health HTTP/1.1\r\nHost: x\r\n");
    }
    // Served once the server has taken the burst (meanwhile a request may find no
    // descriptor left in this process to start with).
    EXPECT_TRUE(eventually([&] {
        auto h = http_client::get(s.port(), "/health", 2s);
        return h && h.response->status == 200u;
    }));
    auto e = s.post("/events", R"({"hook_event_name":"Stop","session_id":"holder"})");
    ASSERT_TRUE(e) << e.error;
    EXPECT_EQ(e.response->status, 204u);
    EXPECT_TRUE(s.db().session("holder"));
}

TEST(ApiLimits, AcceptFailuresAreLoggedOncePerPeriodAndAcceptingGoesOn) {
    if (checks_vptr) GTEST_SKIP() << "runs out of descriptors, which the vptr check cannot";
    ApiServer s;
    LogCapture logs;
    ASSERT_TRUE(s.get("/ping"));
    std::vector<std::unique_ptr<HighClient>> peers;
    for (int i = 0; i < 4; ++i)
        peers.push_back(std::make_unique<HighClient>(high_descriptor(i)));
    {
        // No descriptor left at all: every accept fails while the peers wait.
        DescriptorLimit limit(static_cast<rlim_t>(lowest_free_descriptor()));
        for (auto& p : peers) {
            ASSERT_TRUE(p->connect(s.port()));
            p->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        EXPECT_TRUE(eventually([&] { return logs.count("accept failed") > 0; }));
        std::this_thread::sleep_for(1s);  // some twenty retries
    }
    EXPECT_EQ(logs.count("accept failed"), 1u);
    EXPECT_EQ(logs.count("accept failed error=Too many open files count=1"), 1u);
    // Descriptors back: the waiting peers are accepted, and new ones served.
    auto h = s.get("/health", false);
    ASSERT_TRUE(h) << h.error;
    EXPECT_EQ(h.response->status, 200u);
}

TEST(ApiLimits, ConnectionCapFollowsTheDescriptorLimit) {
    struct Case {
        std::uint64_t limit;
        std::size_t cap;
    };
    for (auto [limit, cap] :
         std::vector<Case>{{1, 1}, {64, 32}, {256, 128}, {257, 129}, {1024, 896}, {10240, 1024}}) {
        EXPECT_EQ(api::connection_cap(limit), cap) << limit;
    }
}
