// An in-process API server on a free loopback port over a temporary home, with raw-socket
// helpers for what the blocking client cannot send (keep-alive, pipelining, chunked bodies,
// "Expect: 100-continue") and a stream reader.
#pragma once

#include "api/api.hpp"
#include "api/server.hpp"
#include "config/token.hpp"
#include "main/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/support.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace tolvane::test {

// A connected loopback socket with a read time limit. A `receive_buffer` (SO_RCVBUF, set
// before connecting) makes a client that stops reading stall the server's writes early; small
// segments (`max_segment`, TCP_MAXSEG) make each byte the server holds for it cost more room.
class RawClient {
  public:
    // Both options are set before connect, since the receive window and segment size are settled
    // when the connection is made. A failed socket or connect only leaves connected() false; the
    // destructor closes the descriptor when it is non-negative.
    explicit RawClient(unsigned short port, int receive_buffer = 0, int max_segment = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (max_segment > 0)
            ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &max_segment, sizeof max_segment);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // Loops because ::send may take only part of the data; MSG_NOSIGNAL makes a closed peer give
    // an error instead of a SIGPIPE that would end the test process. Returns false on an error or
    // a zero-byte send.
    bool send(std::string_view data) {
        while (!data.empty()) {
            auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // A half close: the server sees the end of the request bytes while this side can still read
    // its answer.
    void close_write() { ::shutdown(fd_, SHUT_WR); }

    // Reads until `pred(received)` holds, the peer closes or `limit` passes; returns whether
    // `pred` held.
    template <class Pred>
    bool read_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The deadline is fixed once; each poll waits at most the time still left.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred(received_)) {
            if (closed_) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // A poll timeout or interruption goes back to the loop head, which checks the
            // predicate and the deadline again.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[8192];
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero or an error marks the peer closed; the loop still checks the predicate once
            // more on what was already received before giving up.
            if (n <= 0) {
                closed_ = true;
                continue;
            }
            received_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads at most `chunk` bytes each `every`, as a slow but steady client does, until
    // `pred(received)` holds, the peer closes or `limit` passes; returns whether `pred` held.
    template <class Pred>
    bool read_paced(std::size_t chunk, std::chrono::milliseconds every, Pred pred,
                    std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // A buffer of `chunk` bytes caps each read, so the rest stays queued in the socket and the
        // server sees a slow reader.
        std::string buf(chunk, '\0');
        while (!pred(received_)) {
            if (closed_ || std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            // Polls for up to a second whatever `limit` is, and sleeps `every` after each pass
            // even when nothing came, so the call can overrun its limit by about that much.
            if (::poll(&p, 1, 1000) > 0) {
                auto n = ::recv(fd_, buf.data(), buf.size(), 0);
                if (n <= 0)
                    closed_ = true;
                else
                    received_.append(buf.data(), static_cast<std::size_t>(n));
            }
            std::this_thread::sleep_for(every);
        }
        return true;
    }
    bool read_contains(std::string_view s,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return read_until([&](const std::string& r) { return r.find(s) != std::string::npos; },
                          limit);
    }
    // Reads until the peer closes (true) or `limit` passes (false).
    bool read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The predicate never holds, so this reads until the peer closes or the limit passes.
        read_until([](const std::string&) { return false; }, limit);
        return closed_;
    }
    const std::string& received() const { return received_; }
    // Restarts the search one byte after each match, so overlapping matches count: "aa" is found
    // twice in "aaa".
    std::size_t count(std::string_view s) const {
        std::size_t n = 0;
        for (auto p = received_.find(s); p != std::string::npos; p = received_.find(s, p + 1))
            ++n;
        return n;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

// The server of the API on its own runtime, as the daemon body serves it.
class ApiServer {
  public:
    // Members are initialized in declaration order: the home first, then the paths under it, the
    // runtime, the store opened at its file, and the two channels whose senders go into the state.
    explicit ApiServer(api::ServeOptions options = {},
                       std::optional<std::filesystem::path> admin_dir = std::nullopt)
        : paths_(config::Paths::under(home_.path())),
          rt_(runtime::Runtime::Sizes{2, 4}),
          db_(db::Db::open(paths_.db_file)),
          events_(runtime::Broadcast<events::CoreEvent>::channel(256)),
          jobs_(runtime::Queue<api::JobRequest>::channel(32)) {
        ::unsetenv("TOLVANE_LANG");
        // The token is created or read under the home before the token check is built with it.
        token_ = config::ensure_token(paths_);
        speech_ = std::make_shared<jobs::SpeechControl>();
        // The state gets the sending halves of the event and job channels and a fixed start-time
        // string; the job receiver stays here for job_queue().
        state_ = std::make_unique<api::AppState>(api::AppState{
            db_, events_.first, std::make_shared<api::TokenCheck>(token_, paths_.token_file),
            speech_, std::make_shared<const std::string>("2026-01-01T10:00:00+01:00"),
            runtime::Notify{}, runtime::Watched<bool>{false}, paths_, admin_dir, jobs_.first});
        namespace asio = boost::asio;
        using asio::ip::tcp;
        // Binding port 0 lets the system pick a free loopback port, read back before serving
        // starts, so port() is valid as soon as the constructor returns and early connections wait
        // in the backlog of 128.
        tcp::acceptor listener(rt_.executor());
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        listener.open(ep.protocol());
        listener.set_option(tcp::acceptor::reuse_address(true));
        listener.bind(ep);
        listener.listen(128);
        port_ = listener.local_endpoint().port();
        // The coroutine gets its own copy of the state but the runtime by reference, so the
        // runtime must outlive the serving task; the destructor stops it before shutting the
        // runtime down.
        auto state = *state_;
        auto& rt = rt_;
        server_ = runtime::spawn(rt_.executor(),
                                 [listener = std::move(listener), state, &rt,
                                  options]() mutable -> asio::awaitable<void> {
                                     co_await api::serve(std::move(listener), state, rt, options);
                                 });
    }
    // Stops serving, ignoring whether it ended in time, then shuts the runtime down before any
    // member is destroyed.
    ~ApiServer() {
        stop();
        rt_.shutdown();
    }

    // Fires the shutdown notification and waits (at most `limit`) for `serve` to return.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto n = state_->shutdown_notify;
        n.notify();
        return server_.wait_blocking(limit);
    }
    bool stopped() const { return server_.finished(); }

    unsigned short port() const { return port_; }
    const std::string& token() const { return token_; }
    http_client::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }
    const config::Paths& paths() const { return paths_; }
    runtime::Runtime& runtime() { return rt_; }
    db::Db& db() { return *db_; }
    api::AppState& state() { return *state_; }
    runtime::Queue<api::JobRequest>::Receiver& job_queue() { return jobs_.second; }
    jobs::SpeechControl& speech() { return *speech_; }

    // With with_token false no Authorization header is sent, for checking refusals.
    http_client::Result get(std::string_view target, bool with_token = true) {
        return http_client::get(port_, target, std::chrono::seconds(10),
                                with_token ? auth() : http_client::Headers{});
    }
    http_client::Result post(std::string_view target, std::string body = {},
                             bool with_token = true) {
        return http_client::post(port_, target, std::move(body), std::chrono::seconds(10),
                                 with_token ? auth() : http_client::Headers{});
    }

  private:
    TempDir home_;
    config::Paths paths_;
    runtime::Runtime rt_;
    std::shared_ptr<db::Db> db_;
    std::pair<runtime::Broadcast<events::CoreEvent>::Sender,
              runtime::Broadcast<events::CoreEvent>::Receiver>
        events_;
    std::pair<runtime::Queue<api::JobRequest>::Sender, runtime::Queue<api::JobRequest>::Receiver>
        jobs_;
    std::string token_;
    std::shared_ptr<jobs::SpeechControl> speech_;
    std::unique_ptr<api::AppState> state_;
    unsigned short port_ = 0;
    runtime::Task server_;
};

}  // namespace tolvane::test
