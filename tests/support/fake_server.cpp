// The fake server: blocking sockets, one request per connection, polled accept so the
// destructor can stop it promptly.
#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tolvane::test {

// Binds a loopback socket to port 0 so the kernel picks a free port, reads that port back with
// getsockname, and only then starts the serving thread, so port() is already set when the
// constructor returns.
FakeServer::FakeServer(std::function<FakeReply(const FakeRequest&)> handler)
    : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A backlog of 16 lets several clients connect while one request is being handled; serve takes
    // them one at a time.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("fake server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread is started last because serve reads listen_fd_ and stop_, which must be ready
    // first.
    thread_ = std::thread([this] { serve(); });
}

// Once stop_ is set, serve leaves within one 50 ms poll, or after the connection in hand ends; the
// listener is closed only after the join, so serve never polls a closed descriptor.
FakeServer::~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::vector<FakeRequest> FakeServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long the loop goes without checking stop_; a timeout or a
        // poll error just loops again.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void FakeServer::handle(int fd) {
    // Read the head, then the body by its Content-Length.
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    // Each read waits up to 2 s; a timeout, end of stream or read error returns false, and a head
    // cut short this way drops the request before the handler sees it.
    auto read_some = [&] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!read_some()) return;
    }
    FakeRequest req;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "GET /health HTTP/1.1", sp1 is 3 and sp2 is 11, so the target is the 7 characters from
    // 4: "/health".
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            // Only leading spaces are stripped from a value, and a header that appears twice keeps
            // its last value.
            value.erase(0, value.find_first_not_of(' '));
            req.headers[name] = value;
        }
        pos = end + 2;
    }
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        length = std::stoul(it->second);
    }
    // The +4 skips the blank line after the head; if the body stops short, the handler still gets
    // what arrived.
    while (data.size() < head_end + 4 + length) {
        if (!read_some()) break;
    }
    req.body = data.substr(head_end + 4, length);

    // The request is recorded only after the handler returns, so requests() never lists one whose
    // handler is still running.
    FakeReply reply = handler_(req);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    if (reply.silent) {
        // Hold the connection open until the client closes it or we are told to stop.
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // Readable with a read of 0 or less means the client closed; anything it did send here
            // is discarded.
            if (::poll(&p, 1, 50) > 0 && ::read(fd, buf, sizeof buf) <= 0) break;
        }
        return;
    }
    // The reason phrase is always "X"; Connection: close tells the client the reply ends with the
    // connection.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " X\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + reply.body;
    std::string_view rest = out;
    while (!rest.empty()) {
        // MSG_NOSIGNAL keeps a client that closed early from raising SIGPIPE in the test; a
        // partial send loops on the rest.
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace tolvane::test
