/*
 * Helpers for tests of the daemon and the command line: temporary folders, file contents and
 * modes, inotify watches read from /proc, free ports, and child processes. spawn starts a program
 * with its stdout and stderr sent to files under the Child's folder. Child polls waitpid and
 * caches the decoded status under a mutex, and run wraps a Child with a time limit. A Child that
 * is destroyed kills its process if it still runs, then turns any sanitizer report in its stderr
 * into a test failure.
 */
#include "support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tolvane::test {

TempDir::TempDir() {
    std::random_device rd;
    // Tries up to 100 random names; create_directory returns false for a name that already exists,
    // so a clash just tries the next one.
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() / ("tolvane-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            // Stored canonical, so the path has no symbolic links in it.
            path_ = fs::canonical(p);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Checked after the write, so a failed open or a failed write both throw.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, without throwing.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky; a file of mode
    // 0644 gives "644".
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

std::set<ino_t> watched_inodes() {
    std::set<ino_t> inodes;
    // Each open descriptor has an fdinfo entry; an inotify one has an "inotify wd:" line per
    // watch, with the inode in hex after " ino:".
    for (const auto& fd : fs::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream in(fd.path());
        for (std::string line; std::getline(in, line);) {
            auto at = line.find(" ino:");
            if (!line.starts_with("inotify wd:") || at == std::string::npos) continue;
            inodes.insert(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
        }
    }
    return inodes;
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    // lstat, so a symbolic link gives its own inode rather than its target's.
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    return st.st_ino;
}

// umask returns the previous mask, which is kept so the destructor can restore it.
Umask::Umask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

Umask::~Umask() {
    ::umask(static_cast<mode_t>(old_));
}

bool ends_at_once(const fs::path& fifo, const std::function<void()>& call,
                  std::chrono::milliseconds limit) {
    // Runs the call on its own thread; if it finishes within the limit, get rethrows any exception
    // it threw.
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    // Both ends at once: whichever end the call waits for, it is there now. Held a while, so
    // that a write that follows finds a reader (no SIGPIPE), then closed, so that a read that
    // follows finds the end of the stream.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // A second wait of up to limit; the get below still blocks until the call returns, however
    // long that takes.
    done.wait_for(limit);
    if (fd >= 0) ::close(fd);
    done.get();
    return false;
}

unsigned short free_port() {
    // Binding to port 0 on loopback lets the kernel choose an unused port, which is read back
    // before the socket closes.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

namespace {

// Copies this process's environment into a map (entries without '=' are dropped), applies the
// changes with nullopt erasing, and returns "key=value" strings in key order.
std::vector<std::string> build_env(const EnvChanges& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

int spawn(const std::vector<std::string>& argv, const EnvChanges& env, const fs::path& out,
          const fs::path& err) {
    auto envs = build_env(env);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn needs null-terminated arrays; the pointers stay valid because argv and envs
    // outlive the call.
    cargv.push_back(nullptr);
    for (const auto& e : envs)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin comes from /dev/null, so the child never reads the test's input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Look argv[0] up on the child's PATH, not ours.
    std::string path_value;
    // A PATH given a value in env wins; otherwise, even when env removes PATH, this process's PATH
    // is searched.
    if (auto it = env.find("PATH"); it != env.end() && it->second)
        path_value = *it->second;
    else if (const char* p = std::getenv("PATH"))
        path_value = p;
    std::string program = argv.at(0);
    if (program.find('/') == std::string::npos) {
        std::stringstream ss(path_value);
        std::string dir;
        while (std::getline(ss, dir, ':')) {
            // An empty PATH entry means the current folder, and the first executable candidate
            // wins.
            fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                program = candidate.string();
                break;
            }
        }
    }
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, not through -1 and errno.
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

// The first sanitizer report in `err` (from its first line to the end), if any.
std::optional<std::string> sanitizer_report(const std::string& err) {
    static constexpr const char* starts[] = {
        "WARNING: ThreadSanitizer:",
        "ERROR: AddressSanitizer:",
        "ERROR: LeakSanitizer:",
        "SUMMARY: UndefinedBehaviorSanitizer:",
    };
    // The earliest of the markers found wins.
    auto first = std::string::npos;
    for (const char* start : starts)
        first = std::min(first, err.find(start));
    if (first == std::string::npos) return std::nullopt;
    // For "x\n==1==ERROR: AddressSanitizer: …", the report starts at "==1==", the start of the
    // marker's line.
    auto line = err.rfind('\n', first);
    return err.substr(line == std::string::npos ? 0 : line + 1);
}

int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    // A child killed by SIGKILL (9) gives 137, as a shell would report it.
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

EnvChanges daemon_env(const TempDir& home, unsigned short port) {
    // Entries set to nullopt remove those variables from the child's environment.
    return {
        {"TOLVANE_HOME", home.path().string()},
        {"HOME", home.path().string()},
        {"TOLVANE_CORE_PORT", std::to_string(port)},
        {"TOLVANE_LANG", "en"},
        {"TOLVANE_PROJECTS_ROOT", (home / "Projects").string()},
        {"WHATSAPP_BRIDGE", (home / "bridge").string()},
        {"TOLVANE_ADMIN_DIR", std::nullopt},
        {"DORVIK_ROOT", std::nullopt},
        {"PINWELL", std::nullopt},
        {"QUILLMERE_REPO", std::nullopt},
        {"QUILLMERE_DATA", std::nullopt},
    };
}

bool answers_health(unsigned short port, std::chrono::milliseconds limit) {
    return eventually(
        [&] { return bool(http_client::get(port, "/health", std::chrono::seconds(1))); }, limit);
}

http_client::Headers bearer(const fs::path& app_dir) {
    // Only the first 64 characters of the token file are used, so anything after them, such as a
    // trailing newline, is left out.
    return {{"Authorization", "Bearer " + read_file(app_dir / "core.token").substr(0, 64)}};
}

RunResult run(const std::vector<std::string>& argv, const EnvChanges& env,
              std::chrono::milliseconds limit) {
    Child child(argv, env);
    RunResult r;
    auto st = child.wait(limit);
    if (!st) {
        ::kill(child.pid(), SIGKILL);
        st = child.wait(std::chrono::seconds(5));
        r.status = -1;
    } else {
        r.status = *st;
    }
    r.out = child.out();
    r.err = child.err();
    return r;
}

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env) : program_(argv.at(0)) {
    pid_ = spawn(argv, env, dir_ / "out", dir_ / "err");
}

Child::~Child() {
    {
        std::lock_guard lock(mutex_);
        // A child not yet reaped is killed and waited for without a timeout, under the same mutex
        // poll uses.
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    // A report in a child is no less a failure than one in the test itself; its exit status
    // alone would be lost when the test kills the child or does not look at the status.
    if (auto report = sanitizer_report(err()))
        ADD_FAILURE() << program_ << " (pid " << pid_ << ") reported:\n" << *report;
}

std::optional<int> Child::poll() {
    std::lock_guard lock(mutex_);
    if (!status_) {
        int st = 0;
        // WNOHANG returns 0 while the child runs; once reaped, the status is cached because a
        // second waitpid for the pid would fail.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = decode_status(st);
    }
    return status_;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    // Polls every 10 ms until the deadline; a zero limit still polls once.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto status = poll()) return status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Child::running() {
    return !poll().has_value();
}

std::string Child::out() const {
    return read_file(dir_ / "out");
}
std::string Child::err() const {
    return read_file(dir_ / "err");
}

}  // namespace tolvane::test
