// What a peer can hold of the server, and for how long: the time limits on heads, bodies and
// writes, the connection cap and whom it closes, failures to accept, and the room left for the
// token holder when other programs' connections never finish a head.
#include "api_fixture.hpp"

#include "main/cli.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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
    o.discard_limit = 400ms;
    o.max_connections = max_connections;
    return o;
}

std::string stream_request(const std::string& token) {
    return "GET /stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// Asks for the event stream on `c` and waits for its head; false when none came.
bool open_stream(RawClient& c, const ApiServer& s) {
    return c.send(stream_request(s.token())) && c.read_contains("\r\n\r\n");
}

// Two clients of one server, each to hold a place with an event stream (`open`).
struct TwoStreams {
    RawClient a, b;
    explicit TwoStreams(const ApiServer& s) : a(s.port()), b(s.port()) {}
    bool open(const ApiServer& s) { return open_stream(a, s) && open_stream(b, s); }
    // Publishes an event on `s`: both streams carry it, left untouched by what came meanwhile.
    void expect_untouched(ApiServer& s) {
        s.state().events.send(events::Announcement{"both"});
        EXPECT_TRUE(a.read_contains("both"));
        EXPECT_TRUE(b.read_contains("both"));
    }
};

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
    // Whether what arrives within `limit` contains `needle`.
    bool receives(std::string_view needle, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (received_.find(needle) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[4096];
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            received_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

  private:
    std::string received_;
    int fd_ = -1;
};

// What each connection of the server on loopback `port` holds that its peer has not
// acknowledged yet (from /proc/net/tcp), in ascending order.
std::vector<std::size_t> unacknowledged_by_peers(unsigned short port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    const std::string local = fmt::format("0100007F:{:04X}", port);
    std::vector<std::size_t> held;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        if (from == local && state == "01")
            held.push_back(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
    }
    std::sort(held.begin(), held.end());
    return held;
}

}  // namespace

TEST(ApiLimits, PeersThatStopMovingAreClosedAndTheOthersServed) {
    ApiServer s(short_limits());
    const std::string auth = "Authorization: Bearer " + s.token() + "\r\n";
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";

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
    const std::string large =
        "GET /timeline?kinds=big&limit=100&body_max=1000000&since=0 HTTP/1.1\r\n" +
        std::string("Host: x\r\n") + auth + "\r\n";
    const std::size_t steady_bytes = 40u * (200u << 10);
    const std::string steady =
        "GET /timeline?kinds=big&limit=40&body_max=1000000&since=0 HTTP/1.1\r\n" +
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
             c.send(ping);
             if (!c.read_contains("voice_ok")) return why = "no answer", false;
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
        {"bodies without the token that keep coming are dropped for the discard limit at most",
         [&](std::string& why) {
             // Refused before its body, a route that takes none, a path outside the table: the
             // body is never read, and its trickle keeps no place for longer than the limit.
             for (std::string head : {"POST /events HTTP/1.1\r\n", "GET /health HTTP/1.1\r\n",
                                      "POST /nowhere HTTP/1.1\r\n"}) {
                 RawClient c(s.port());
                 c.send(head + "Host: x\r\nContent-Length: 1000000\r\n\r\n");
                 bool closed = false;
                 for (int i = 0; i < 100 && !closed; ++i)
                     closed = !c.send("a") || c.read_to_close(50ms);
                 if (!closed) return why = head + "still open after 5 s of trickling", false;
             }
             return true;
         }},
        {"a refusal's linger ends after its bound though the peer goes on sending",
         [&](std::string& why) {
             RawClient c(s.port());
             c.send("POST /events HTTP/1.1\r\nHost: x\r\n" + auth +
                    "Content-Length: 2000000\r\n\r\n");
             if (!c.read_contains("HTTP/1.1 413")) return why = "no 413", false;
             // The server has stopped sending; once it stops reading too, sending fails.
             for (int i = 0; i < 100; ++i) {
                 if (!c.send("a")) return true;
                 std::this_thread::sleep_for(50ms);
             }
             return why = "still read after 5 s of sending", false;
         }},
        {"a client that reads a large answer slowly but steadily receives it whole",
         [&](std::string& why) {
             // Slower than the kernel frees a third of its send buffer within the write limit,
             // so single writes wait longer than the limit while the client keeps taking.
             RawClient c(s.port());
             c.send(steady);
             auto whole = [](const std::string& r) {
                 auto end = r.find("\r\n\r\n");
                 auto length = r.find("content-length: ");
                 if (end == std::string::npos || length == std::string::npos) return false;
                 return r.size() - end - 4 == std::stoul(r.substr(length + 16, 20));
             };
             if (!c.read_paced(32u << 10, 25ms, whole, 60s))
                 return why = fmt::format("{} of {} bytes", c.received().size(), steady_bytes),
                        false;
             return true;
         }},
        {"a token holder's body that comes slowly but steadily is served",
         [&](std::string& why) {
             const std::string body = R"({"hook_event_name":"Stop","session_id":"steady"})";
             RawClient c(s.port());
             c.send("POST /events HTTP/1.1\r\nHost: x\r\n" + auth +
                    fmt::format("Content-Length: {}\r\n\r\n", body.size()));
             // A piece every 200 ms for some two seconds: every limit passes, no stall does.
             for (std::size_t i = 0; i < body.size(); i += 5) {
                 std::this_thread::sleep_for(200ms);
                 if (!c.send(body.substr(i, 5))) return why = "closed while sending", false;
             }
             if (!c.read_contains("HTTP/1.1 204")) return why = "answered " + c.received(), false;
             return true;
         }},
        {"a keep-alive client that asks in time is served request after request",
         [&](std::string& why) {
             RawClient c(s.port());
             for (std::size_t i = 1; i <= 4; ++i) {
                 c.send(ping);
                 if (!c.read_until([&](const std::string&) { return c.count("voice_ok") == i; }))
                     return why = fmt::format("answer {} missing", i), false;
                 std::this_thread::sleep_for(200ms);
             }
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
                 pipeline += ping;
                 ++count;
             }
             c.send(pipeline);
             if (!c.read_until([&](const std::string&) { return c.count("voice_ok") == count; }))
                 return why = fmt::format("{} of {} answers", c.count("voice_ok"), count), false;
             return true;
         }},
        {"a request without a valid token gets one answer, and nothing after it is read",
         [&](std::string& why) {
             for (std::string head :
                  {"GET /health HTTP/1.1\r\n",
                   "GET /health HTTP/1.1\r\nAuthorization: Bearer x\r\n", "GET /ping HTTP/1.1\r\n",
                   "GET /nowhere HTTP/1.1\r\n", "GET /shutdown HTTP/1.1\r\n",
                   "HEAD /health HTTP/1.0\r\nConnection: keep-alive\r\n"}) {
                 RawClient c(s.port());
                 c.send(head + "Host: x\r\n\r\n" + ping);
                 if (!c.read_to_close(5s)) return why = head + "still open", false;
                 if (c.count("HTTP/1.1 ") != 1 || c.count(R"("ok":true)") != 0)
                     return why = head + "answered: " + c.received(), false;
                 if (c.received().find("connection: close\r\n") == std::string::npos)
                     return why = head + "kept alive: " + c.received(), false;
             }
             // With the token, "/health" and a path outside the table keep the connection.
             for (std::string head : {"GET /health HTTP/1.1\r\n", "GET /nowhere HTTP/1.1\r\n"}) {
                 RawClient c(s.port());
                 c.send(head + "Host: x\r\n" + auth + "\r\n" + ping);
                 if (!c.read_contains("voice_ok")) return why = head + c.received(), false;
             }
             return true;
         }},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_TRUE(c.run(why)) << c.name << ": " << why;
        EXPECT_EQ(s.get("/health", false).response->status, 200u) << c.name;
    }
}

TEST(ApiLimits, AHeadThatComesAsItsDeadlinePassesIsNotCarriedOut) {
    // No time at all for a head: each connection is cut as it starts, while the request the
    // client sent at once may already wait in the server's buffer. A request carried out on a
    // cut connection would store the hook with its answer lost, and the client send it again.
    api::ServeOptions options;
    options.head_limit = 0ms;
    ApiServer s(options);
    for (int i = 0; i < 30; ++i) {
        const std::string id = fmt::format("late-{}", i);
        const std::string body = R"({"hook_event_name":"Stop","session_id":")" + id + "\"}";
        RawClient c(s.port());
        c.send("POST /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
               fmt::format("\r\nContent-Length: {}\r\n\r\n", body.size()) + body);
        ASSERT_TRUE(c.read_to_close(5s)) << id;
        EXPECT_EQ(c.received(), "") << id;
        EXPECT_FALSE(s.db().session(id)) << id << ": stored, its answer lost";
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
        const std::string health =
            "GET /health HTTP/1.1\r\nAuthorization: Bearer " + s.token() + "\r\n\r\n";
        RawClient idle(s.port());
        idle.send(health);
        ASSERT_TRUE(idle.read_contains("tolvane-core"));
        RawClient stream(s.port());
        ASSERT_TRUE(open_stream(stream, s));

        auto r = s.get("/health", false);
        ASSERT_TRUE(r) << r.error;
        EXPECT_TRUE(partial.read_to_close(5s));
        // The others are still served.
        idle.send(health);
        EXPECT_TRUE(
            idle.read_until([&](const std::string&) { return idle.count("tolvane") == 2; }));
        s.state().events.send(events::Announcement{"kept"});
        EXPECT_TRUE(stream.read_contains("kept"));
    }

    // Every place taken by streams and a body being read, and the one place beyond the cap by
    // another body being read: the newcomer is closed, unanswered, and none of them.
    {
        options.reserve = 1;
        ApiServer s(options);
        TwoStreams streams(s);
        ASSERT_TRUE(streams.open(s));
        const std::string body = R"({"hook_event_name":"Stop","session_id":"mid-body"})";
        RawClient reading(s.port());
        reading.send("POST /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
                     "\r\nExpect: 100-continue\r\n" +
                     fmt::format("Content-Length: {}\r\n\r\n", body.size()));
        ASSERT_TRUE(reading.read_contains("100 Continue"));  // its head is read: it is busy
        reading.send(body.substr(0, 5));
        RawClient reserved(s.port());
        reserved.send("POST /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
                      "\r\nExpect: 100-continue\r\n" +
                      fmt::format("Content-Length: {}\r\n\r\n", body.size()));
        ASSERT_TRUE(reserved.read_contains("100 Continue"));

        RawClient late(s.port());
        late.send("GET /health HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(late.read_to_close(5s));
        EXPECT_EQ(late.received(), "");

        reading.send(body.substr(5));
        EXPECT_TRUE(reading.read_contains("HTTP/1.1 204"));
        // One request on a place beyond the cap, then it closes.
        reserved.send(body);
        EXPECT_TRUE(reserved.read_to_close(5s));
        EXPECT_NE(reserved.received().find("HTTP/1.1 204"), std::string::npos);
        EXPECT_NE(reserved.received().find("connection: close"), std::string::npos);
        streams.expect_untouched(s);
    }
}

TEST(ApiLimits, PeersWithoutTheTokenSendingBodiesSlowlyMakeRoom) {
    // Limits far longer than the test, and no place beyond the cap: the cap alone makes room.
    api::ServeOptions options;
    options.max_connections = 3;
    options.reserve = 0;
    ApiServer s(options);

    // A refused route, a route that takes no body, a path outside the table: each body has
    // begun and goes on slowly, and none of them will ever be read by a handler.
    std::vector<std::unique_ptr<RawClient>> peers;
    for (std::string head :
         {"POST /events HTTP/1.1\r\n", "GET /health HTTP/1.1\r\n", "POST /nowhere HTTP/1.1\r\n"}) {
        peers.push_back(std::make_unique<RawClient>(s.port()));
        peers.back()->send(head + "Host: x\r\nContent-Length: 1000000\r\n\r\n{");
        std::this_thread::sleep_for(50ms);  // the waits begin in this order
    }
    for (auto& p : peers)
        p->send("a");

    auto hook = s.post("/events", R"({"hook_event_name":"Stop","session_id":"holder"})");
    ASSERT_TRUE(hook) << hook.error;
    EXPECT_EQ(hook.response->status, 204u);
    EXPECT_TRUE(peers[0]->read_to_close(5s)) << "the longest wait was not the one closed";

    // The cap full again: the command line's probe is served too.
    peers.push_back(std::make_unique<RawClient>(s.port()));
    peers.back()->send("POST /events HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{");
    EXPECT_TRUE(cli::probe(s.port())) << "the command line's probe was not served";
    EXPECT_TRUE(peers[1]->read_to_close(5s));
}

TEST(ApiLimits, PeersWithoutTheTokenThatReadNoAnswerLeaveRoomForTheTokenHolder) {
    // Limits far longer than the test: a peer that takes nothing keeps its write waiting.
    api::ServeOptions options;
    options.max_connections = 4;
    ApiServer s(options);

    // Every place taken by a peer that pipelines requests needing no token and reads only the
    // beginning of their answers, with a tiny receive buffer and small segments, so that the
    // server's writes to it soon wait.
    std::string pipeline;
    for (int i = 0; i < 600; ++i)
        pipeline += "GET /health HTTP/1.1\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> peers;
    for (std::size_t i = 0; i < options.max_connections; ++i) {
        peers.push_back(std::make_unique<RawClient>(s.port(), 2048, 536));
        peers.back()->send(pipeline);
        ASSERT_TRUE(peers.back()->read_contains("HTTP/1.1 200")) << "peer " << i;
    }

    // Settled: every connection still open holds answers that its peer does not take (none
    // is open once each peer has had its one answer).
    EXPECT_TRUE(eventually([&] {
        auto before = unacknowledged_by_peers(s.port());
        std::this_thread::sleep_for(200ms);
        return std::all_of(before.begin(), before.end(),
                           [](std::size_t n) { return n > (16u << 10); }) &&
               unacknowledged_by_peers(s.port()) == before;
    }));

    // The token holder's live view and hooks still get in.
    RawClient stream(s.port());
    ASSERT_TRUE(open_stream(stream, s));
    EXPECT_TRUE(stream.received().starts_with("HTTP/1.1 200")) << stream.received();
    auto hook = s.post("/events", R"({"hook_event_name":"Stop","session_id":"holder"})");
    ASSERT_TRUE(hook) << hook.error;
    EXPECT_EQ(hook.response->status, 204u);
    s.state().events.send(events::Announcement{"followed"});
    EXPECT_TRUE(stream.read_contains("followed"));
}

TEST(ApiLimits, StreamsClosedByTheirClientsFreeTheirPlaces) {
    // Keep-alive comments and limits far longer than the test: only seeing the client go can
    // free the places.
    api::ServeOptions options;
    options.max_connections = 2;
    options.reserve = 0;
    ApiServer s(options);
    {
        TwoStreams streams(s);
        ASSERT_TRUE(streams.open(s));
    }
    EXPECT_TRUE(eventually(
        [&] {
            auto h = http_client::get(s.port(), "/health", 1s);
            return h && h.response->status == 200u;
        },
        3s))
        << "the places of the closed streams are still held";
    // A stream whose client stays is not taken for gone.
    RawClient kept(s.port());
    ASSERT_TRUE(open_stream(kept, s));
    std::this_thread::sleep_for(300ms);
    s.state().events.send(events::Announcement{"still followed"});
    EXPECT_TRUE(kept.read_contains("still followed"));
}

TEST(ApiLimits, WhenStreamsHoldEveryPlaceThePlacesBeyondTheCapServeOneRequestEach) {
    api::ServeOptions options;
    options.max_connections = 2;
    options.head_limit = 1s;  // places beyond the cap wait no longer for a head than this
    ApiServer s(options);
    TwoStreams streams(s);
    ASSERT_TRUE(streams.open(s));

    // The command line and the token holder's hooks get through.
    EXPECT_TRUE(cli::probe(s.port())) << "the command line's probe was not served";
    auto hook = s.post("/events", R"({"hook_event_name":"Stop","session_id":"full"})");
    ASSERT_TRUE(hook) << hook.error;
    EXPECT_EQ(hook.response->status, 204u);

    // One answer each, never kept alive.
    RawClient k(s.port());
    k.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(k.read_to_close(5s));
    EXPECT_EQ(k.count("tolvane-core"), 1u) << k.received();
    EXPECT_NE(k.received().find("connection: close"), std::string::npos);
    // A stream there would hold the place for good: refused.
    RawClient late(s.port());
    late.send(stream_request(s.token()));
    EXPECT_TRUE(late.read_to_close(5s));
    EXPECT_TRUE(late.received().starts_with("HTTP/1.1 503")) << late.received();
    // A head that does not come in time is closed.
    RawClient partial(s.port());
    partial.send("GET /hea");
    EXPECT_TRUE(partial.read_to_close(5s));
    EXPECT_EQ(partial.received(), "");

    // The streams were untouched.
    streams.expect_untouched(s);
}

TEST(ApiLimits, WhenStreamsHoldTheCapAndHeadsTheReserveTheProbeMakesRoom) {
    // A head limit far longer than the test; places beyond the cap wait 2 s for a head.
    api::ServeOptions options;
    options.max_connections = 2;
    options.reserve = 2;
    ApiServer s(options);
    TwoStreams streams(s);
    ASSERT_TRUE(streams.open(s));
    RawClient first(s.port());
    first.send("GET /hea");
    std::this_thread::sleep_for(50ms);  // its wait begins first
    RawClient second(s.port());
    second.send("GET /hea");
    std::this_thread::sleep_for(50ms);

    // The probe takes the place of the oldest head, long before any head's time is up.
    EXPECT_TRUE(cli::probe(s.port())) << "the command line's probe was not served";
    EXPECT_TRUE(first.read_to_close(1s));
    EXPECT_EQ(first.received(), "");
    EXPECT_FALSE(second.read_to_close(10ms)) << "the newer head was closed";
    streams.expect_untouched(s);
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
    api::ServeOptions options;
    options.accept_log_interval = 3s;
    ApiServer s(options);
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
    // Descriptors back: the peers that waited are accepted and answered, and new ones served.
    // The failures since the first line are counted in a line at the end of its period, though
    // none follows.
    for (std::size_t i = 0; i < peers.size(); ++i)
        EXPECT_TRUE(peers[i]->receives("tolvane-core", 3s)) << "peer " << i << " never answered";
    auto h = s.get("/health", false);
    ASSERT_TRUE(h) << h.error;
    EXPECT_EQ(h.response->status, 200u);
    EXPECT_TRUE(eventually([&] { return logs.count("accept failed") == 2; }, 5s));
    EXPECT_EQ(logs.count("count=0"), 0u);
    auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.ends_with(" count=1"); }),
              1)
        << "the retries were not counted";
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
