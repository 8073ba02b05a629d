// The blocking client against the fake server: answers, errors and the one time limit.
#include "main/http_client.hpp"
#include "support/fake_server.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// A socket listening on a free loopback port that nothing accepts from; -1 on failure.
int listen_on_loopback(std::uint16_t& port) {
    // Binding with the zeroed port in `addr` lets the kernel pick a free port; getsockname then
    // reads back which one it chose.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // If any step fails, the socket is closed when it was opened, -1 is returned and `port` is
    // left untouched.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // getsockname wrote the chosen port in network byte order; ntohs turns it into the host order
    // the caller uses.
    port = ntohs(addr.sin_port);
    return fd;
}

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
    test::FakeServer server([](const test::FakeRequest& req) {
        // Only target "/x" gets 201, so the status shows the path arrived unchanged, and the
        // echoed body shows the payload did too.
        return test::FakeReply{req.target == "/x" ? 201 : 404, "echo:" + req.body};
    });
    auto res = http_client::post(server.port(), "/x", "hello", 2s, {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(res) << res.error;
    EXPECT_EQ(res.response->status, 201u);
    EXPECT_EQ(res.response->body, "echo:hello");
    EXPECT_EQ(res.response->header("content-type"), "application/json");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // The recorded headers are looked up by lowercase names, though the client sent
    // "Authorization" capitalised.
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer t");
    // "hello" is 5 bytes, so the stated length must be "5".
    EXPECT_EQ(seen[0].headers["content-length"], "5");

    // An empty POST still states its length; a GET carries none.
    ASSERT_TRUE(http_client::post(server.port(), "/x", "", 2s));
    ASSERT_TRUE(http_client::get(server.port(), "/y", 2s));
    seen = server.requests();
    // requests() holds every request so far in order: index 1 is the empty POST, index 2 the GET.
    EXPECT_EQ(seen[1].headers["content-length"], "0");
    EXPECT_EQ(seen[2].headers.count("content-length"), 0u);
}

TEST(HttpClient, NothingListeningFailsQuickly) {
    auto start = std::chrono::steady_clock::now();
    // Nothing listens on a free port, so the connect is refused; staying under 4s, below the 5s
    // limit, shows the failure did not wait for the deadline.
    auto res = http_client::get(test::free_port(), "/health", 5s);
    EXPECT_FALSE(res);
    EXPECT_FALSE(res.error.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(HttpClient, OneLimitCoversTheWholeExchange) {
    // Connected but never answered: the read is cut by the same deadline.
    test::FakeServer server([](const test::FakeRequest&) {
        test::FakeReply r;
        r.silent = true;
        return r;
    });
    auto start = std::chrono::steady_clock::now();
    auto res = http_client::get(server.port(), "/health", 300ms);
    EXPECT_FALSE(res);
    EXPECT_EQ(res.error, "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // A socket that listens but never accepts: connect succeeds in the backlog, read times out.
    std::uint16_t port = 0;
    // Connections wait in the backlog of 4 without being accepted, so the client's connect
    // succeeds but no answer ever comes.
    int fd = listen_on_loopback(port);
    ASSERT_GE(fd, 0);
    auto res2 = http_client::get(port, "/", 200ms);
    EXPECT_EQ(res2.error, "timed out");
    ::close(fd);
}

TEST(HttpClient, AnswerLargerThanTheLimitIsAnError) {
    test::FakeServer server([](const test::FakeRequest&) {
        return test::FakeReply{200, std::string(5000, 'x')};
    });
    http_client::Request req;
    // The 5000-byte answer is five times this 1000-byte limit, so the request must fail.
    req.max_body = 1000;
    auto res = http_client::request(server.port(), req);
    EXPECT_FALSE(res);
    EXPECT_FALSE(res.error.empty());
}

TEST(HttpClient, AnAnswerLineWithoutEndIsRefusedEarly) {
    // A peer that answers with a head, then up to 16 MiB of one byte without a line end.
    struct Case {
        std::string what, head;
        char filler;
    };
    // Each case leaves the client in the middle of one line: a chunk extension after "1;", a
    // chunk-size line, or a trailer field after the zero-size last chunk.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::vector<Case> cases = {
        {"chunk extension", chunked + "1;a=", 'a'},
        {"chunk size", chunked, '0'},
        {"trailer field", chunked + "1\r\nx\r\n0\r\nX-Trailer: ", 'a'},
    };
    for (const auto& c : cases) {
        std::uint16_t port = 0;
        int listener = listen_on_loopback(port);
        ASSERT_GE(listener, 0);

        // 16 << 20 is 16,777,216 bytes: 256 pieces of 64 KiB.
        const std::size_t total = 16u << 20;
        std::size_t sent = 0;
        std::thread peer([&] {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string request;
            char buf[4096];
            // Reading up to the blank line that ends the request head makes the answer follow the
            // whole request; a closed or failed read ends the loop early.
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            auto send_all = [&](std::string_view data) {
                while (!data.empty()) {
                    // MSG_NOSIGNAL keeps a client that has closed from raising SIGPIPE in the test
                    // process; the send fails instead and sending stops.
                    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                    if (n <= 0) return false;
                    data.remove_prefix(static_cast<std::size_t>(n));
                }
                return true;
            };
            const std::string piece(64u << 10, c.filler);
            if (send_all(c.head)) {
                // Sending stops once everything is out or a send fails, which happens when the
                // client gives up and closes.
                while (sent < total && send_all(piece))
                    sent += piece.size();
            }
            ::close(fd);
        });
        auto res = http_client::get(port, "/health", 60s);
        peer.join();
        ::close(listener);
        EXPECT_FALSE(res) << c.what;
        // `sent` is written only by the peer thread and read after join; below `total`, it shows
        // the client stopped before the whole 16 MiB.
        EXPECT_LT(sent, total) << c.what << ": the whole answer was read";
    }
}

}  // namespace
}  // namespace tolvane
