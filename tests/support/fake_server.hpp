// A tiny HTTP/1.1 server on a free loopback port that stands in for a daemon in the tests of the
// command line, its HTTP client and `install`: each connection carries one request, answered by
// a handler and closed. Runs on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::test {

struct FakeRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool silent = false;  // read the request, then answer nothing until the client gives up
};

class FakeServer {
  public:
    explicit FakeServer(std::function<FakeReply(const FakeRequest&)> handler);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    unsigned short port() const { return port_; }
    std::vector<FakeRequest> requests() const;

  private:
    void serve();
    void handle(int fd);

    std::function<FakeReply(const FakeRequest&)> handler_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<FakeRequest> requests_;
    std::thread thread_;
};

}  // namespace tolvane::test
