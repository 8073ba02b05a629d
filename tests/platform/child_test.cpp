// Child processes: argument vector without a shell, working folder, environment, standard
// input, process group, descriptors, concurrent capture, exits, grandchildren and limits; the
// registry that kills every kill-on-drop child at once, and only those.
#include "platform/child.hpp"

#include "support/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvane::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::TempDir;
namespace fs = std::filesystem;

ChildCommand sh(const std::string& script, std::vector<std::string> extra = {}) {
    ChildCommand c;
    c.program = "/bin/sh";
    c.args = {"-c", script, "sh"};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    return c;
}

// Runs `command` to its end through the coroutine interface on a one-thread io_context.
ChildOutput run_async(const ChildCommand& command) {
    std::string error;
    auto child = Child::spawn(command, error);
    EXPECT_TRUE(child) << error;
    asio::io_context io;
    auto fut = asio::co_spawn(io, child->wait_async(), asio::use_future);
    io.run();
    return fut.get();
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

TEST(Child, PassesArgumentsFolderEnvironmentStdinAndGroupWithoutAShell) {
    TempDir dir;
    ChildCommand c =
        sh("printf '%s|' \"$@\"; echo; pwd; echo \"[$ADDED][${REMOVED-unset}]\";"
           " cat; echo \"stdin:$(readlink /proc/self/fd/0)\";"
           " echo \"pgid:$(cut -d' ' -f5 /proc/$$/stat) pid:$$\"",
           {"two words", "$HOME", "a;b", "'q\"", ""});
    c.cwd = dir.path();
    c.env = {{"ADDED", "yes"}, {"REMOVED", std::nullopt}};
    c.new_process_group = true;
    ::setenv("REMOVED", "present", 1);
    auto r = run_sync(c);
    ::unsetenv("REMOVED");
    ASSERT_TRUE(r.output) << r.error;
    EXPECT_TRUE(r.output->exit.success());
    const std::string& out = r.output->out;
    EXPECT_NE(out.find("two words|$HOME|a;b|'q\"||\n"), std::string::npos) << out;
    EXPECT_NE(out.find(dir.path().string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[yes][unset]"), std::string::npos) << out;
    EXPECT_NE(out.find("stdin:/dev/null"), std::string::npos) << out;
    auto pg = out.find("pgid:");
    ASSERT_NE(pg, std::string::npos);
    std::string pgid = out.substr(pg + 5, out.find(' ', pg) - pg - 5);
    std::string pid = out.substr(out.find("pid:") + 4);
    pid.erase(pid.find('\n'));
    EXPECT_EQ(pgid, pid);  // leader of a group of its own
    EXPECT_NE(std::to_string(::getpgrp()), pgid);
}

TEST(Child, GetsNoDescriptorBeyondItsStandardStreams) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    auto r = run_sync(sh("ls /proc/$$/fd"));
    ::close(leaked);
    ASSERT_TRUE(r.output) << r.error;
    // The shell's own descriptors: 0, 1, 2 and possibly one for running the listing.
    EXPECT_EQ(r.output->out.find(std::to_string(leaked) + "\n"), std::string::npos)
        << r.output->out;
}

TEST(Child, ReadsBothStreamsConcurrently) {
    // A megabyte on standard error before anything on standard output: a reader that takes
    // one stream at a time would deadlock on a full pipe.
    auto script = "head -c 1048576 /dev/zero >&2; head -c 1048577 /dev/zero; exit 4";
    auto r = run_sync(sh(script));
    ASSERT_TRUE(r.output) << r.error;
    EXPECT_EQ(r.output->err.size(), 1048576u);
    EXPECT_EQ(r.output->out.size(), 1048577u);
    EXPECT_FALSE(r.output->exit.success());
    EXPECT_EQ(r.output->exit.code, 4);

    auto a = run_async(sh(script));
    EXPECT_EQ(a.err.size(), 1048576u);
    EXPECT_EQ(a.out.size(), 1048577u);
    EXPECT_EQ(a.exit.code, 4);
}

TEST(Child, ReportsExitCodesAndSignals) {
    struct Case {
        const char* script;
        bool exited;
        int code;
        int signal;
    } cases[] = {
        {"exit 0", true, 0, 0},
        {"exit 1", true, 1, 0},
        {"exit 255", true, 255, 0},
        {"kill -KILL $$", false, -1, SIGKILL},
        {"kill -TERM $$", false, -1, SIGTERM},
    };
    for (const auto& c : cases) {
        auto r = run_async(sh(c.script));
        EXPECT_EQ(r.exit.exited, c.exited) << c.script;
        EXPECT_EQ(r.exit.code, c.code) << c.script;
        EXPECT_EQ(r.exit.signal, c.signal) << c.script;
        EXPECT_EQ(r.exit.success(), c.exited && c.code == 0) << c.script;
    }
}

TEST(Child, EndsWithTheChildNotWithAGrandchildHoldingThePipes) {
    // The child leaves a background grandchild that keeps stdout and stderr open.
    auto script = "sleep 30 & echo $!; echo bye >&2; exit 3";
    for (bool async : {false, true}) {
        ChildCommand c = sh(script);
        c.new_process_group = true;
        auto start = std::chrono::steady_clock::now();
        ChildOutput out;
        if (async) {
            out = run_async(c);
        } else {
            auto r = run_sync(c, 20s);
            ASSERT_TRUE(r.output) << r.error;
            EXPECT_FALSE(r.timed_out);
            out = *r.output;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        EXPECT_EQ(out.exit.code, 3);
        EXPECT_EQ(out.err, "bye\n");
        pid_t grandchild = std::stoi(out.out);
        EXPECT_TRUE(alive(grandchild));
        ::kill(grandchild, SIGKILL);
    }
}

TEST(Child, TimeLimitKillsTheWholeGroup) {
    TempDir dir;
    ChildCommand c = sh("sleep 30 & echo $! > \"$1\"; wait", {(dir / "pid").string()});
    c.new_process_group = true;
    auto r = run_sync(c, 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.output);
    ASSERT_TRUE(test::eventually([&] { return !test::read_file(dir / "pid").empty(); }));
    pid_t grandchild = std::stoi(test::read_file(dir / "pid"));
    // The grandchild was in the group; once killed it is reaped by init.
    EXPECT_TRUE(test::eventually([&] { return !alive(grandchild); }));
}

TEST(Child, FailsToStartWithTheSystemsText) {
    std::string error;
    ChildCommand missing;
    missing.program = "/nonexistent/program";
    EXPECT_FALSE(Child::spawn(missing, error));
    EXPECT_EQ(error, "No such file or directory");

    ChildCommand bad_cwd = sh("true");
    bad_cwd.cwd = "/nonexistent/folder";
    error.clear();
    EXPECT_FALSE(Child::spawn(bad_cwd, error));
    EXPECT_EQ(error, "No such file or directory");

    ChildCommand not_on_path;
    not_on_path.program = "surely-no-such-program-here";
    error.clear();
    EXPECT_FALSE(Child::spawn(not_on_path, error));
    EXPECT_FALSE(error.empty());

    auto r = run_sync(missing);
    EXPECT_FALSE(r.output);
    EXPECT_EQ(r.error, "No such file or directory");
}

TEST(Child, LooksTheProgramUpOnTheChildsPath) {
    TempDir dir;
    test::write_file(dir / "bin" / "my-tool", "#!/bin/sh\necho \"tool $1\"\n");
    ::chmod((dir / "bin" / "my-tool").c_str(), 0755);
    ChildCommand c;
    c.program = "my-tool";
    c.args = {"x"};
    c.env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
    auto r = run_sync(c);
    ASSERT_TRUE(r.output) << r.error;
    EXPECT_EQ(r.output->out, "tool x\n");
    EXPECT_EQ(find_program("my-tool", "/nowhere:" + (dir / "bin").string()),
              dir / "bin" / "my-tool");
    EXPECT_FALSE(find_program("my-tool", "/nowhere"));
    EXPECT_EQ(find_program("./rel/x", ""), std::filesystem::path("./rel/x"));

    // A relative PATH entry names the daemon's folder, not the child's.
    ChildCommand relative;
    relative.program = "my-tool";
    relative.args = {"y"};
    relative.cwd = "/";
    relative.env = {{"PATH", std::filesystem::relative(dir / "bin").string() + ":/usr/bin:/bin"}};
    auto r2 = run_sync(relative);
    ASSERT_TRUE(r2.output) << r2.error;
    EXPECT_EQ(r2.output->out, "tool y\n");
}

// The name a child is given for itself must lead to the file that runs when looked up the way
// the child looks it up: on its PATH for a bare name, else from its own working folder.
TEST(Child, NamesItselfByAPathThatHoldsInItsOwnFolder) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    // A shell run with -c and no name after the script has argv[0] as "$0".
    fs::create_symlink("/bin/sh", dir / "bin" / "my-sh");
    const auto file = dir / "bin" / "my-sh";
    const auto rel_bin = fs::relative(dir / "bin").string();
    struct Case {
        const char* name;
        std::string program;
        std::string path;
        std::string argv0;  // empty: the file's absolute path
    } cases[] = {
        {"absolute path", file.string(), "/usr/bin:/bin", file.string()},
        {"bare name on an absolute PATH entry", "my-sh", (dir / "bin").string() + ":/usr/bin",
         "my-sh"},
        {"bare name on a relative PATH entry", "my-sh", rel_bin + ":/usr/bin", ""},
        {"bare name after a relative PATH entry", "my-sh",
         "no-such-folder:" + (dir / "bin").string(), ""},
        {"relative path", (fs::path(rel_bin) / "my-sh").string(), "/usr/bin:/bin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildCommand command;
        command.program = c.program;
        command.args = {"-c", "echo \"$0\""};
        command.cwd = "/";
        command.env = {{"PATH", c.path}};
        auto r = run_sync(command);
        ASSERT_TRUE(r.output) << r.error;
        std::string argv0 = r.output->out.substr(0, r.output->out.find('\n'));
        if (!c.argv0.empty()) {
            EXPECT_EQ(argv0, c.argv0);
        } else {
            EXPECT_TRUE(fs::path(argv0).is_absolute()) << argv0;
            std::error_code ec;
            EXPECT_TRUE(fs::equivalent(argv0, file, ec)) << argv0;
        }
    }
}

// Python finds its virtual environment from argv[0]: an interpreter named by a relative path
// must run inside its environment, although the child works in another folder.
TEST(Child, PythonOfAVirtualEnvironmentByARelativePathRunsInsideIt) {
    TempDir dir;
    auto made = test::run({"python3", "-m", "venv", "--without-pip", (dir / "venv").string()});
    if (made.status != 0) GTEST_SKIP() << "no python3 venv here: " << made.err;
    // The child's folder lies deeper than ours, so that the ".." of the relative path cannot
    // climb to the root from there and come down to the interpreter by chance.
    fs::path admin = dir / "admin";
    for ([[maybe_unused]] const auto& part : fs::current_path())
        admin /= "d";
    fs::create_directories(admin);
    ChildCommand command;
    // (Relative to the folder, not to the file: the file is a link to the system's Python.)
    command.program = (fs::relative(dir / "venv" / "bin") / "python").string();
    command.args = {"-c", "import sys; print(sys.prefix)"};
    command.cwd = admin;
    auto r = run_sync(command);
    ASSERT_TRUE(r.output) << r.error;
    ASSERT_TRUE(r.output->exit.success()) << r.output->err;
    std::string prefix = r.output->out.substr(0, r.output->out.find('\n'));
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(prefix, dir / "venv", ec)) << prefix;
}

TEST(Child, CancelledWaitLeavesTheChildToKillOnDrop) {
    asio::io_context io;
    pid_t pid = -1;
    auto task = [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        std::string error;
        auto child = Child::spawn(sh("exec sleep 30"), error);
        pid = child->pid();
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        auto r = co_await (child->wait_async() || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 1;  // the timer won; `child` is destroyed here
    };
    auto fut = asio::co_spawn(io, task(), asio::use_future);
    io.run();
    EXPECT_TRUE(fut.get());
    EXPECT_TRUE(test::eventually([&] { return !alive(pid); }));
}

TEST(Child, WithoutKillOnDropTheChildOutlivesItsHandle) {
    ChildCommand c = sh("exec sleep 30");
    c.kill_on_drop = false;
    pid_t pid;
    {
        std::string error;
        auto child = Child::spawn(c, error);
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_FALSE(child->try_wait());
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(alive(pid));
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return !alive(pid); }));  // reaped in the background
}

TEST(Child, AppendsToAFileAndAnswersTryWait) {
    TempDir dir;
    test::write_file(dir / "log", "old\n");
    ChildCommand c = sh("echo out; echo err >&2");
    c.out = Stdio::append_to(dir / "log");
    c.err = Stdio::append_to(dir / "log");
    std::string error;
    auto child = Child::spawn(c, error);
    ASSERT_TRUE(child) << error;
    std::optional<ChildExit> exit;
    ASSERT_TRUE(test::eventually([&] { return (exit = child->try_wait()).has_value(); }));
    EXPECT_TRUE(exit->success());
    auto log = test::read_file(dir / "log");
    EXPECT_EQ(log.substr(0, 4), "old\n");
    EXPECT_NE(log.find("out\n"), std::string::npos);
    EXPECT_NE(log.find("err\n"), std::string::npos);

    // A link at the file's name is not written through: the start fails, the target is kept.
    test::write_file(dir / "elsewhere", "kept\n");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "linked");
    ChildCommand through = sh("echo out");
    through.out = Stdio::append_to(dir / "linked");
    error.clear();
    EXPECT_FALSE(Child::spawn(through, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(test::read_file(dir / "elsewhere"), "kept\n");

    // Nor is a FIFO, which would hold the start until someone reads it: the start fails at once.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ChildCommand into_fifo = sh("echo out");
    into_fifo.out = Stdio::append_to(dir / "fifo");
    error.clear();
    std::optional<Child> started;
    EXPECT_TRUE(
        test::ends_at_once(dir / "fifo", [&] { started = Child::spawn(into_fifo, error); }));
    EXPECT_FALSE(started);
    EXPECT_FALSE(error.empty());

    ChildCommand quiet = sh("echo hidden; echo hidden >&2");
    quiet.out = Stdio::null();
    quiet.err = Stdio::null();
    auto r = run_sync(quiet);
    ASSERT_TRUE(r.output);
    EXPECT_EQ(r.output->out, "");
    EXPECT_EQ(r.output->err, "");
}

// True while `pid` runs: a zombie (killed, not reaped yet) counts as gone.
bool running(pid_t pid) {
    auto stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

// A kill-on-drop child leading its own group, with a grandchild in that group; both pids.
struct Family {
    std::optional<Child> child;
    pid_t grandchild = -1;
};

Family start_family(const TempDir& dir, const std::string& name, bool kill_on_drop = true) {
    auto pid_file = (dir / name).string();
    ChildCommand c = sh("sleep 30 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait", {pid_file});
    c.new_process_group = true;
    c.kill_on_drop = kill_on_drop;
    std::string error;
    Family f;
    f.child = Child::spawn(c, error);
    EXPECT_TRUE(f.child) << error;
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(pid_file); }));
    f.grandchild = std::stoi(test::read_file(pid_file));
    return f;
}

TEST(ChildRegistry, KillsEveryKillOnDropChildWithItsWholeGroup) {
    TempDir dir;
    auto family = start_family(dir, "leader");
    std::string error;
    auto lone = Child::spawn(sh("exec sleep 30"), error);  // no group of its own
    ASSERT_TRUE(lone) << error;

    kill_dropped_children();

    // The handles stay usable: their owners reap the killed children.
    auto leader_end = family.child->wait(10s);
    ASSERT_TRUE(leader_end);
    EXPECT_EQ(leader_end->exit.signal, SIGKILL);
    auto lone_end = lone->wait(10s);
    ASSERT_TRUE(lone_end);
    EXPECT_EQ(lone_end->exit.signal, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return !running(family.grandchild); }));
}

TEST(ChildRegistry, DroppingAGroupLeaderKillsItsWholeGroup) {
    TempDir dir;
    auto family = start_family(dir, "leader");
    pid_t leader = family.child->pid();
    family.child.reset();
    EXPECT_TRUE(test::eventually([&] { return !running(leader); }));
    EXPECT_TRUE(test::eventually([&] { return !running(family.grandchild); }));
}

TEST(ChildRegistry, LeavesAloneChildrenWithoutKillOnDropAndThoseAlreadyReaped) {
    // Each case leaves a grandchild alive in a group named after a child's pid: a registry
    // that still held that child would kill the grandchild through the group.
    TempDir dir;
    std::vector<Family> kept;

    kept.push_back(start_family(dir, "started-without", false));

    kept.push_back(start_family(dir, "turned-off"));
    kept.back().child->set_kill_on_drop(false);

    // The leader ends on its own and is reaped; its grandchild lives on in the group.
    auto reap = [&](const std::string& name, bool blocking) {
        auto pid_file = (dir / name).string();
        ChildCommand c = sh("sleep 30 & echo $! > \"$1\"", {pid_file});
        c.new_process_group = true;
        std::string error;
        Family f;
        f.child = Child::spawn(c, error);
        EXPECT_TRUE(f.child) << error;
        if (blocking) {
            EXPECT_TRUE(f.child->wait(10s));
        } else {
            EXPECT_TRUE(test::eventually([&] { return f.child->try_wait().has_value(); }));
        }
        f.grandchild = std::stoi(test::read_file(pid_file));
        kept.push_back(std::move(f));
    };
    reap("reaped-by-wait", true);
    reap("reaped-by-try-wait", false);

    kill_dropped_children();
    std::this_thread::sleep_for(100ms);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_TRUE(running(kept[i].grandchild)) << "case " << i;
        ::kill(kept[i].grandchild, SIGKILL);
        if (i < 2) {  // leaders still running: neither was reaped
            EXPECT_TRUE(running(kept[i].child->pid())) << "case " << i;
            kill_group(kept[i].child->pid());
        }
    }
}

TEST(Child, KillGroupRefusesTheCallersOwnAndAllProcesses) {
    kill_group(0);
    kill_group(1);
    kill_group(-1);
    SUCCEED();  // still alive
}

}  // namespace
}  // namespace tolvane::platform
