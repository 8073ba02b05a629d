// A small blocking HTTP/1.1 client for the daemon's loopback API (127.0.0.1:port), with one
// time limit covering connect, write and read. Used by `status`, `stop`, the autostart
// installer and the tests. Safe from any thread; each call uses a private io_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    unsigned status = 0;
    Headers headers;  // as received, names as sent by the server
    std::string body;
    // The first header of that name (case-insensitive), or absent.
    std::optional<std::string> header(std::string_view name) const;
};

// A response, or the reason there is none (`error`: the system's or parser's text,
// "timed out" when the limit passed).
struct Result {
    std::optional<Response> response;
    std::string error;
    explicit operator bool() const { return response.has_value(); }
};

struct Request {
    std::string method = "GET";
    std::string target = "/";
    Headers headers;
    std::string body;
    std::chrono::milliseconds limit = std::chrono::seconds(2);
    std::size_t max_body = 64u << 20;  // a longer answer is an error
};

// Sends one request with "Connection: close" and reads the answer. Never throws.
Result request(std::uint16_t port, const Request& req);

// Shorthands.
Result get(std::uint16_t port, std::string_view target, std::chrono::milliseconds limit,
           const Headers& headers = {});
Result post(std::uint16_t port, std::string_view target, std::string body,
            std::chrono::milliseconds limit, const Headers& headers = {});

}  // namespace tolvane::http_client
