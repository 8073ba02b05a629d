// Child processes over posix_spawn, pidfd and non-blocking pipes (see child.hpp for the design).
#include "platform/child.hpp"

#include "util/file.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tolvane::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// What one pipe may still hold once the child has exited: read without waiting, up to this
// much, so a grandchild writing without end cannot keep the reader busy.
constexpr std::size_t drain_limit = 16 * 1024 * 1024;

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void close_fd(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Closes the descriptors it holds at scope end unless released.
struct FdGuard {
    std::vector<int*> fds;
    ~FdGuard() {
        for (int* fd : fds)
            close_fd(*fd);
    }
};

// posix_spawn's attribute and file-action objects, destroyed at scope end.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// The daemon's environment with the command's changes applied, as "NAME=value" texts.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string name(entry.substr(0, eq));
        if (changes.count(name) == 0) env.emplace_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

std::string path_of(const std::vector<std::string>& env) {
    for (const auto& entry : env) {
        if (entry.rfind("PATH=", 0) == 0) return entry.substr(5);
    }
    return "/bin:/usr/bin";
}

// Starts the waiter thread of `pid`: it waits for the exit without reaping, then closes the
// write end of the exit pipe. Returns the read end.
int exit_pipe(pid_t pid) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw_errno("pipe2");
    try {
        std::thread([pid, w = p[1]] {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
                   errno == EINTR) {
            }
            ::close(w);  // also on ECHILD: the child is gone either way
        }).detach();
    } catch (const std::system_error&) {
        ::close(p[0]);
        ::close(p[1]);
        throw;
    }
    return p[0];
}

// Reaps `pid` on a thread of its own (killed or left running, it ends some day).
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the zombie stays until the daemon ends.
    }
}

ChildExit exit_of(int status) {
    ChildExit exit;
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

// Reads whatever `fd` holds now without waiting (the child is gone), up to the drain limit.
void drain(int fd, std::string& into) {
    if (fd < 0) return;
    char buf[65536];
    std::size_t taken = 0;
    while (taken < drain_limit) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // end of stream, nothing more for now (EAGAIN), or an error
        }
    }
}

// Reads `pipe` to its end; returns quietly on end of stream, error or cancellation.
asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, std::string& into) {
    char buf[16384];
    while (true) {
        auto [ec, n] =
            co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        into.append(buf, n);
        if (ec) co_return;
    }
}

// Completes at the end of stream of the exit pipe (the child has exited).
asio::awaitable<void> await_exit(asio::posix::stream_descriptor& exit_pipe, bool& exited) {
    char buf[16];
    while (true) {
        auto [ec, n] = co_await exit_pipe.async_read_some(asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) break;
        if (ec) throw std::system_error(ec);
    }
    exited = true;
}

// Reads an optional pipe to its end (nothing to do when the stream is not piped).
asio::awaitable<void> read_opt(std::optional<asio::posix::stream_descriptor>& pipe,
                               std::string& into) {
    if (pipe) co_await read_all(*pipe, into);
}

// The live kill-on-drop children of this process: pid -> leads its own group. Never
// destroyed, so children dropped during the process's exit still find it.
struct Registry {
    std::mutex mu;
    std::map<pid_t, bool> live;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// SIGKILL to a registered child (its group first when it leads one). Called with the
// registry's mutex held, so the pid cannot have been reaped meanwhile.
void kill_entry(pid_t pid, bool own_group) {
    if (own_group) kill_group(pid);
    if (pid > 1) ::kill(pid, SIGKILL);
}

void enlist(pid_t pid, bool own_group) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.live[pid] = own_group;
}

void forget(pid_t pid) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.live.erase(pid);
}

// A program found for running: the file, and whether the child may be given the program's
// name as written for argv[0].
struct Found {
    std::filesystem::path file;  // relative when the name or its PATH entry is
    bool keeps_name = false;
};

// `program` itself when it contains "/", else the first executable file of that name on
// `path_list` (":"-separated; an empty entry is the working folder). The name as written is
// kept for an absolute path, and for a bare name found in an absolute entry with no relative
// entry before it: looked up again by the child from its own folder, on the same PATH, it leads
// to the same file (the shell's convention). A relative path or entry would not.
std::optional<Found> search_program(const std::string& program, const std::string& path_list) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        std::filesystem::path file(program);
        return Found{file, file.is_absolute()};
    }
    bool all_absolute = true;
    std::size_t start = 0;
    while (start <= path_list.size()) {
        auto end = path_list.find(':', start);
        if (end == std::string::npos) end = path_list.size();
        std::filesystem::path dir(path_list.substr(start, end - start));
        all_absolute = all_absolute && dir.is_absolute();
        std::filesystem::path candidate =
            (dir.empty() ? std::filesystem::path(".") : dir) / program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return Found{candidate, all_absolute};
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Reaps `pid` (it has exited); retries on EINTR. Takes it out of the registry first.
ChildExit reap(pid_t pid) {
    forget(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_errno("waitpid");
    }
    return exit_of(status);
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& program,
                                                  const std::string& path_list) {
    auto found = search_program(program, path_list);
    if (!found) return std::nullopt;
    if (program.find('/') != std::string::npos) return found->file;
    // Absolute, since the child changes its working folder before exec.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(found->file, ec);
    return ec ? found->file : absolute;
}

std::optional<Child> Child::spawn(const ChildCommand& command, std::string& error) {
    auto env = child_environment(command.env);
    auto found = search_program(command.program, path_of(env));
    if (!found) {
        error = std::strerror(ENOENT);
        return std::nullopt;
    }
    // The child changes its working folder before exec, where a relative path would be looked
    // up inside that folder: make it absolute against the daemon's own first.
    std::filesystem::path program = found->file;
    if (program.is_relative()) {
        std::error_code ec;
        program = std::filesystem::absolute(program, ec);
        if (ec) {
            error = ec.message();
            return std::nullopt;
        }
    }
    // The name the child gets for itself, which it may look up from its own folder (Python
    // finds its virtual environment that way): the name as given only when that lookup leads
    // to this very file, else the absolute path.
    std::string argv0 = found->keeps_name ? command.program : program.string();

    // Pipes for the captured streams, close-on-exec in the daemon; the child gets them as 1
    // and 2 through dup2, which clears the flag on the copy only.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // The files appended to, opened here rather than in the child: a failure is then reported
    // like any other, never waited for.
    int out_file = -1, err_file = -1;
    FdGuard guard{{&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &out_file, &err_file}};
    auto make_pipe = [&](const Stdio& stdio, int(&p)[2]) {
        if (stdio.kind != Stdio::Kind::pipe) return true;
        return ::pipe2(p, O_CLOEXEC) == 0;
    };
    if (!make_pipe(command.out, out_pipe) || !make_pipe(command.err, err_pipe)) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    // Never through a link, and only a regular file: the file is the daemon's own (the
    // bridge's log); a link put in its place would have the child write wherever it leads, and
    // a FIFO would hold the start until someone reads it.
    auto open_file = [&](const Stdio& stdio, int& fd) {
        if (stdio.kind != Stdio::Kind::append_file) return true;
        auto file = util::open_regular(stdio.file, O_WRONLY | O_APPEND);
        if (file.fd < 0) error = file.error.message();
        fd = file.fd;
        return fd >= 0;
    };
    if (!open_file(command.out, out_file) || !open_file(command.err, err_file)) {
        return std::nullopt;
    }

    SpawnSetup setup;
    // Standard input: the null device. Output and error: a pipe, the null device or a file.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    auto connect = [&](const Stdio& stdio, int target, int write_end, int file) {
        switch (stdio.kind) {
            case Stdio::Kind::pipe:
                posix_spawn_file_actions_adddup2(&setup.actions, write_end, target);
                break;
            case Stdio::Kind::null:
                posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
                break;
            case Stdio::Kind::append_file:
                posix_spawn_file_actions_adddup2(&setup.actions, file, target);
                break;
        }
    };
    connect(command.out, 1, out_pipe[1], out_file);
    connect(command.err, 2, err_pipe[1], err_file);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());
    // Nothing of the daemon beyond the three standard streams reaches the program, even a
    // descriptor someone opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // Signals: an empty mask and default dispositions, whatever the daemon ignores or blocks.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (command.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    std::vector<char*> argv;
    argv.push_back(argv0.data());
    std::vector<std::string> args = command.args;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) {
        error = std::strerror(rc);
        return std::nullopt;
    }

    Child child;
    child.pid_ = pid;
    child.kill_on_drop_ = command.kill_on_drop;
    child.own_group_ = command.new_process_group;
    if (child.kill_on_drop_) enlist(pid, child.own_group_);
    // The parent keeps only the read ends, non-blocking so that what is left after the exit
    // can be read without waiting.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    for (int* fd : {&out_pipe[0], &err_pipe[0]}) {
        if (*fd >= 0) ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
    }
    std::swap(child.out_fd_, out_pipe[0]);
    std::swap(child.err_fd_, err_pipe[0]);
    try {
        child.exit_fd_ = exit_pipe(pid);
    } catch (const std::system_error& e) {
        error = e.code().message();
        return std::nullopt;  // the Child's destructor kills and reaps
    }
    return child;
}

Child::Child(Child&& other) noexcept {
    *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        exit_fd_ = std::exchange(other.exit_fd_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        err_fd_ = std::exchange(other.err_fd_, -1);
        reaped_ = std::exchange(other.reaped_, true);
        kill_on_drop_ = other.kill_on_drop_;
        own_group_ = other.own_group_;
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() noexcept {
    close_fd(exit_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (pid_ > 0 && !reaped_) {
        {
            auto& r = registry();
            std::lock_guard lock(r.mu);
            r.live.erase(pid_);
            if (kill_on_drop_) kill_entry(pid_, own_group_);
        }
        reap_in_background(pid_);
    }
    pid_ = -1;
    reaped_ = true;
}

void Child::set_kill_on_drop(bool on) {
    kill_on_drop_ = on;
    if (pid_ <= 0 || reaped_) return;
    if (on)
        enlist(pid_, own_group_);
    else
        forget(pid_);
}

void Child::kill() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

asio::awaitable<ChildOutput> Child::wait_async() {
    if (pid_ <= 0 || reaped_ || exit_fd_ < 0) {
        throw std::system_error(std::make_error_code(std::errc::no_child_process), "wait");
    }
    auto executor = co_await asio::this_coro::executor;
    // The descriptors move into asio objects that close them when this coroutine ends.
    asio::posix::stream_descriptor exit_pipe(executor, std::exchange(exit_fd_, -1));
    std::optional<asio::posix::stream_descriptor> out, err;
    if (out_fd_ >= 0) out.emplace(executor, std::exchange(out_fd_, -1));
    if (err_fd_ >= 0) err.emplace(executor, std::exchange(err_fd_, -1));

    // Read both pipes while waiting for the exit; whichever ends first, the exit is awaited.
    ChildOutput result;
    bool exited = false;
    co_await (await_exit(exit_pipe, exited) ||
              (read_opt(out, result.out) && read_opt(err, result.err)));
    if (!exited) co_await await_exit(exit_pipe, exited);

    // The child is gone: take what its pipes still hold, without waiting for grandchildren.
    if (out) drain(out->native_handle(), result.out);
    if (err) drain(err->native_handle(), result.err);
    result.exit = reap(pid_);
    reaped_ = true;
    co_return result;
}

std::optional<ChildOutput> Child::wait(std::optional<std::chrono::milliseconds> limit) {
    if (pid_ <= 0 || reaped_ || exit_fd_ < 0) {
        throw std::system_error(std::make_error_code(std::errc::no_child_process), "wait");
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit) deadline = std::chrono::steady_clock::now() + *limit;

    // Read both pipes and the exit pipe together until the exit pipe ends.
    ChildOutput result;
    while (true) {
        pollfd fds[3] = {{exit_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
        }
        int n = ::poll(fds, 3, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        if (n == 0) return std::nullopt;
        for (int i : {1, 2}) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            int& fd = i == 1 ? out_fd_ : err_fd_;
            std::string& into = i == 1 ? result.out : result.err;
            char buf[65536];
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                into.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                close_fd(fd);  // end of stream: stop polling it
            }
        }
        if (fds[0].revents != 0) {
            char buf[16];
            ssize_t got = ::read(exit_fd_, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
    }
    close_fd(exit_fd_);
    drain(out_fd_, result.out);
    drain(err_fd_, result.err);
    close_fd(out_fd_);
    close_fd(err_fd_);
    result.exit = reap(pid_);
    reaped_ = true;
    return result;
}

std::optional<ChildExit> Child::try_wait() {
    if (pid_ <= 0 || reaped_) {
        throw std::system_error(std::make_error_code(std::errc::no_child_process), "waitpid");
    }
    // The registry's mutex is held across the question (it does not wait), so that the entry
    // leaves exactly when the child is reaped.
    int status = 0;
    pid_t got;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0) {
            if (errno != EINTR) throw_errno("waitpid");
        }
        if (got != 0) r.live.erase(pid_);
    }
    if (got == 0) return std::nullopt;
    reaped_ = true;
    close_fd(exit_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    return exit_of(status);
}

ChildRun run_sync(const ChildCommand& command, std::optional<std::chrono::milliseconds> limit) {
    ChildRun run;
    auto child = Child::spawn(command, run.error);
    if (!child) return run;
    try {
        run.output = child->wait(limit);
        if (!run.output) {
            run.timed_out = true;
            if (command.new_process_group) kill_group(child->pid());
            child->kill();
            child->wait();  // reap now; the pipes may still be held by survivors
        }
    } catch (const std::system_error& e) {
        run.error = e.code().message();
        run.output.reset();
    }
    return run;
}

void kill_dropped_children() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& [pid, own_group] : r.live)
        kill_entry(pid, own_group);
}

void kill_group(pid_t pgid) {
    if (pgid > 1) ::kill(-pgid, SIGKILL);
}

}  // namespace tolvane::platform
