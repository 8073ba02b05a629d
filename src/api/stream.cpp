// The event stream of GET "/stream". One connection's coroutine writes; three
// small helper tasks on the same io_context feed it through a local queue of
// two: one forwards the broadcast receiver's values (so the ring of the
// broadcast channel, not this connection, absorbs a slow client: publishers
// never wait), one wakes the writer when the shutdown flag turns true, one when
// the client has closed its end (a write would find that out only at the next
// event or keep-alive, and the stream would hold its place until then). The
// writer waits on that queue with the keep-alive deadline.
#include "api/stream.hpp"

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <variant>

namespace tolvane::api {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view module_name = "tolvane_core::api";

using Received = runtime::Broadcast<events::CoreEvent>::Received;
struct Wake {};  // the shutdown flag changed, or the client has gone
using Signal = std::variant<Received, Wake>;

// Writes `data` as one chunk (HTTP/1.1) or raw (HTTP/1.0); false when the write
// failed.
awaitable<bool> send(const StreamWrite& write, std::string_view data, bool http10) {
    std::string out;
    if (http10) {
        out.assign(data);
    } else {
        out = fmt::format("{:x}\r\n", data.size());
        out.append(data);
        out.append("\r\n");
    }
    co_return co_await write(out);
}

}  // namespace

std::optional<std::string> event_text(const events::CoreEvent& event) {
    try {
        auto value = events::to_json(event);
        std::string name = "message";
        if (value.is_object()) {
            if (auto type = json::get_string(value.get_object(), "type")) name = *type;
        }
        auto data = json::write(value);
        return "event: " + name + "\ndata: " + data + "\n\n";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string stream_head(bool http10, bool closes) {
    std::string head = http10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "content-type: text/event-stream\r\ncache-control: no-cache\r\n";
    if (!http10) head += "transfer-encoding: chunked\r\n";
    if (http10 || closes) head += "connection: close\r\n";
    head += "\r\n";
    return head;
}

awaitable<void> serve_stream(const StreamWrite& write, const ClientGone& gone,
                             const AppState& state, std::chrono::milliseconds keep_alive,
                             bool http10) {
    // Subscribe before the head goes out: a client that has the head gets every
    // later event.
    auto events = state.events.subscribe();
    runtime::Watched<bool> shutdown = state.shutdown;

    if (!co_await write(stream_head(http10, false))) co_return;

    // The feeders, on this connection's io_context.
    // Named, not a structured binding: the lambdas capture `tx`, which clang before 16 refuses.
    auto channel = runtime::Queue<Signal>::channel(2);
    auto& tx = channel.first;
    auto& queue = channel.second;
    auto ex = co_await asio::this_coro::executor;
    runtime::Task forward =
        runtime::spawn(ex, [rx = std::move(events), tx]() mutable -> awaitable<void> {
            while (true) {
                Received r = co_await rx.recv();
                bool closed = std::holds_alternative<runtime::Closed>(r);
                Signal signal(std::move(r));
                if (!co_await tx.send(std::move(signal)) || closed) co_return;
            }
        });
    runtime::Task watch = runtime::spawn(ex, [shutdown, tx]() -> awaitable<void> {
        co_await shutdown.wait_until([](bool stop) { return stop; });
        tx.try_send(Signal(Wake{}));
    });
    // Shared with the task: it may still run once this coroutine is over.
    auto client_left = std::make_shared<bool>(false);
    runtime::Task leave = runtime::spawn(ex, [gone, client_left, tx]() -> awaitable<void> {
        co_await gone();
        *client_left = true;
        tx.try_send(Signal(Wake{}));
    });
    { auto drop = std::move(tx); }

    auto deadline = runtime::Clock::now() + keep_alive;
    bool write_failed = false;
    while (!shutdown.get() && !*client_left) {
        auto polled = co_await queue.recv_until(deadline);
        if (std::holds_alternative<runtime::TimedOut>(polled)) {
            // A quiet period: a comment keeps proxies and clients from giving up.
            if (!co_await send(write, ":\n\n", http10)) {
                write_failed = true;
                break;
            }
            deadline = runtime::Clock::now() + keep_alive;
            continue;
        }
        if (std::holds_alternative<runtime::Closed>(polled)) break;
        auto& signal = std::get<0>(polled);
        if (std::holds_alternative<Wake>(signal)) continue;
        auto& received = std::get<Received>(signal);
        if (auto* lag = std::get_if<runtime::Lagged>(&received)) {
            log::warn(module_name,
                      fmt::format("stream subscriber lagging: {} events missed", lag->missed));
            continue;
        }
        if (std::holds_alternative<runtime::Closed>(received)) break;
        if (shutdown.get() || *client_left) break;
        auto text = event_text(std::get<events::CoreEvent>(received));
        if (!text) continue;
        if (!co_await send(write, *text, http10)) {
            write_failed = true;
            break;
        }
        deadline = runtime::Clock::now() + keep_alive;
    }

    forward.abort();
    watch.abort();
    leave.abort();
    queue.close();
    // The end of the body, unless a write failed or was cancelled (that one may have stopped
    // inside a chunk, and the socket may be stalled) or nobody is left to read it.
    if (!http10 && !write_failed && !*client_left) co_await send(write, "", false);
}

}  // namespace tolvane::api
