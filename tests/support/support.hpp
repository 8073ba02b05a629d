// Shared test helpers: temporary folders, free loopback ports, running the real binary
// (or any program) with a chosen environment and capturing its output.
#pragma once

#include "main/http_client.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tolvane::test {

namespace fs = std::filesystem;

// The built `tolvane-core` binary and the source tree.
inline const fs::path core_binary = TOLVANE_CORE_BIN;
inline const fs::path source_dir = TOLVANE_SOURCE_DIR;

// A fresh folder under the system's temporary folder, removed with its content at scope end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

  private:
    fs::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// The permission bits of `path` in octal ("600"), or "missing" when it cannot be read.
std::string mode_of(const fs::path& path);

// The process's file-creation mask for a scope; children started meanwhile inherit it.
class Umask {
  public:
    explicit Umask(unsigned mask);
    ~Umask();
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    unsigned old_;
};

// The inode of each folder that this process's inotify watches are on (read from
// /proc/self/fdinfo), and the inode of `path` itself (a link's own).
std::set<ino_t> watched_inodes();
ino_t inode_of(const fs::path& path);

// A loopback TCP port that was free a moment ago.
unsigned short free_port();

// Environment changes for a child: a value sets the variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The environment of a daemon living entirely under `home`, on `port`: English messages, no
// admin folder, and every outside tool's folder under `home` or unset.
EnvChanges daemon_env(const TempDir& home, unsigned short port);

// Whether a daemon answers GET /health on `port` within `limit` (one started a moment ago).
bool answers_health(unsigned short port,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// The Authorization header carrying the API token that the daemon of `app_dir` wrote there.
http_client::Headers bearer(const fs::path& app_dir);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] looked up on PATH when it has no slash) with the current environment
// changed by `env`, standard input from /dev/null, and waits at most `limit`.
RunResult run(const std::vector<std::string>& argv, const EnvChanges& env = {},
              std::chrono::milliseconds limit = std::chrono::seconds(30));

// A background child process, killed (SIGKILL) and reaped when destroyed. A sanitizer report
// in its standard error (the daemon built with a sanitizer) fails the current test then.
// `wait` and `running` may be called from several threads.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const EnvChanges& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int pid() const { return pid_; }
    // Waits for the exit; returns the status (128 + signal) or none after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();
    // Output so far (stdout and stderr go to files in a private temp folder).
    std::string out() const;
    std::string err() const;

  private:
    // The status once the child has ended and been reaped; none while it runs. Never waits.
    std::optional<int> poll();

    std::string program_;
    int pid_ = -1;
    std::mutex mutex_;  // guards status_ and the reaping
    std::optional<int> status_;
    TempDir dir_;
};

// Runs `call` on a thread of its own; true when it ended within `limit`. A call still held then
// (in the open of the FIFO at `fifo`, waiting for its other end) is released by opening that
// other end, and waited for, so that the test fails instead of hanging.
bool ends_at_once(const fs::path& fifo, const std::function<void()>& call,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

// Polls `pred` every 20 ms until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tolvane::test

#include <thread>

template <class Pred>
bool tolvane::test::eventually(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
