// The HTTP/1.1 server of the API on Boost.Beast's request parser. One accept
// loop on the listener's io_context hands each new connection to the next
// io_context of the runtime; each connection is one coroutine reading requests
// in turn (keep-alive and pipelining through one buffer, bounded). Per request: route,
// token check, body (read with the 1 MiB limit, drained, or the connection
// closed), handler, error translation, write.
//
// DESIGN. Time limits: each connection has one deadline, for what its peer must do now (send
// a whole head, move its body on, take what is written), and a small task on its io_context
// that sleeps until that deadline and, when it has passed, shuts the socket down and cancels
// what is pending. Arming the deadline stores a time and moves the timer only when it must
// fire earlier; disarming stores "never": the task wakes at the old time, sees nothing due
// and sleeps on, so a request costs at most one timer move.
//
// A write's deadline is the peer's, not the write call's: Linux wakes a writer only once a
// third or so of a large send buffer has drained, so a client reading slowly but steadily can
// leave one write call waiting far longer than the limit. When a write's deadline passes, the
// bytes the peer has not acknowledged yet (SIOCOUTQ) are compared with the last look; while
// they go down, the peer is taking what was written and the limit starts again.
//
// A request without a valid token (a refusal, "/health", a path outside the table) gets one
// answer, and its connection closes: pipelined requests whose answers are never read would
// otherwise keep a place busy for as long as their peer takes a little now and then.
//
// Connection cap: the accept loop counts the connections it serves. At the cap, it closes the
// spare one that has waited longest: waiting for a head, dropping a body that no handler will
// read, writing the answer to a request without a valid token, or lingering after it, none of
// which the token holder is owed. It is chosen by its phase and the time its wait for a head
// began, both atomics that its own coroutine writes. The choice is one compare-and-swap from
// spare to evicted, against the connection's own swap from spare to busy once its head (or the
// body it drops) has come: exactly one wins, so a request whose head was read is never dropped
// to make room while it is carried out. When no place can be made, a few places beyond the cap
// serve one request each, never a stream, so that however the cap is held (streams, token
// holders' requests) the command line's probe and a hook still get an answer.
//
// Graceful stop: the server keeps the set of open connections. Once the
// shutdown notification fires, the accept task is aborted and the listener
// closed; every connection is then visited on its own io_context: one waiting
// for a request (idle) or streaming has its socket cancelled, one busy with a
// request finishes it and closes instead of reading the next. The connection
// phase is only touched on the connection's own single-threaded io_context, and
// `stopping_` is set before the visits, so no connection can slip back to
// waiting unseen. A client may stall what is left (a body announced and never
// sent, a stream it no longer reads), so the busy ones get a grace period; then
// every connection still open is shut down and closed on its own io_context,
// which ends its pending reads and writes at once. `serve` returns when the set
// is empty, or a short margin after that, giving up on a connection still held
// by a handler's blocking call (it owns its share of the server and ends later).
#include "api/server.hpp"

#include "api/handlers.hpp"
#include "api/stream.hpp"
#include "log/log.hpp"
#include "platform/limits.hpp"
#include "platform/socket.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

namespace tolvane::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr std::string_view module_name = "tolvane_core::api";
constexpr std::uint64_t body_limit = 1u << 20;     // 1 MiB
constexpr std::uint32_t header_limit = 16u << 10;  // request line and header fields
// The most a connection holds of what it has not parsed yet: a request head, a chunk-size
// line with its extensions, or the trailer section. The parser waits for a line's end before
// taking any of it, so without this bound a line without end would grow the buffer forever.
constexpr std::size_t unparsed_limit = 64u << 10;
// A place beyond the cap serves one request, whose head must come within this (or the head
// limit, when shorter): the command line sends its head at once.
constexpr std::chrono::milliseconds reserve_head_limit = std::chrono::seconds(2);
// How long, and how much, a closing connection reads and drops what its peer still sends.
constexpr std::chrono::milliseconds linger_limit = std::chrono::seconds(1);
constexpr std::size_t linger_bytes = 8u << 20;

using Clock = std::chrono::steady_clock;

// Where a connection stands. `spare`: doing nothing for a request that passed the token check
// (waiting for a head, dropping a body no handler reads, writing the one answer of a request
// without a valid token, lingering after it), so it may be closed to make room. `evicted` is
// set only by the accept loop (from spare), `closing` once its coroutine has ended; the rest by
// its own coroutine.
enum class Phase : std::uint8_t { spare, busy, streaming, closing, evicted };

struct Conn {
    Conn(tcp::socket s, std::chrono::milliseconds stall)
        : socket(std::move(s)), write_stall(stall), timer(socket.get_executor()) {}
    tcp::socket socket;
    const std::chrono::milliseconds write_stall;  // a write that takes nothing this long fails
    std::atomic<Phase> phase{Phase::spare};
    // When the wait for the current head began (steady clock ticks), for the choice of whom to
    // close at the cap: a body dropped after that head still counts from there.
    std::atomic<Clock::rep> idle_since{Clock::now().time_since_epoch().count()};
    // Under the server's mutex: counts towards the cap or the reserve beyond it; which of them
    // is set before the connection's coroutine starts.
    bool counted = false;
    bool reserved = false;

    // The rest is touched on the socket's io_context only.
    bool linger = false;  // closing with a body left unread
    // Writing an answer owed to nobody in particular (no valid token came with its request):
    // spare meanwhile, yet left to finish when the server stops, like an answer with the token.
    bool answering_spare = false;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();  // none while nothing is awaited
    // While a write waits: what the peer had not acknowledged when it was last seen to take
    // something, so that a write call waiting long for room is not taken for a stalled peer.
    // Absent when no write waits, or the system cannot tell.
    std::optional<std::size_t> unacknowledged;
    bool timed_out = false;  // the deadline passed: the socket was shut down
    bool ended = false;      // the connection's coroutine is over

    // The peer must have done what is awaited by `at`.
    void arm_until(Clock::time_point at) {
        deadline = at;
        if (timer.expiry() > deadline) timer.expires_at(deadline);
    }
    // ... within `limit` from now.
    void arm(std::chrono::milliseconds limit) { arm_until(Clock::now() + limit); }
    // ... or, while writing, take something within the write stall.
    void arm_write() {
        unacknowledged = platform::unacknowledged_bytes(socket.native_handle());
        arm(write_stall);
    }
    void disarm() {
        deadline = Clock::time_point::max();
        unacknowledged.reset();
    }

    // Whether the peer took something since the last look: what it has not acknowledged went
    // down. Then the write stall starts again.
    bool peer_took_more() {
        if (!unacknowledged) return false;
        auto now_unacknowledged = platform::unacknowledged_bytes(socket.native_handle());
        if (!now_unacknowledged || *now_unacknowledged >= *unacknowledged) return false;
        unacknowledged = now_unacknowledged;
        deadline = Clock::now() + write_stall;
        return true;
    }

    // Ends the connection from outside its coroutine: what is pending fails at once, and
    // nothing more can be read or written.
    void cut() {
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.cancel(ec);
    }
};

// Closes the connection once its deadline has passed, unless a write is waiting for a peer that
// still takes what was written; ends with the connection.
awaitable<void> enforce_deadline(std::shared_ptr<Conn> c) {
    while (!c->ended) {
        if (Clock::now() >= c->deadline && !c->peer_took_more()) {
            c->timed_out = true;
            c->cut();
            co_return;
        }
        c->timer.expires_at(c->deadline);
        co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

class Server {
  public:
    Server(AppState state, ServeOptions options) : state_(std::move(state)), options_(options) {}

    const AppState& state() const { return state_; }
    const ServeOptions& options() const { return options_; }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }

    // Registers a new connection, making room at the cap by closing the spare connection that
    // has waited longest. When none is spare, the connection takes a place beyond the cap (for
    // one request), made the same way when those are taken. False once the server stops, or
    // when every place is held by streams and requests being served: the new one is then to be
    // closed.
    bool add(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mu_);
        if (stopping()) return false;
        if (counted_ < cap_ || evict_one(false)) {
            ++counted_;
        } else if (reserved_ < options_.reserve || evict_one(true)) {
            c->reserved = true;
            ++reserved_;
        } else {
            log::debug(module_name, "connection refused: every place is busy",
                       {{"cap", cap_}, {"reserve", options_.reserve}});
            return false;
        }
        conns_.insert(c);
        c->counted = true;
        return true;
    }

    void remove(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mu_);
        if (c->counted) --(c->reserved ? reserved_ : counted_);
        conns_.erase(c);
        if (stopping() && conns_.empty()) all_closed_.notify();
    }

    // Closes idle connections and streams; busy ones close after their answer.
    void stop() {
        std::vector<std::shared_ptr<Conn>> open;
        {
            std::lock_guard lock(mu_);
            stopping_.store(true, std::memory_order_release);
            open.assign(conns_.begin(), conns_.end());
            if (conns_.empty()) all_closed_.notify();
        }
        for (auto& c : open) {
            asio::post(c->socket.get_executor(), [c] {
                if (c->phase.load() == Phase::busy || c->answering_spare) return;
                boost::system::error_code ec;
                c->socket.cancel(ec);
            });
        }
    }

    // Shuts down and closes every connection still open, each on its own io_context, so
    // that pending reads (bodies, drains) and writes (answers, streams) end at once.
    void close_all() {
        std::vector<std::shared_ptr<Conn>> open;
        {
            std::lock_guard lock(mu_);
            open.assign(conns_.begin(), conns_.end());
        }
        for (auto& c : open) {
            asio::post(c->socket.get_executor(), [c] {
                boost::system::error_code ec;
                c->socket.shutdown(tcp::socket::shutdown_both, ec);
                c->socket.close(ec);
            });
        }
    }

    std::size_t open_count() {
        std::lock_guard lock(mu_);
        return conns_.size();
    }

    runtime::Notify all_closed() const { return all_closed_; }

  private:
    // Closes the spare connection that has waited longest, among those at the cap or those
    // beyond it (`reserved`); false when none is spare. Under `mu_`.
    bool evict_one(bool reserved) {
        while (true) {
            std::shared_ptr<Conn> oldest;
            Clock::rep since = 0;
            for (const auto& c : conns_) {
                if (!c->counted || c->reserved != reserved || c->phase.load() != Phase::spare)
                    continue;
                auto t = c->idle_since.load();
                if (!oldest || t < since) {
                    oldest = c;
                    since = t;
                }
            }
            if (!oldest) return false;
            auto expected = Phase::spare;
            // Lost to the connection's own coroutine, which has just read a head or a dropped
            // body: try the next.
            if (!oldest->phase.compare_exchange_strong(expected, Phase::evicted)) continue;
            oldest->counted = false;
            --(reserved ? reserved_ : counted_);
            log::debug(module_name, "spare connection closed to make room",
                       {{"cap", cap_}, {"reserved", reserved}});
            asio::post(oldest->socket.get_executor(), [oldest] { oldest->cut(); });
            return true;
        }
    }

    AppState state_;
    ServeOptions options_;
    std::size_t cap_ = options_.max_connections > 0 ? options_.max_connections
                                                    : connection_cap(platform::descriptor_limit());
    std::mutex mu_;
    std::unordered_set<std::shared_ptr<Conn>> conns_;
    std::size_t counted_ = 0;   // connections that count towards the cap
    std::size_t reserved_ = 0;  // connections on places beyond it
    std::atomic<bool> stopping_{false};
    runtime::Notify all_closed_;
};

// The answer as bytes: status line, headers, body (left out for HEAD).
std::string render(const Reply& r, bool keep_alive, unsigned version, bool head) {
    auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
    std::string out;
    out.reserve(160 + r.body.size());
    out +=
        fmt::format("HTTP/1.1 {} {}\r\n", r.status, std::string_view(reason.data(), reason.size()));
    if (!r.content_type.empty()) {
        out += "content-type: ";
        out += r.content_type;
        out += "\r\n";
    }
    if (!r.allow.empty()) {
        out += "allow: ";
        out += r.allow;
        out += "\r\n";
    }
    // A 204 has no body, and so no length either.
    bool bodiless = r.status == 204;
    if (!bodiless) out += fmt::format("content-length: {}\r\n", r.body.size());
    if (!keep_alive)
        out += "connection: close\r\n";
    else if (version == 10)
        out += "connection: keep-alive\r\n";
    out += "\r\n";
    if (!head && !bodiless) out += r.body;
    return out;
}

Reply plain(unsigned status, std::string_view text) {
    Reply r;
    r.status = status;
    r.body = std::string(text);
    r.content_type = "text/plain; charset=utf-8";
    return r;
}

// Writes all of `bytes`; false when the write failed, or the peer took nothing for the
// connection's write stall and the connection was cut.
awaitable<bool> write_all(Conn& c, std::string_view bytes) {
    while (!bytes.empty()) {
        c.arm_write();
        auto [ec, n] = co_await c.socket.async_write_some(asio::buffer(bytes),
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) {
            c.disarm();
            co_return false;
        }
        bytes.remove_prefix(n);
    }
    c.disarm();
    co_return true;
}

// Writes the last answer of a connection whose request did not come with a valid token (its
// peer is owed nothing more), then lingers so that the client reads it before the close.
// Meanwhile the connection is spare: a peer that takes its answer slowly holds a place only
// while nobody needs it. False when the write failed, or the connection was taken to make room.
awaitable<bool> write_last_spare(Conn& c, std::string_view bytes) {
    c.phase.store(Phase::spare);  // from busy, which only this coroutine leaves
    c.answering_spare = true;
    const bool written = co_await write_all(c, bytes);
    c.answering_spare = false;
    if (written) c.linger = true;
    co_return written;
}

// Refuses a request that cannot be read on: a plain answer in HTTP/1.1, then the connection
// closes, lingering so that the client reads the answer before the close.
awaitable<void> refuse(Conn& c, unsigned status, std::string_view text) {
    const std::string bytes = render(plain(status, text), false, 11, false);
    co_await write_last_spare(c, bytes);
}

// What a request's Transfer-Encoding says about its body. The parser frames a body as chunked
// only when chunked is the final coding, and otherwise reads the request as if the field were
// not there: the body's bytes would then be taken for the next request. So the field is
// checked here, and a request it cannot frame is refused before anything else. Parameters of
// a coding are ignored: "chunked;q=1" is chunked, for the parser and for this check alike.
enum class Coding { absent, chunked, bad, unimplemented };

Coding transfer_coding(const http::request_parser<http::string_body>& parser) {
    const auto& req = parser.get();
    auto [first, last] = req.equal_range(http::field::transfer_encoding);
    if (first == last) return Coding::absent;

    // The codings of every such field, in order, each without its parameters.
    std::vector<std::string_view> codings;
    for (auto f = first; f != last; ++f) {
        std::string_view list = f->value();
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
            item = item.substr(0, item.find(';'));
            auto begin = item.find_first_not_of(" \t");
            if (begin == std::string_view::npos) continue;  // an empty list element
            item = item.substr(begin, item.find_last_not_of(" \t") - begin + 1);
            codings.push_back(item);
        }
    }
    auto is_chunked = [](std::string_view c) { return beast::iequals(c, "chunked"); };

    // Chunked must come last, and once; no other coding is implemented.
    if (codings.empty() || !is_chunked(codings.back())) return Coding::bad;
    if (std::count_if(codings.begin(), codings.end(), is_chunked) > 1) return Coding::bad;
    if (codings.size() > 1) return Coding::unimplemented;
    // Should the parser ever disagree and not frame it as chunked, the body cannot be read.
    return parser.chunked() ? Coding::chunked : Coding::bad;
}

bool is_quiet_end(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == http::error::partial_message;
}

// Drops the empty lines (CRLF) that come before a request line, reading more while the
// buffer holds nothing else, so that a stray line end after a body does not spoil the next
// request. Returns the read's error, if any.
awaitable<boost::system::error_code> skip_empty_lines(tcp::socket& socket,
                                                      beast::flat_buffer& buffer) {
    while (true) {
        auto data = buffer.data();
        std::string_view unread(static_cast<const char*>(data.data()), data.size());
        std::size_t empty = 0;
        while (unread.substr(empty, 2) == "\r\n")
            empty += 2;
        buffer.consume(empty);
        unread.remove_prefix(empty);
        if (!unread.empty() && unread != "\r") co_return boost::system::error_code{};
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

// Completes once the client has closed its end of the connection, or the connection has failed
// or been cut. What the client sends meanwhile is read and dropped: nothing after a stream's
// request is ever answered.
awaitable<void> client_gone(std::shared_ptr<Conn> c) {
    std::array<char, 512> sink;
    while (true) {
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(sink),
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted && !c->timed_out)
            throw boost::system::system_error(ec);  // the stream ended first and stopped this
        if (ec) co_return;
    }
}

// From spare back to busy once the peer has done its part; false when the connection was taken
// to make room meanwhile.
bool claim(Conn& c) {
    auto spare = Phase::spare;
    return c.phase.compare_exchange_strong(spare, Phase::busy);
}

// Serves requests on one connection until it closes, fails, runs out of time or the server
// stops.
awaitable<void> serve_connection(Server& srv, const std::shared_ptr<Conn>& conn) {
    Conn& c = *conn;
    beast::flat_buffer buffer(unparsed_limit);
    const AppState& state = srv.state();
    const ServeOptions& options = srv.options();
    const auto head_limit =
        c.reserved ? std::min(options.head_limit, reserve_head_limit) : options.head_limit;
    while (true) {
        // Wait for the next request (spare: the server may cancel this wait when stopping, and
        // the accept loop may close the connection to make room). The whole head must come
        // within the head limit.
        if (srv.stopping()) co_return;
        c.idle_since.store(Clock::now().time_since_epoch().count());
        // From busy after an answer (only this coroutine leaves busy), or still spare before
        // the first request, unless taken to make room meanwhile.
        auto from = c.phase.load();
        if (from == Phase::evicted || !c.phase.compare_exchange_strong(from, Phase::spare))
            co_return;
        c.arm(head_limit);
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);  // the limit is set per route, before the body
        auto ec = co_await skip_empty_lines(c.socket, buffer);
        if (!ec) {
            auto [hec, n] = co_await http::async_read_header(c.socket, buffer, parser,
                                                             asio::as_tuple(asio::use_awaitable));
            ec = hec;
        }
        c.disarm();
        // Cut by its deadline (a head that came as it passed is not served on a socket already
        // shut down), or taken to make room while the head came: the connection is closing.
        if (c.timed_out || !claim(c)) co_return;
        if (ec) {
            if (is_quiet_end(ec)) co_return;
            if (ec == http::error::header_limit)
                co_await refuse(c, 431, "request header fields too large");
            else
                co_await refuse(c, 400, "bad request");
            co_return;
        }

        auto& req = parser.get();
        unsigned version = req.version();
        bool head = req.method() == http::verb::head;
        // A place beyond the cap serves one request.
        bool keep_alive = req.keep_alive() && !c.reserved;

        // A Transfer-Encoding that cannot frame the body: refused, and nothing after it is
        // read as a request. In HTTP/1.0 the field is not trusted beyond this request.
        Coding coding = transfer_coding(parser);
        if (coding == Coding::bad || coding == Coding::unimplemented) {
            if (coding == Coding::bad)
                co_await refuse(c, 400, "bad request");
            else
                co_await refuse(c, 501, "not implemented");
            co_return;
        }
        if (coding == Coding::chunked && version < 11) {
            keep_alive = false;
            c.linger = true;
        }
        auto [path, query] = split_target(req.target());
        std::string_view method = req.method_string();

        // Route and token check. A request that needs no token is vouched for too when it
        // carries a valid one, so that the token holder keeps its connection whatever it asks.
        Match match = match_route(method, path);
        Reply reply;
        bool routed = match.route.has_value();
        const bool guarded = routed && is_guarded(*match.route);
        std::optional<std::string_view> authorization;
        if (auto auth = req.find(http::field::authorization); auth != req.end())
            authorization = auth->value();
        bool vouched = false;
        if (guarded || authorization) {
            std::shared_ptr<const TokenCheck> check = state.token_check;
            vouched = co_await check_token(check, authorization);
        }
        if (!routed) {
            reply = fallback_reply(match);
        } else if (guarded && !vouched) {
            reply = error_reply(ApiError{401, "core.api.bad_token"});
            routed = false;
        }
        // The token holder's: what it asks is carried out, its connection kept alive and never
        // closed to make room. Anything else (a refusal, a route that needs no token) gets one
        // answer, and its connection waits for its peer only while nobody needs the place.
        if (!vouched) keep_alive = false;
        if (routed && *match.route == Route::stream && c.reserved) {
            // A stream would hold a place beyond the cap for good.
            reply = plain(503, "too many connections");
            routed = false;
        }

        // The body: read for the routes that use it, else dropped or the connection closed.
        bool expect_continue = false;
        if (auto e = req.find(http::field::expect); e != req.end())
            expect_continue = beast::iequals(e->value(), "100-continue");
        bool has_body = !parser.is_done();
        std::string body;
        if (has_body) {
            auto length = parser.content_length();
            bool use = routed && reads_body(*match.route, match.name);
            if (length && *length > body_limit) {
                // Known to be too large: refuse it without reading, then close.
                if (use) {
                    reply = error_reply(ApiError{413, "core.api.body_too_large"});
                    routed = false;
                }
                keep_alive = false;
                c.linger = true;
            } else if (!use && expect_continue) {
                // The client waits for our word before sending: never ask, just close.
                keep_alive = false;
                c.linger = true;
            } else {
                if (use && expect_continue && version >= 11 &&
                    !co_await write_all(c, "HTTP/1.1 100 Continue\r\n\r\n"))
                    co_return;
                // Read as it comes: a body that stops coming for the stall limit ends here. A
                // body that nobody will read is dropped for the discard limit at most, and
                // meanwhile its connection may make room unless the token holder sent it.
                const bool spare = !vouched;
                if (spare) c.phase.store(Phase::spare);
                const auto discard_end = Clock::now() + options.discard_limit;
                parser.body_limit(body_limit);
                boost::system::error_code bec;
                while (!bec && !parser.is_done()) {
                    auto until = Clock::now() + options.body_stall;
                    c.arm_until(use ? until : std::min(until, discard_end));
                    auto [rec, n] = co_await http::async_read_some(
                        c.socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
                    bec = rec;
                }
                c.disarm();
                if (c.timed_out || (spare && !claim(c))) co_return;
                if (bec == http::error::buffer_overflow) {
                    // A chunk line or trailer field past the bound: the request itself is
                    // malformed, whatever its route or token.
                    co_await refuse(c, 400, "bad request");
                    co_return;
                }
                if (bec) {
                    keep_alive = false;
                    c.linger = bec == http::error::body_limit;
                    if (use) {
                        reply = error_reply(ApiError{413, "core.api.body_too_large"});
                        routed = false;
                    }
                    if (bec == asio::error::operation_aborted) co_return;
                } else if (use) {
                    body = std::move(req.body());
                } else {
                    req.body().clear();
                }
            }
        }

        // Handle.
        if (routed) {
            reply = co_await dispatch(state, match, query, std::move(body));
            if (reply.event_stream && head) {
                // A HEAD of the stream is answered like any other: the GET's head, without a
                // body, after which the connection serves the next request, unless it ends
                // here, which the head then says. HTTP/1.0 has no end of the stream's body but
                // the close, so its head always says it, and the connection ends.
                if (srv.stopping() || version == 10) keep_alive = false;
                if (!co_await write_all(c, stream_head(version == 10, !keep_alive))) co_return;
                if (!keep_alive) co_return;
                continue;
            }
            if (reply.event_stream) {
                // Stopping from now on ends the stream through the shutdown flag; the client
                // closing its end ends it at once.
                c.phase.store(Phase::streaming);
                StreamWrite write = [&c](std::string_view bytes) { return write_all(c, bytes); };
                ClientGone gone = [conn] { return client_gone(conn); };
                co_await serve_stream(write, gone, state, options.keep_alive, version == 10);
                co_return;
            }
        }
        reply = translate_errors(state.paths, std::move(reply));

        // Answer.
        if (srv.stopping()) keep_alive = false;
        std::string bytes = render(reply, keep_alive, version, head);
        if (!vouched) {
            co_await write_last_spare(c, bytes);
            co_return;
        }
        if (!co_await write_all(c, bytes)) co_return;
        if (!keep_alive) co_return;
    }
}

// Closing with unread request bytes would make the kernel reset the connection, and the
// client could lose the answer just sent: stop sending, then read and drop what still comes,
// for at most a second and a few MiB.
awaitable<void> linger(std::shared_ptr<Conn> conn) {
    Conn& c = *conn;
    boost::system::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer limit(c.socket.get_executor());
    limit.expires_after(linger_limit);
    limit.async_wait([conn](boost::system::error_code e) {
        boost::system::error_code ignored;
        if (!e) conn->socket.cancel(ignored);
    });
    std::array<char, 16384> sink;
    std::size_t total = 0;
    while (total < linger_bytes) {
        auto [rec, n] = co_await c.socket.async_read_some(asio::buffer(sink),
                                                          asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        total += n;
    }
    limit.cancel();
}

awaitable<void> session(std::shared_ptr<Server> srv, std::shared_ptr<Conn> c) {
    asio::co_spawn(c->socket.get_executor(), enforce_deadline(c), asio::detached);
    try {
        co_await serve_connection(*srv, c);
    } catch (const std::exception& e) {
        log::warn(module_name, "connection ended by an error", {{"error", e.what()}});
    }
    c->ended = true;
    c->timer.cancel();
    // Lingering after a refusal, the connection may still make room; then it is closing, and
    // no longer a candidate. Only this coroutine leaves busy or streaming.
    if (auto phase = c->phase.load(); c->linger && !c->timed_out && phase != Phase::evicted) {
        if (phase != Phase::spare) c->phase.store(Phase::spare);
        co_await linger(c);
    }
    auto spare = Phase::spare;
    if (!c->phase.compare_exchange_strong(spare, Phase::closing) && spare != Phase::evicted)
        c->phase.store(Phase::closing);
    boost::system::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    srv->remove(c);
}

// Failures to accept, counted between two log lines: out of descriptors, every retry fails
// alike, and one line per period says as much as twenty a second. Every failure is counted in
// a line: the first after a period, or the one written once accepting works again (at the end
// of the period when the last line is more recent), or the one written when accepting ends.
// Used on the accept loop's executor only.
class AcceptFailures {
  public:
    AcceptFailures(const asio::any_io_executor& ex, std::chrono::milliseconds period)
        : s_(std::make_shared<State>(ex, period)) {}
    ~AcceptFailures() {
        s_->report();
        s_->flush.cancel();
    }
    AcceptFailures(const AcceptFailures&) = delete;
    AcceptFailures& operator=(const AcceptFailures&) = delete;

    void failed(int err) {
        ++s_->pending;
        s_->error = err;
        if (s_->period_over()) s_->report();
    }

    void accepted() {
        if (s_->pending == 0) return;
        if (s_->period_over()) {
            s_->report();
            return;
        }
        if (s_->flush_armed) return;
        s_->flush_armed = true;
        s_->flush.expires_at(*s_->last + s_->period);
        s_->flush.async_wait([s = s_](boost::system::error_code) {
            s->flush_armed = false;
            s->report();
        });
    }

  private:
    struct State {
        State(const asio::any_io_executor& ex, std::chrono::milliseconds p)
            : period(p), flush(ex) {}
        std::chrono::milliseconds period;
        asio::steady_timer flush;
        bool flush_armed = false;
        std::uint64_t pending = 0;  // failures not in a line yet
        int error = 0;              // the last of them
        std::optional<Clock::time_point> last;

        bool period_over() const { return !last || Clock::now() - *last >= period; }
        void report() {
            if (pending == 0) return;
            log::warn(module_name, "accept failed",
                      {{"error", std::strerror(error)}, {"count", pending}});
            pending = 0;
            last = Clock::now();
        }
    };
    std::shared_ptr<State> s_;
};

// Accepts with accept4 (close-on-exec, non-blocking from the start) whenever
// the listener is readable, and starts each connection on the next io_context.
awaitable<void> accept_loop(std::shared_ptr<Server> srv, tcp::acceptor& listener,
                            runtime::Runtime& rt) {
    boost::system::error_code ec;
    listener.non_blocking(true, ec);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    AcceptFailures failures(co_await asio::this_coro::executor, srv->options().accept_log_interval);
    while (true) {
        auto [wec] = co_await listener.async_wait(tcp::acceptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
        if (wec) {
            if (wec == asio::error::operation_aborted || srv->stopping()) co_return;
            log::warn(module_name, "listener wait failed", {{"error", wec.message()}});
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        for (int i = 0; i < 64; ++i) {
            int fd =
                ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    failures.accepted();
                    break;
                }
                if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
                // Out of descriptors or memory: count, wait a little, try again.
                failures.failed(err);
                pause.expires_after(std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::use_awaitable);
                break;
            }
            failures.accepted();
            auto ex = rt.next_executor();
            tcp::socket socket(ex);
            socket.assign(tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            auto conn = std::make_shared<Conn>(std::move(socket), srv->options().write_stall);
            if (!srv->add(conn)) continue;
            asio::co_spawn(ex, session(srv, conn), asio::detached);
        }
    }
}

}  // namespace

std::size_t connection_cap(std::uint64_t descriptor_limit) {
    // Descriptors kept for everything else: the store and its companions, the watchers, the
    // other tools' stores during passes, children's pipes, the logs.
    constexpr std::uint64_t reserve = 128;
    constexpr std::uint64_t most = 1024;
    const std::uint64_t room =
        descriptor_limit > 2 * reserve ? descriptor_limit - reserve : descriptor_limit / 2;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 1, most));
}

Target split_target(std::string_view target) {
    // Absolute form: the scheme and the authority go; what follows is the origin form.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() &&
            beast::iequals(target.substr(0, scheme.size()), scheme)) {
            target.remove_prefix(scheme.size());
            auto end = target.find_first_of("/?#");
            target.remove_prefix(end == std::string_view::npos ? target.size() : end);
            break;
        }
    }
    target = target.substr(0, target.find('#'));
    auto qmark = target.find('?');
    Target out;
    out.path = target.substr(0, qmark);
    if (qmark != std::string_view::npos) out.query = target.substr(qmark + 1);
    if (out.path.empty()) out.path = "/";
    return out;
}

awaitable<std::optional<std::string>> serve(tcp::acceptor listener, AppState state,
                                            runtime::Runtime& rt, ServeOptions options) {
    auto srv = std::make_shared<Server>(state, options);
    auto listener_ptr = std::make_shared<tcp::acceptor>(std::move(listener));
    auto accepting = runtime::spawn(listener_ptr->get_executor(), [srv, listener_ptr, &rt] {
        return accept_loop(srv, *listener_ptr, rt);
    });

    // Serve until POST "/shutdown" (or the daemon body) fires the notification.
    co_await state.shutdown_notify.wait();

    // Stop accepting, then close what waits and let what works finish.
    accepting.abort();
    co_await accepting.wait();
    std::optional<std::string> failure;
    if (auto e = accepting.error()) {
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
            if (se.code() != asio::error::operation_aborted) failure = se.what();
        } catch (const std::exception& ex) {
            failure = ex.what();
        }
    }
    asio::post(listener_ptr->get_executor(), [listener_ptr] {
        boost::system::error_code ec;
        listener_ptr->close(ec);
    });
    state.shutdown.set(true);
    srv->stop();

    // Requests in progress get the grace period; then whatever a client still stalls is
    // closed, and only a handler's blocking call can hold a connection a little longer.
    auto closed = srv->all_closed();
    if (!co_await closed.wait_for(options.grace)) {
        srv->close_all();
        if (!co_await closed.wait_for(options.close_margin))
            log::warn(module_name, "connections still busy at shutdown, given up",
                      {{"count", srv->open_count()}});
    }
    co_return failure;
}

}  // namespace tolvane::api
