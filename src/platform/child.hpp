// Child processes: start a program from an argument vector (never through a shell), with a
// working folder, environment changes, standard input from the null device, an optional new
// process group, and standard output and error captured, discarded or appended to a file.
// Used by the job runner (Python jobs and speech, `kill`), notifications and the bridge.
//
// DESIGN. The child is started with posix_spawn: every descriptor of the daemon is
// close-on-exec and the child closes every descriptor above 2 before exec, so it gets its
// three standard streams and nothing else. A small waiter thread per child blocks in
// waitid(WNOWAIT) and then closes the write end of an "exit pipe": the read end reaches end of
// stream once the child has exited (still unreaped), so a coroutine awaits the exit as a plain
// pipe read on the I/O threads (race-free, unlike an edge-triggered wait on a pidfd) and a
// blocking caller polls it. The two output pipes are read concurrently with that wait, so a
// child filling one pipe never deadlocks. The wait ends when the child itself exits, not when
// its pipes close: a grandchild that inherited the pipes and lives on does not hold the wait;
// what is already in the pipes is read without waiting, and later output is dropped.
//
// Kill-on-drop children are also listed in a process-wide registry (pid, and whether the
// child leads its own group), so that the daemon can kill them all at shutdown even when the
// tasks that own their handles are never destroyed (see `kill_dropped_children`). A child
// enters the registry at spawn and leaves it when it is reaped or released, or when its
// kill-on-drop is turned off. Entries are removed under the registry's mutex before the pid
// is reaped, and signals are sent while holding that mutex, so a kill can never reach a
// reaped pid (nor a group named after one) that the system may have handed to someone else.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::platform {

// Where a child's standard output or standard error goes.
struct Stdio {
    enum class Kind { pipe, null, append_file };
    Kind kind = Kind::pipe;
    std::filesystem::path file;  // append_file only: opened for appending, not created, only
                                 // a regular file and never through a symbolic link (else the
                                 // start fails, at once)

    static Stdio pipe() { return {}; }
    static Stdio null() { return {Kind::null, {}}; }
    static Stdio append_to(std::filesystem::path path) {
        return {Kind::append_file, std::move(path)};
    }
};

// What to start.
struct ChildCommand {
    // The program; a name without "/" is looked up on the PATH the child is given (its
    // environment after `env` is applied; "/bin:/usr/bin" when it has none). A relative path
    // is taken from the daemon's working folder, also when `cwd` names another. The child's
    // argv[0] is `program` as written when it is an absolute path, or a bare name found in an
    // absolute PATH entry with no relative entry before it; otherwise the absolute path of the
    // file run, so that a child looking itself up from its own folder finds that file.
    std::string program;
    std::vector<std::string> args;             // arguments after argv[0]
    std::optional<std::filesystem::path> cwd;  // working folder; the daemon's when absent
    // Changes over the daemon's own environment: a value sets the variable, none removes it.
    std::map<std::string, std::optional<std::string>> env;
    bool new_process_group = false;  // the child leads a new group whose id is its pid
    // SIGKILL the child (its whole group when it leads one) when its Child is destroyed before
    // reaping, and at `kill_dropped_children`.
    bool kill_on_drop = true;
    Stdio out = Stdio::pipe();
    Stdio err = Stdio::pipe();
};

// How a child ended.
struct ChildExit {
    bool exited = false;  // normal exit (then `code`), else killed by `signal`
    int code = -1;
    int signal = 0;
    bool success() const { return exited && code == 0; }
};

// The end of a child with what it wrote on its piped streams (raw bytes).
struct ChildOutput {
    ChildExit exit;
    std::string out;
    std::string err;
};

// A started child process. Movable, not copyable. Destroying a Child that was not reaped
// sends SIGKILL to the child (when kill_on_drop; to its whole group when it leads one) and
// reaps it in the background; otherwise the child is left running and reaped in the
// background when it ends.
class Child {
  public:
    // Starts the child. Absent on failure, with the operating system's error text in `error`
    // (for example "No such file or directory" for a missing program or working folder).
    static std::optional<Child> spawn(const ChildCommand& command, std::string& error);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Turns kill-on-drop on or off; off also takes the child out of `kill_dropped_children`'s
    // reach. Nothing once the child has been reaped.
    void set_kill_on_drop(bool on);

    // Awaits the end of the child on the calling coroutine's executor, reading the piped
    // streams meanwhile, and reaps it. Cancellation (e.g. through `||`) ends the await with
    // operation_aborted and leaves the child running (and not reaped). Throws
    // std::system_error when waiting fails. Call at most once.
    boost::asio::awaitable<ChildOutput> wait_async();

    // Same, blocking the calling thread; with `limit`, absent once it has passed (the child is
    // then still running). Throws std::system_error when waiting fails.
    std::optional<ChildOutput> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Without waiting: the exit when the child has ended (it is then reaped), else absent.
    // Throws std::system_error when the question fails.
    std::optional<ChildExit> try_wait();

    // SIGKILL to the child alone; nothing once it has been reaped. Errors are ignored.
    void kill();

  private:
    Child() = default;
    void release() noexcept;

    pid_t pid_ = -1;
    int exit_fd_ = -1;  // the exit pipe's read end: end of stream once the child has exited
    int out_fd_ = -1;   // read ends of the pipes, -1 when not piped
    int err_fd_ = -1;
    bool reaped_ = false;
    bool kill_on_drop_ = true;
    bool own_group_ = false;
};

// Outcome of `run_sync`.
struct ChildRun {
    std::optional<ChildOutput> output;  // absent when it could not start or timed out
    bool timed_out = false;
    std::string error;  // the start or wait failure's text
};

// Starts `command` and waits for its end blocking the calling thread. With `limit`, a child
// still running then is killed (its whole group when it has one of its own) and reaped, and
// the result has `timed_out`. Never throws for failures of the child; they are in `error`.
ChildRun run_sync(const ChildCommand& command,
                  std::optional<std::chrono::milliseconds> limit = std::nullopt);

// SIGKILL to every live kill-on-drop child of this process, wherever its Child is: its
// whole group when it leads one, else the child alone. Children already reaped, and those
// started (or since set) without kill-on-drop, are left alone. The handles stay valid: their
// owners still reap the killed children. A child that another thread is starting at that
// very moment may be missed. Called by the daemon at shutdown, before it waits for anything;
// any thread. Errors are ignored.
void kill_dropped_children();

// SIGKILL to the process group `pgid` (kill(-pgid)); nothing for ids below 2, so neither
// the caller's own group (0) nor every process (-1) can be hit. Errors are ignored.
void kill_group(pid_t pgid);

// The full path of `program` on `path_list` (":"-separated; an empty entry is the working
// folder); `program` itself when it contains "/"; absent when not found as an executable file.
std::optional<std::filesystem::path> find_program(const std::string& program,
                                                  const std::string& path_list);

}  // namespace tolvane::platform
