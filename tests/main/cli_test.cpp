// The built program's command line, end to end: parsing, help and version, statuses, language,
// `token`, and `status`/`stop` against a fake daemon on a free loopback port.
#include "main/cli.hpp"
#include "support/chmod_failure.hpp"
#include "support/fake_server.hpp"
#include "support/held_store.hpp"
#include "support/scoped_env.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::EnvChanges;

// The environment of one run: a private home, English, a port nobody listens on.
EnvChanges base_env(const test::TempDir& home, unsigned short port) {
    return {{"TOLVANE_HOME", home.path().string()},
            {"TOLVANE_LANG", "en"},
            {"TOLVANE_CORE_PORT", std::to_string(port)},
            {"TZ", "UTC"}};
}

// Runs `check` for every case at once, each on a thread of its own: every case starts the
// program, and one start costs a noticeable fraction of a second under the sanitizers.
template <class Cases, class Check>
void each_in_parallel(const Cases& cases, Check check) {
    std::vector<std::thread> threads;
    for (const auto& c : cases)
        threads.emplace_back([&check, &c] { check(c); });
    for (auto& t : threads)
        t.join();
}

test::RunResult core(const std::vector<std::string>& args, EnvChanges env) {
    std::vector<std::string> argv{test::core_binary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv, env);
}

TEST(Cli, ParsingHelpVersionAndStatuses) {
    struct Case {
        std::vector<std::string> args;
        EnvChanges extra;
        int status;
        std::vector<std::string> out_has, err_has;
        bool out_empty = false;
    };
    const std::vector<Case> cases = {
        {{}, {}, 2, {}, {"TOLVANE's local daemon", "status", "Print the API token"}, true},
        {{"--help"},
         {},
         0,
         {"TOLVANE's local daemon", "Start the daemon", "Tell whether the daemon is running",
          "Stop the daemon", "Print the API token",
          "Copy the program to ~/.claude/tolvane/bin and start it at logon",
          "Remove the autostart (the copied program stays in place)", "help"},
         {}},
        {{"--version"}, {}, 0, {"tolvane-core 0.1.0"}, {}},
        {{"-V"}, {}, 0, {"tolvane-core 0.1.0"}, {}},
        {{"frobnicate"}, {}, 2, {}, {"frobnicate"}, true},
        {{"status", "extra"}, {}, 2, {}, {"extra"}, true},
        {{"--bogus"}, {}, 2, {}, {"bogus"}, true},
        {{"status"}, {}, 3, {"tolvane-core is stopped\n"}, {}},
        {{"stop"}, {}, 0, {"tolvane-core is already stopped\n"}, {}},
        {{"status"}, {{"TOLVANE_LANG", "fr"}}, 3, {"tolvane-core est arrêté\n"}, {}},
        {{"--help"},
         {{"TOLVANE_LANG", "fr-FR"}},
         0,
         {"Démon local de TOLVANE", "Démarre le démon"},
         {}},
        {{"help"}, {}, 0, {"Start the daemon"}, {}},
        {{"help", "token"}, {}, 0, {"Print the API token"}, {}},
        {{"help", "help"}, {}, 0, {"Print this message or the help of the given subcommand"}, {}},
        {{"help", "nope"}, {}, 2, {}, {"unrecognized subcommand 'nope'"}, true},
        {{"run", "--help"}, {{"TOLVANE_LANG", "fr"}}, 0, {"Démarre le démon"}, {}},
    };
    each_in_parallel(cases, [](const auto& c) {
        test::TempDir home;
        auto env = base_env(home, test::free_port());
        for (const auto& [k, v] : c.extra)
            env[k] = v;
        auto r = core(c.args, env);
        std::string what = c.args.empty() ? "<none>" : c.args[0];
        SCOPED_TRACE(what + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto& s : c.out_has)
            EXPECT_NE(r.out.find(s), std::string::npos) << r.out;
        for (const auto& s : c.err_has)
            EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        if (c.out_empty) {
            EXPECT_EQ(r.out, "");
        }
    });
}

TEST(Cli, LanguageFromConfigJson) {
    test::TempDir home;
    auto env = base_env(home, test::free_port());
    env.erase("TOLVANE_LANG");
    env["TOLVANE_LANG"] = std::nullopt;
    test::write_file(home / ".claude/tolvane/config.json", R"({"language":"fr"})");
    auto r = core({"status"}, env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "tolvane-core est arrêté\n");
}

TEST(Cli, TokenIsCreatedOnceThenRepeated) {
    test::TempDir home;
    auto env = base_env(home, test::free_port());
    auto first = core({"token"}, env);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{64}\n"))) << first.out;
    auto second = core({"token"}, env);
    EXPECT_EQ(second.out, first.out);
    const fs::path file = home / ".claude/tolvane/core.token";
    EXPECT_EQ(test::read_file(file) + "\n", first.out);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The folder cannot be made: the error chain on one line, status 1.
    test::write_file(home / "blocker", "x");
    env["TOLVANE_HOME"] = (home / "blocker").string();
    auto failed = core({"token"}, env);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err.rfind("could not create the folder ", 0), 0u) << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1);
}

// A valid token file that others can read, as a shell under the usual 022 mask writes it: `token`
// prints it alone on standard output, and makes the file private to its owner, its content
// untouched. When the file cannot be made so (here immutable; a volume without modes does the
// same), or is a link, which is left as it is with the file it leads to, the warning goes to
// standard error.
TEST(Cli, TokenAdoptsAValidFileLeftReadable) {
    enum class Setup { readable, immutable, link };
    struct Case {
        const char* name;
        Setup setup;
        const char* mode;  // of the file holding the token, afterwards
        const char* warning;
    } cases[] = {
        {"readable", Setup::readable, "600", ""},
        {"readable, its mode cannot change", Setup::immutable, "644",
         " private, it keeps its mode"},
        {"a link to a readable file", Setup::link, "644", " is a link to a file that others can"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        const fs::path file = home / ".claude/tolvane/core.token";
        const fs::path held = c.setup == Setup::link ? home / "elsewhere/token" : file;
        const std::string token(64, 'd');
        test::write_file(held, token + "\n");
        ::chmod(held.c_str(), 0644);
        if (c.setup == Setup::link) {
            fs::create_directories(file.parent_path());
            fs::create_symlink(held, file);
        }
        std::optional<test::Immutable> fixed;
        if (c.setup == Setup::immutable) {
            fixed.emplace(file);
            if (!fixed->held()) {
                std::cerr << "cannot make a file immutable here: row skipped\n";
                continue;
            }
        }
        auto r = core({"token"}, base_env(home, test::free_port()));
        fixed.reset();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, token + "\n");
        EXPECT_EQ(test::read_file(held), token + "\n");
        EXPECT_EQ(test::mode_of(held), c.mode);
        EXPECT_EQ(fs::is_symlink(file), c.setup == Setup::link);
        if (*c.warning) {
            EXPECT_EQ(r.err.rfind("WARN ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(file.string() + c.warning), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// No log folder, or no file of our own to log to: the start ends at once, before any port is
// bound, with the log folder's message. A FIFO at the log's name would otherwise hold it for
// good; it is left as it is.
TEST(Cli, RunFailsWhenTheLogCannotBeOpened) {
    struct Case {
        const char* name;
        const char* setup;  // "file at logs", "fifo at core.log" or "folder at core.log"
    } cases[] = {
        {"a file where the folder should be", "file at logs"},
        {"a FIFO at the log's name", "fifo at core.log"},
        {"a folder at the log's name", "folder at core.log"},
    };
    each_in_parallel(cases, [](const Case& c) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        const fs::path logs = home / ".claude/tolvane/logs";
        const std::string setup = c.setup;
        if (setup == "file at logs") {
            test::write_file(logs, "a file where the folder should be");
        } else {
            fs::create_directories(logs);
            if (setup == "fifo at core.log")
                ASSERT_EQ(::mkfifo((logs / "core.log").c_str(), 0600), 0);
            else
                fs::create_directory(logs / "core.log");
        }
        const auto port = test::free_port();
        auto r = test::run({test::core_binary.string(), "run"}, base_env(home, port),
                           std::chrono::seconds(20));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("could not create the log folder " + logs.string() + ": ", 0), 0u)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        if (setup == "fifo at core.log") {
            struct stat st {};
            EXPECT_TRUE(::lstat((logs / "core.log").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
        }
    });
}

// A logs folder whose mode cannot change (here immutable; a volume without modes or a network
// share does the same), with a writable "core.log" an earlier version left readable: the daemon
// starts, makes the log private, and says in it that the folder keeps its mode.
TEST(Cli, RunStartsWhenTheLogFolderModeCannotChange) {
    test::TempDir home;
    const fs::path logs = home / ".claude/tolvane/logs";
    test::write_file(logs / "core.log", "");
    ::chmod((logs / "core.log").c_str(), 0644);  // as an earlier version left it
    ::chmod(logs.c_str(), 0755);
    test::Immutable fixed(logs);
    if (!fixed.held()) GTEST_SKIP() << "cannot make a folder immutable here";

    const auto port = test::free_port();
    test::Child daemon({test::core_binary.string(), "run"}, test::daemon_env(home, port));
    ASSERT_TRUE(test::answers_health(port)) << daemon.err();
    EXPECT_EQ(test::mode_of(logs), "755");
    EXPECT_EQ(test::mode_of(logs / "core.log"), "600");  // private all the same
    EXPECT_TRUE(test::eventually([&] {
        const auto log = test::read_file(logs / "core.log");
        return log.find(" WARN ") != std::string::npos &&
               log.find(logs.string()) != std::string::npos;
    })) << test::read_file(logs / "core.log");
}

// ---- status and stop against a fake daemon ----------------------------------------------

std::string health_json(const std::string& pid, const std::string& extra = "") {
    return R"({"service":"tolvane-core","version":"0.1.0","pid":)" + pid +
           R"(,"started":"2026-01-31T12:34:56.5+01:00","voice_ok":true)" + extra + "}";
}

TEST(Cli, StatusReadsTheHealthAnswer) {
    struct Case {
        int http_status;
        std::string body;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {200, health_json("42"), 0, "tolvane-core is running (pid 42, port {port}, since 11:34)\n"},
        {200, R"({"service":"tolvane-core","started":"yesterday"})", 0,
         "tolvane-core is running (pid null, port {port}, since ?)\n"},
        {200, R"({"service":"tolvane-core","pid":"7","started":5})", 0,
         "tolvane-core is running (pid \"7\", port {port}, since ?)\n"},
        {200, R"({"service":"other","pid":1})", 3, "tolvane-core is stopped\n"},
        {200, R"({"pid":1})", 3, "tolvane-core is stopped\n"},
        {200, "not json", 3, "tolvane-core is stopped\n"},
        {200, std::string(10000, '[') + std::string(10000, ']'), 3, "tolvane-core is stopped\n"},
        {500, health_json("42"), 3, "tolvane-core is stopped\n"},
    };
    each_in_parallel(cases, [](const auto& c) {
        test::FakeServer server([&](const test::FakeRequest&) {
            return test::FakeReply{c.http_status, c.body};
        });
        test::TempDir home;
        auto r = core({"status"}, base_env(home, server.port()));
        std::string expected = c.out;
        if (auto p = expected.find("{port}"); p != std::string::npos) {
            expected.replace(p, 6, std::to_string(server.port()));
        }
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
        EXPECT_EQ(r.out, expected);
    });
}

TEST(Cli, StopShutsDownWithTheTokenAndWaitsForTheProcess) {
    // A daemon's listener closes before its process exits: here /health goes silent as soon as
    // the shutdown is asked for, while the process it named (a helper) lives on for a while.
    enum class Named { LivesHalfASecond, LivesOn, AlreadyGone, NoUsablePid };
    struct Case {
        Named named;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {Named::LivesHalfASecond, 0, "tolvane-core stopped\n", ""},
        {Named::LivesOn, 1, "", "tolvane-core did not stop in time\n"},
        {Named::AlreadyGone, 0, "tolvane-core stopped\n", ""},  // nothing left to wait for
        {Named::NoUsablePid, 0, "tolvane-core stopped\n", ""},  // /health alone decides
    };
    each_in_parallel(cases, [](const Case& c) {
        SCOPED_TRACE(static_cast<int>(c.named));
        test::Child helper({"sleep", "30"});
        std::string pid = std::to_string(helper.pid());
        if (c.named == Named::AlreadyGone) {
            ::kill(helper.pid(), SIGKILL);
            ASSERT_TRUE(helper.wait(std::chrono::seconds(10)));  // reaped: the pid is free
        } else if (c.named == Named::NoUsablePid) {
            pid = "null";
        }

        test::TempDir home;
        const std::string token(64, 'b');
        const fs::path token_file = home / ".claude/tolvane/core.token";
        test::write_file(token_file, token + "\n");
        ::chmod(token_file.c_str(), 0644);  // adopted as it is, then made private
        std::atomic<bool> down{false}, ended{false};
        test::FakeServer server([&](const test::FakeRequest& req) {
            if (req.target == "/shutdown") {
                down = true;
                return test::FakeReply{200, R"({"ok":true})"};
            }
            if (down) return test::FakeReply{404, ""};
            return test::FakeReply{200, health_json(pid)};
        });
        std::thread ender([&] {
            if (c.named != Named::LivesHalfASecond) return;
            if (!test::eventually([&] { return down.load(); }, std::chrono::seconds(30))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ended = true;
            ::kill(helper.pid(), SIGKILL);
        });
        auto r = core({"stop"}, base_env(home, server.port()));
        if (c.named == Named::LivesHalfASecond) {
            // "stopped" only once the process had gone.
            EXPECT_TRUE(ended);
            EXPECT_FALSE(helper.running());
        }
        ender.join();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(test::read_file(token_file), token + "\n");
        EXPECT_EQ(test::mode_of(token_file), "600");
        if (c.named == Named::LivesOn) {
            EXPECT_TRUE(helper.running());  // waited for, never signalled
        }
        bool posted = false;
        for (const auto& req : server.requests()) {
            if (req.target != "/shutdown") continue;
            posted = true;
            EXPECT_EQ(req.method, "POST");
            EXPECT_EQ(req.headers.at("authorization"), "Bearer " + token);
            EXPECT_EQ(req.body, "");
        }
        EXPECT_TRUE(posted);
    });
}

TEST(Cli, StopRefusedOrFailingNeverKillsAnotherProgram) {
    // A process whose name is not ours.
    test::Child sleeper({"sleep", "30"});
    const std::string sleeper_pid = std::to_string(sleeper.pid());
    struct Case {
        int shutdown_status;
        std::string pid;
        std::string err;
    };
    const std::vector<Case> cases = {
        {401, sleeper_pid,
         "stop failed: token refused and process " + sleeper_pid + " could not be stopped\n"},
        {401, "0", "stop failed: token refused and process 0 could not be stopped\n"},
        {401, "4294967295",
         "stop failed: token refused and process 4294967295 could not be stopped\n"},
        {401, "2147483648",
         "stop failed: token refused and process 2147483648 could not be stopped\n"},
        {401, "-1", "stop failed: token refused and pid unknown\n"},
        {401, "4294967296", "stop failed: token refused and pid unknown\n"},
        {401, "12.0", "stop failed: token refused and pid unknown\n"},
        {401, "\"12\"", "stop failed: token refused and pid unknown\n"},
        {500, sleeper_pid, "stop failed: status code 500\n"},
        {403, sleeper_pid, "stop failed: status code 403\n"},
    };
    each_in_parallel(cases, [](const auto& c) {
        SCOPED_TRACE(c.pid + " " + std::to_string(c.shutdown_status));
        test::TempDir home;
        test::write_file(home / ".claude/tolvane/core.token", std::string(64, 'c'));
        test::FakeServer server([&](const test::FakeRequest& req) {
            if (req.target == "/shutdown") return test::FakeReply{c.shutdown_status, ""};
            return test::FakeReply{200, health_json(c.pid)};
        });
        auto r = core({"stop"}, base_env(home, server.port()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    });
    EXPECT_TRUE(sleeper.running());
}

TEST(Cli, StopWithoutTokenKillsOurProcessOnly) {
    // A process named like ours: a copy of `sleep` called tolvane-core-fake.
    test::TempDir bin;
    const fs::path fake = bin / "tolvane-core-fake";
    fs::copy_file("/bin/sleep", fake);
    fs::permissions(fake, fs::perms::owner_all);
    test::Child victim({fake.string(), "30"});
    ASSERT_TRUE(test::eventually([&] {
        return test::read_file("/proc/" + std::to_string(victim.pid()) + "/comm")
            .starts_with("tolvane-core");
    }));

    test::TempDir home;  // no token file: no POST is sent
    test::FakeServer server([&](const test::FakeRequest&) {
        if (!victim.running()) return test::FakeReply{404, ""};
        return test::FakeReply{200, health_json(std::to_string(victim.pid()))};
    });
    auto r = core({"stop"}, base_env(home, server.port()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "token refused: process " + std::to_string(victim.pid()) +
                         " stopped\ntolvane-core stopped\n");
    EXPECT_EQ(victim.wait(std::chrono::seconds(10)), 128 + SIGKILL);
    for (const auto& req : server.requests())
        EXPECT_NE(req.target, "/shutdown");
}

TEST(Cli, StopTimesOutWhenTheDaemonKeepsAnswering) {
    test::TempDir home;
    test::write_file(home / ".claude/tolvane/core.token", std::string(64, 'd'));
    test::FakeServer server([&](const test::FakeRequest& req) {
        if (req.target == "/shutdown") return test::FakeReply{202, ""};
        return test::FakeReply{200, health_json("1")};
    });
    auto r = core({"stop"}, base_env(home, server.port()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tolvane-core did not stop in time\n");
}

TEST(Cli, SinceIsLocalHoursAndMinutes) {
    test::ScopedEnv env(test::EnvChanges{{"TZ", "UTC"}});
    ::tzset();
    auto since = [](const std::string& json) {
        boost::json::object o;
        o["started"] = json;
        return cli::since(o);
    };
    EXPECT_EQ(since("2026-01-31T12:34:56Z"), "12:34");
    EXPECT_EQ(since("2026-01-31t23:59:59.999999-02:30"), "02:29");
    EXPECT_EQ(since("2024-02-29 01:02:03+00:00"), "01:02");
    for (const char* bad : {"2026-02-29T01:02:03Z", "2026-01-31T24:00:00Z", "2026-01-31T12:34:56",
                            "2026-1-31T12:34:56Z", "2026-01-31T12:34:56.Z", "", "12:34",
                            "2026-01-31T12:34:56+0100", "2026-01-31T12:34:56Zjunk"}) {
        EXPECT_EQ(since(bad), "?") << bad;
    }
    EXPECT_EQ(cli::since(boost::json::object{}), "?");
    EXPECT_EQ(cli::parse_rfc3339("1970-01-01T00:00:10+00:01"), -50);
}

TEST(Cli, StatusAndStopAgainstTheRealDaemon) {
    test::TempDir home;
    auto env = base_env(home, test::free_port());
    env["HOME"] = home.path().string();
    test::Child daemon({test::core_binary.string(), "run"}, env);
    ASSERT_TRUE(test::eventually([&] { return core({"status"}, env).status == 0; },
                                 std::chrono::seconds(30)))
        << daemon.err();
    auto status = core({"status"}, env);
    EXPECT_TRUE(status.out.starts_with("tolvane-core is running (pid " +
                                       std::to_string(daemon.pid()) + ", port "))
        << status.out;

    auto stop = core({"stop"}, env);
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "tolvane-core stopped\n");
    EXPECT_FALSE(daemon.running());  // gone at once, not some time after "stopped"
    EXPECT_EQ(daemon.wait(std::chrono::seconds(20)), 0);  // a shutdown request, not a kill
    EXPECT_EQ(core({"status"}, env).status, 3);
}

TEST(Cli, StopWaitsForADaemonWhoseShutdownTheStoreHoldsUp) {
    // Hook events waiting for a store that another program holds keep the daemon's shutdown
    // busy up to its limits; `stop` waits that long.
    test::TempDir home;
    const auto port = test::free_port();
    auto env = test::daemon_env(home, port);
    test::Child daemon({test::core_binary.string(), "run"}, env);
    ASSERT_TRUE(test::answers_health(port)) << daemon.err();
    test::HeldStore store(home / ".claude/tolvane", port);
    ASSERT_TRUE(store.held());

    auto stop = core({"stop"}, env);
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "tolvane-core stopped\n");
    EXPECT_FALSE(daemon.running());
    EXPECT_EQ(daemon.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace tolvane
