// The blocking loopback HTTP client: one request per connection on a private io_context, with
// connect, write and read under one deadline (Beast's synchronous calls have no time-outs).
// The socket is created close-on-exec before Asio takes it over.
#include "main/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>

namespace tolvane::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) {
            return v;
        }
    }
    return std::nullopt;
}

Result request(std::uint16_t port, const Request& req) {
    Result result;
    try {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);

        // A close-on-exec socket, so that children started later never inherit it.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            result.error = std::system_category().message(errno);
            return result;
        }
        beast::error_code ec;
        stream.socket().assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            result.error = ec.message();
            return result;
        }

        http::request<http::string_body> msg;
        msg.method_string(req.method);
        msg.target(req.target);
        msg.version(11);
        msg.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        msg.set(http::field::connection, "close");
        for (const auto& [k, v] : req.headers)
            msg.set(k, v);
        msg.body() = req.body;
        // GET without a body carries no length; every other method states it, 0 included.
        if (!req.body.empty() || req.method != "GET") msg.prepare_payload();

        http::response_parser<http::string_body> parser;
        parser.body_limit(req.max_body);
        // The parser waits for a line's end before taking any of it: the bound keeps a chunk
        // line or trailer field without end from growing the buffer (then "buffer overflow").
        beast::flat_buffer buffer(64u << 10);

        // One deadline for the three steps.
        stream.expires_after(req.limit);
        beast::error_code failure;
        tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        stream.async_connect(endpoint, [&](beast::error_code e) {
            if (e) {
                failure = e;
                return;
            }
            http::async_write(stream, msg, [&](beast::error_code e, std::size_t) {
                if (e) {
                    failure = e;
                    return;
                }
                http::async_read(stream, buffer, parser,
                                 [&](beast::error_code e, std::size_t) { failure = e; });
            });
        });
        ioc.run();

        if (failure) {
            result.error = failure == beast::error::timeout ? "timed out" : failure.message();
            return result;
        }
        auto res = parser.release();
        Response out;
        out.status = res.result_int();
        for (const auto& field : res) {
            out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        out.body = std::move(res.body());
        result.response = std::move(out);
    } catch (const std::exception& e) {
        result.response.reset();
        result.error = e.what();
    }
    return result;
}

Result get(std::uint16_t port, std::string_view target, std::chrono::milliseconds limit,
           const Headers& headers) {
    Request req;
    req.method = "GET";
    req.target = std::string(target);
    req.headers = headers;
    req.limit = limit;
    return request(port, req);
}

Result post(std::uint16_t port, std::string_view target, std::string body,
            std::chrono::milliseconds limit, const Headers& headers) {
    Request req;
    req.method = "POST";
    req.target = std::string(target);
    req.headers = headers;
    req.body = std::move(body);
    req.limit = limit;
    return request(port, req);
}

}  // namespace tolvane::http_client
