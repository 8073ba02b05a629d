// The daemon body end to end, on the real binary with a temporary home: it claims its port, a
// second `run` finds it, a port held by another program is reported busy, a store that
// cannot be opened ends the start, and a killed daemon leaves nothing running. In a child of
// the test: the end of a runtime whose blocking work is abandoned destroys nothing under it.
#include "main/daemon.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "main/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace fs = std::filesystem;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// A plain TCP socket: connected, bound or listening on 127.0.0.1:port.
int loopback_socket(unsigned short port, bool listen_on_it) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = listen_on_it
                 ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) || ::listen(fd, 16)
                 : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool accepts(unsigned short port) {
    int fd = loopback_socket(port, false);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

TEST(Daemon, ASecondRunFindsTheRunningDaemonAndAKillLeavesNothing) {
    TempDir home;
    fs::create_directories(home / "Projects" / "dorvik-hub" / "data");
    const auto port = free_port();
    const auto env = daemon_env(home, port);

    Child daemon({core_binary.string(), "run"}, env);
    ASSERT_TRUE(eventually([&] { return accepts(port); }, 20s)) << daemon.err();
    EXPECT_TRUE(eventually([&] { return fs::exists(home / ".claude" / "tolvane" / "core.db"); }));
    EXPECT_TRUE(fs::exists(home / ".claude" / "tolvane" / "core.token"));

    auto second = run({core_binary.string(), "run"}, env, 20s);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("already running (port " + std::to_string(port) + ")"),
              std::string::npos)
        << second.out << second.err;
    EXPECT_TRUE(daemon.running());

    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    auto status = daemon.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGTERM);
    EXPECT_FALSE(accepts(port));
}

// A valid token file that others can read, or a link to one: the daemon adopts the token as
// written and accepts it. The file is made private to its owner; a link is left as it is with
// the file it leads to, and the log says that the token stays readable.
TEST(Daemon, AValidTokenLeftReadableIsAdoptedAndKeptPrivate) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a readable file" : "a readable file");
        TempDir home;
        const fs::path file = home / ".claude/tolvane/core.token";
        const fs::path held = link ? home / "elsewhere/token" : file;
        const std::string token(64, 'e');
        write_file(held, token + "\n");
        ::chmod(held.c_str(), 0644);
        if (link) {
            fs::create_directories(file.parent_path());
            fs::create_symlink(held, file);
        }

        const auto port = free_port();
        Child daemon({core_binary.string(), "run"}, daemon_env(home, port));
        ASSERT_TRUE(answers_health(port)) << daemon.err();
        auto ping =
            tolvane::http_client::get(port, "/ping", 5s, {{"Authorization", "Bearer " + token}});
        ASSERT_TRUE(ping) << ping.error;
        EXPECT_EQ(ping.response->status, 200u);
        EXPECT_EQ(read_file(held), token + "\n");
        EXPECT_EQ(mode_of(held), link ? "644" : "600");
        EXPECT_EQ(fs::is_symlink(file), link);
        const fs::path log = home / ".claude/tolvane/logs/core.log";
        const std::string warning = file.string() + " is a link to a file that others can read";
        if (link) {
            EXPECT_TRUE(eventually([&] {
                return read_file(log).find(warning) != std::string::npos;
            })) << read_file(log);
        } else {
            EXPECT_EQ(read_file(log).find(" WARN "), std::string::npos) << read_file(log);
        }
    }
}

TEST(Daemon, AShutdownRequestStopsInOrderWithStatusZero) {
    TempDir home;
    const auto port = free_port();
    const auto env = daemon_env(home, port);
    Child daemon({core_binary.string(), "run"}, env);
    ASSERT_TRUE(eventually([&] { return accepts(port); }, 20s)) << daemon.err();

    auto stop = run({core_binary.string(), "stop"}, env, 30s);
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    auto status = daemon.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << daemon.err();
    auto log = read_file(home / ".claude" / "tolvane" / "logs" / "core.log");
    auto started = log.find("tolvane-core started");
    auto stopped = log.find("tolvane-core stopped");
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(started, stopped);
    EXPECT_FALSE(accepts(port));
}

TEST(Daemon, APortHeldByAnotherProgramIsBusy) {
    TempDir home;
    const auto port = free_port();
    int holder = loopback_socket(port, true);  // accepts, never answers HTTP
    ASSERT_GE(holder, 0);

    auto start = std::chrono::steady_clock::now();
    auto result = run({core_binary.string(), "run"}, daemon_env(home, port), 30s);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("port " + std::to_string(port) + " is taken by another program"),
              std::string::npos)
        << result.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_FALSE(fs::exists(home / ".claude" / "tolvane" / "core.db"));  // nothing opened
    ::close(holder);
}

TEST(Daemon, AStoreThatCannotBeOpenedEndsTheStart) {
    TempDir home;
    fs::create_directories(home / ".claude" / "tolvane" / "core.db");  // a folder, not a store
    auto result = run({core_binary.string(), "run"}, daemon_env(home, free_port()), 30s);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("could not open the database"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("core.db"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::exists(home / ".claude" / "tolvane" / "core.token"));  // made before
}

TEST(Daemon, TheEndAfterAbandonedWorkDestroysNothingUnderIt) {
    // Blocking work that translates without end outlasts the runtime's end. The process must
    // still end with the status given, its log flushed, whatever that work goes on reading:
    // the catalogs stand for every static blocking work can reach.
    TempDir logs;
    EXPECT_EXIT(
        {
            tolvane::log::start(logs.path());
            tolvane::runtime::Runtime rt({.io_threads = 1, .blocking_threads = 1});
            boost::asio::post(rt.blocking_executor(), [] {
                while (true)
                    tolvane::i18n::t("fr", "core.stop.stopped");
            });
            tolvane::log::info("test", "the last line");
            // As `main` would: its return runs the exit handlers and static destructors.
            std::exit(tolvane::daemon::end_runtime(rt, 0));
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(read_file(logs / "core.log").find("the last line"), std::string::npos);
}
