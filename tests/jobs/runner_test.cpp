// The job runner: the Python job protocol, outcomes and their stored tails, claims, one job at a
// time, the time limit, the request loop, and what happens to children at shutdown.
#include "jobs_fixture.hpp"

#include "runtime/queue.hpp"
#include "support/scoped_env.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace tolvane::jobs::testing {
namespace {

using Runner = JobsFixture;

TEST_F(Runner, GivesTheScriptItsProtocol) {
    behave(R"sh(
{
  echo "pwd:$(pwd)"
  echo "internal:$TOLVANE_INTERNAL io:$PYTHONIOENCODING path:$PATH"
  echo "stdin:$(readlink /proc/self/fd/0)"
  echo "pgid:$(cut -d' ' -f5 /proc/$$/stat) pid:$$"
} > protocol.log
echo fine
)sh");
    EXPECT_TRUE(run({"wa-summarize", {"--max", "5"}}));
    EXPECT_EQ(calls(), std::vector<std::string>{"call [wa-summarize] [--max] [5]"});
    auto protocol = test::read_file(admin / "protocol.log");
    EXPECT_NE(protocol.find("pwd:" + admin.string() + "\n"), std::string::npos) << protocol;
    EXPECT_NE(protocol.find("internal:1 io:utf-8 path:/usr/bin:/bin\n"), std::string::npos)
        << protocol;
    EXPECT_NE(protocol.find("stdin:/dev/null"), std::string::npos) << protocol;
    // The script wrote a line such as "pgid:4242 pid:4242", and both "pgid:" and " pid:" are five
    // characters long. So with pg = 0 and pid = 9, substr(5, 4) gives "4242" for the group, and
    // the pid runs from pid + 5 up to the newline. Equal texts mean the child leads its own
    // process group.
    auto pg = protocol.find("pgid:");
    auto pid = protocol.find(" pid:");
    ASSERT_NE(pid, std::string::npos);
    std::string pgid_text = protocol.substr(pg + 5, pid - pg - 5);
    std::string pid_text = protocol.substr(pid + 5, protocol.find('\n', pid) - pid - 5);
    EXPECT_EQ(pgid_text, pid_text);

    // The run leaves one row, holding the trimmed stdout "fine" and an end time. It also publishes
    // one JobFinished event, and that event carries no session for a job other than
    // session-summary.
    auto rows = job_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].job, "wa-summarize");
    EXPECT_EQ(rows[0].status, "ok");
    EXPECT_EQ(rows[0].output, "fine");
    EXPECT_TRUE(rows[0].ended);
    EXPECT_EQ(finished_events(),
              (std::vector<events::JobFinished>{{"wa-summarize", true, std::nullopt}}));
}

TEST_F(Runner, InterpreterComesFromTheEnvironmentFirst) {
    // TOLVANE_PYTHON wins over "core.json"; a name without "/" is looked up on the child's PATH.
    fs::create_directories(home / "bin");
    test::write_file(home / "bin" / "fakepy", "#!/bin/sh\necho \"fakepy $*\"\n");
    fs::permissions(home / "bin" / "fakepy", fs::perms::owner_all);
    // The core.json interpreter is /bin/false, so a run that falls back to core.json fails. The
    // PATH given here puts home/bin first, which is how the bare name "fakepy" is found.
    write_core_json(admin.string(), "/bin/false", (home / "bin").string() + ":/usr/bin:/bin");
    ::setenv("TOLVANE_PYTHON", "fakepy", 1);
    EXPECT_TRUE(run({"brisko-refresh", {}}));
    ::setenv("TOLVANE_PYTHON", "  ", 1);  // blank: "core.json" again
    EXPECT_FALSE(run({"brisko-refresh", {}}));
    {
        // A path relative to the daemon's working folder, not to the admin folder of the child.
        const fs::path before = fs::current_path();
        fs::current_path(home.path());
        ::setenv("TOLVANE_PYTHON", "bin/fakepy", 1);
        const bool ran = run({"brisko-refresh", {}});
        fs::current_path(before);
        EXPECT_TRUE(ran);
    }
    ::unsetenv("TOLVANE_PYTHON");
    auto rows = job_rows();
    ASSERT_EQ(rows.size(), 3u);
    // The fake interpreter echoes its arguments, so the stored output shows the argv the runner
    // passed: "jobs.py" and then the job name.
    EXPECT_EQ(rows[0].output, "fakepy jobs.py brisko-refresh");
    EXPECT_EQ(rows[1].status, "error");
    EXPECT_EQ(rows[2].output, "fakepy jobs.py brisko-refresh");
}

// The script runs in the admin folder: a TOLVANE_HOME relative to the daemon's working folder
// (the empty one included), and a relative HOME, reach it made absolute, so that they name the
// same folders there, where the daemon reads the summaries back.
TEST_F(Runner, ARelativeHomeNamesTheDaemonsFolderToTheScript) {
    // "${VAR-unset}" substitutes only when the variable is unset, so an empty TOLVANE_HOME would
    // show as empty. The case with "" expects the working folder instead, which shows the daemon
    // turned it into an absolute path.
    behave("printf '%s|%s' \"${TOLVANE_HOME-unset}\" \"${HOME-unset}\" > home.log\n");
    const fs::path before = fs::current_path();
    fs::current_path(home.path());
    // The folder is read back after the change, so the expected paths use the same spelling that
    // current_path returns.
    const fs::path cwd = fs::current_path();
    using Value = std::optional<std::string>;
    struct Case {
        Value tolvane_home, home;
        std::string expected;  // "TOLVANE_HOME|HOME" as the script sees them
    } cases[] = {
        {"rel", "/abs/user", (cwd / "rel").string() + "|/abs/user"},
        {"", "/abs/user", cwd.string() + "|/abs/user"},
        {"/abs/home", "/abs/user", "/abs/home|/abs/user"},
        {std::nullopt, "relhome", "unset|" + (cwd / "relhome").string()},
        {std::nullopt, "/abs/user", "unset|/abs/user"},
        {"/abs/home", "relhome", "/abs/home|" + (cwd / "relhome").string()},
    };
    for (const auto& c : cases) {
        const std::string what = c.tolvane_home.value_or("unset") + ", " + c.home.value_or("unset");
        test::ScopedEnv env;
        env.set("TOLVANE_HOME", c.tolvane_home);
        env.set("HOME", c.home);
        EXPECT_TRUE(run({"brisko-refresh", {}})) << what;
        EXPECT_EQ(test::read_file(admin / "home.log"), c.expected) << what;
    }
    fs::current_path(before);
}

TEST_F(Runner, RecordsOutcomesWithTheTailOfTheRightStream) {
    // 500 "é" (two bytes each) then 100 "x": the last 500 characters are 400 "é" and the "x"s.
    std::string e600, e500;
    for (int i = 0; i < 500; ++i)
        e600 += "\xc3\xa9";
    e600 += std::string(100, 'x');
    // e600 is 1000 bytes of "é" and then 100 "x", 1100 bytes in all. Dropping its first 200 bytes
    // removes 100 "é" and leaves 400 "é" and 100 "x", which is 500 characters.
    e500 = e600.substr(200);
    // Read together, the cases give the rules. A success stores the tail of stdout and ignores
    // stderr, so "err only" stores "". A failure stores the tail of stderr when it holds non-blank
    // text, and otherwise the tail of stdout. A death by signal is an error with empty output. An
    // invalid byte becomes U+FFFD (EF BF BD).
    struct Case {
        std::string behaviour;
        bool ok;
        std::string output;
    } cases[] = {
        {"printf '  word  \\n'", true, "word"},
        {"printf ' some text \\n'; exit 1", false, "some text"},
        {"echo out; echo '  boom ' >&2; exit 2", false, "boom"},
        {"echo out; printf ' \\n\\t' >&2; exit 1", false, "out"},
        {"echo 'err only' >&2", true, ""},
        {"printf '" + e600 + "'", true, e500},
        {"kill -KILL $$", false, ""},
        {"printf 'bad \\377 byte'", true, "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        behave(c.behaviour);
        EXPECT_EQ(run({"brisko-refresh", {}}), c.ok) << c.behaviour;
    }
    auto rows = job_rows();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].status, cases[i].ok ? "ok" : "error") << cases[i].behaviour;
        EXPECT_EQ(rows[i].output, cases[i].output) << cases[i].behaviour;
    }
    // Four cases succeed: "word", "err only", the long text and the bad byte. Only the stderr case
    // fails with "boom".
    EXPECT_EQ(log_count("job done"), 4u);
    EXPECT_EQ(log_count("job failed: boom"), 1u);
}

TEST_F(Runner, RefusesBadRequestsWithoutClaimingOrRecording) {
    // An unknown job name and a session-summary without its conversation id are both refused. This
    // happens before any claim, row, event or call, and each refusal leaves its own log line.
    EXPECT_FALSE(run({"rm-rf", {}}));
    EXPECT_FALSE(run({"session-summary", {}}));
    EXPECT_EQ(log_count("unknown job: rm-rf"), 1u);
    EXPECT_EQ(log_count("session-summary needs the conversation id"), 1u);
    EXPECT_EQ(runner->claims_held(), 0u);
    EXPECT_TRUE(job_rows().empty());
    EXPECT_TRUE(finished_events().empty());
    EXPECT_TRUE(calls().empty());

    // The argv is "jobs.py", then the job name, then its arguments, in order.
    auto args = job_args({"session-summary", {"abc"}});
    EXPECT_FALSE(args.error);
    EXPECT_EQ(args.argv, (std::vector<std::string>{"jobs.py", "session-summary", "abc"}));
}

TEST_F(Runner, WithoutAnAdminFolderSkipsAndRecordsNothing) {
    // This core.json names an interpreter but no admin folder, so the run is skipped and returns
    // false.
    test::write_file(paths.app_dir / "core.json", "{\"python\": \"/bin/sh\"}");
    EXPECT_FALSE(run({"brisko-refresh", {}}));
    EXPECT_EQ(runner->claims_held(), 0u);
    EXPECT_TRUE(job_rows().empty());
    EXPECT_TRUE(finished_events().empty());
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(log_count("job"), 0u);  // a DEBUG line at most

    // The environment's admin folder wins over "core.json".
    ::setenv("TOLVANE_ADMIN_DIR", admin.c_str(), 1);
    EXPECT_TRUE(run({"brisko-refresh", {}}));
    ::unsetenv("TOLVANE_ADMIN_DIR");
}

TEST_F(Runner, PublishesTheSessionOfASummaryOnly) {
    // For session-summary, the conversation id travels into the event's session field on success
    // and on failure alike.
    EXPECT_TRUE(run({"session-summary", {"abc-1"}}));
    behave("exit 1");
    EXPECT_FALSE(run({"session-summary", {"abc-2"}}));
    EXPECT_EQ(finished_events(), (std::vector<events::JobFinished>{
                                     {"session-summary", true, "abc-1"},
                                     {"session-summary", false, "abc-2"},
                                 }));
}

TEST_F(Runner, ClaimsRefuseDuplicatesAndASeventeenthJob) {
    // Every job blocks until release() makes the "release" file appear, so the first job keeps its
    // claim while the others queue. Inside the script, $* holds the job name and its arguments.
    behave("while [ ! -f release ]; do sleep 0.02; done; echo \"done $*\"");
    std::vector<int> results;
    start({"brisko-refresh", {}}, &results);
    // This waits until the first job is actually running, so that the duplicate below meets a
    // claim that is already held.
    ASSERT_TRUE(test::eventually([&] { return calls().size() == 1; }));

    // The same key while the first runs: skipped; another key: accepted and waiting.
    EXPECT_FALSE(run({"brisko-refresh", {}}));
    EXPECT_EQ(log_count("job already queued (or queue full): skipped"), 1u);
    for (int i = 1; i <= 15; ++i)
        start({"session-summary", {"s" + std::to_string(i)}}, &results);
    // Sixteen claims are held here: the running refresh and the 15 waiting summaries. A
    // seventeenth key is therefore refused just as a duplicate is, and with the same log line.
    ASSERT_TRUE(test::eventually([&] { return runner->claims_held() == 16; }));
    EXPECT_FALSE(run({"wa-summarize", {}}));  // the 17th
    EXPECT_EQ(log_count("job already queued (or queue full): skipped"), 2u);
    EXPECT_EQ(calls().size(), 1u);  // the waiting ones have not started

    // Once released, all run, one after the other, in the order they asked.
    release();
    // The results vector is read under log_mu. The long timeout allows for the 16 jobs running one
    // after another.
    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard lock(log_mu);
            return results.size() == 16;
        },
        60s));
    EXPECT_EQ(runner->claims_held(), 0u);
    auto all = calls();
    ASSERT_EQ(all.size(), 16u);
    // Entry 0 is the refresh. Entries 1 to 15 match the order in which the summaries were started.
    for (int i = 1; i <= 15; ++i)
        EXPECT_EQ(all[i], "call [session-summary] [s" + std::to_string(i) + "]");
    // Once every claim has ended, the same keys are accepted again.
    EXPECT_TRUE(run({"brisko-refresh", {}}));  // accepted again
    EXPECT_TRUE(run({"wa-summarize", {}}));
}

TEST_F(Runner, RunsOneJobAtATime) {
    // Each job notes its start and end; no start may come between another's start and end.
    behave("echo \"start $2\" >> order.log; sleep 0.1; echo \"end $2\" >> order.log");
    std::vector<int> results;
    for (const char* id : {"a", "b", "c", "d"})
        start({"session-summary", {id}}, &results);
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(log_mu);
        return results.size() == 4;
    }));
    // Strict alternation shows that the jobs never overlap. It also shows that they ran in the
    // order they were started.
    EXPECT_EQ(test::read_file(admin / "order.log"),
              "start a\nend a\nstart b\nend b\nstart c\nend c\nstart d\nend d\n");
}

TEST_F(Runner, AJobEndsWithItsOwnExitWhileAGrandchildHoldsThePipes) {
    // The background sleep inherits the child's stdout and stderr. If the runner waited for the
    // pipes to close, it would take 30 s, so ending within 20 s shows it ends on the child's exit.
    behave("sleep 30 & echo $! > grandchild.pid; echo done");
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run({"brisko-refresh", {}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    auto rows = job_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].output, "done");
    // This ends the leftover sleep so that it does not outlive the test.
    platform::kill_group(std::stoi(test::read_file(admin / "grandchild.pid")));  // same group
}

TEST_F(Runner, RequestLoopRunsQueuedJobsAndEndsWithTheQueue) {
    // serve takes requests from the queue one at a time. It returns once every sender is gone,
    // which happens when tx is dropped in the block below.
    auto [tx, rx] = runtime::Queue<JobRequest>::channel(32);
    auto loop = runtime::spawn(rt.executor(), [this, rx = std::move(rx)]() mutable {
        return JobRunner::serve(runner, std::move(rx));
    });
    EXPECT_EQ(tx.try_send({"session-summary", {"q1"}}), runtime::SendResult::sent);
    EXPECT_EQ(tx.try_send({"session-summary", {"q2"}}), runtime::SendResult::sent);
    ASSERT_TRUE(
        test::eventually([&] { return job_rows().size() == 2 && !finished_events().empty(); }));
    { auto drop = std::move(tx); }
    // The loop ends on its own after the queue closes, and it ends without error.
    EXPECT_TRUE(loop.wait_blocking(10s));
    EXPECT_FALSE(loop.error());
}

TEST(RunnerText, TailCountsCharactersAfterTrimming) {
    // tail trims white space first and then keeps the last n characters, counted as UTF-8 code
    // points. "éèà " trims to three characters, and the last two are "èà".
    EXPECT_EQ(tail("  word \n", 500), "word");
    EXPECT_EQ(tail("", 500), "");
    EXPECT_EQ(tail(" \t\n", 500), "");
    EXPECT_EQ(tail("abcdef", 3), "def");
    EXPECT_EQ(tail("\xc3\xa9\xc3\xa8\xc3\xa0 ", 2), "\xc3\xa8\xc3\xa0");
    EXPECT_EQ(tail("\xe2\x80\x83x\xe2\x80\x83", 5), "x");  // Unicode white space (em space)
}

class ShortLimit : public JobsFixture {
  protected:
    Limits limits() override {
        // These 1.5 s limits make the timeout happen within the test. The message gives the limit
        // in whole minutes, so 1500 ms reads as "0 min".
        return Limits{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)};
    }
};

TEST_F(ShortLimit, KillsAJobAndItsGrandchildAtTheLimit) {
    // The child sleeps past the limit. The test expects the child and the backgrounded grandchild
    // to be gone, the row to read "timed out", and the claim to be released.
    behave("sleep 30 & echo $! > grandchild.pid; echo $$ > child.pid; sleep 30");
    EXPECT_FALSE(run({"wa-summarize", {}}));
    auto rows = job_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "error");
    EXPECT_EQ(rows[0].output, "timed out (0 min)");
    EXPECT_EQ(log_count("job failed: timed out (0 min)"), 1u);
    pid_t child = std::stoi(test::read_file(admin / "child.pid"));
    pid_t grandchild = std::stoi(test::read_file(admin / "grandchild.pid"));
    EXPECT_TRUE(test::eventually([&] { return !alive(child) && !alive(grandchild); }));
    EXPECT_EQ(runner->claims_held(), 0u);
}

TEST_F(ShortLimit, AChildWhoseEndWasSeenAtTheLimitKeepsItAndIsNotSignalled) {
    // A `kill` on the PATH that records its calls.
    fs::create_directories(home / "bin");
    test::write_file(home / "bin" / "kill",
                     "#!/bin/sh\necho \"$*\" >> \"" + (home / "kill.log").string() + "\"\n");
    fs::permissions(home / "bin" / "kill", fs::perms::owner_all);
    test::ScopedEnv env({{"PATH", (home / "bin").string() + ":/usr/bin:/bin"}});

    // A child that ends by itself, well before the limit...
    platform::ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c",
                    "sleep 0.2; echo $$ > pid.tmp; mv pid.tmp pid; sleep 0.3; "
                    "echo own end; exit 3"};
    command.cwd = admin;
    command.new_process_group = true;
    // The limit is 1.5 s, while the child ends on its own after about 0.5 s with exit code 3.
    const auto limit = limits().job;
    const auto begun = std::chrono::steady_clock::now();
    std::optional<ChildResult> result;
    auto task = runtime::spawn(rt.executor(), [&]() -> runtime::awaitable<void> {
        std::optional<SilenceReceiver> no_silence;
        result = co_await run_child(command, limit, std::move(no_silence));
    });

    // ... while the I/O thread is held until its exit and the limit have both come, so that
    // the two are taken up together and the timer may win the race.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(admin / "pid"); }));
    const pid_t pid = std::stoi(test::read_file(admin / "pid"));
    // This handler blocks the executor until the child has exited and limit + 500 ms have passed.
    // When it returns, the child's exit and the timer are both pending at once.
    boost::asio::post(rt.executor(), [&] {
        test::eventually([&] { return !alive(pid); });  // exited, not reaped yet
        std::this_thread::sleep_until(begun + limit + 500ms);
    });

    ASSERT_TRUE(task.wait_blocking(30s));
    ASSERT_TRUE(result);
    // The child's own end is kept: its output, and ok = false from exit 3, rather than a timeout.
    EXPECT_EQ(result->text, "own end");
    EXPECT_FALSE(result->ok);
    EXPECT_FALSE(fs::exists(home / "kill.log")) << test::read_file(home / "kill.log");
}

TEST_F(Runner, AtShutdownKillsJobChildrenButLeavesTheRefreshRunning) {
    // Because of exec, the pid written to the file is the sleeping process itself, and $1 (the job
    // name) names the file.
    behave("echo $$ > \"$1.pid\"; exec sleep 30");
    start({"wa-summarize", {}});
    ASSERT_TRUE(test::eventually([&] { return fs::exists(admin / "wa-summarize.pid"); }, 20s));
    pid_t summarize = std::stoi(test::read_file(admin / "wa-summarize.pid"));
    // Shutting down the runtime that runs the summary must end that child.
    rt.shutdown();
    EXPECT_TRUE(test::eventually([&] { return !alive(summarize); }));

    runtime::Runtime second{runtime::Runtime::Sizes{1, 2}};
    // The refresh runs directly through JobRunner::run on a second runtime, whose shutdown must
    // leave that child running.
    runtime::spawn(second.executor(), [this]() -> runtime::awaitable<void> {
        JobRequest refresh{"brisko-refresh", {}};
        co_await JobRunner::run(runner, std::move(refresh));
    });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(admin / "brisko-refresh.pid"); }, 20s));
    pid_t refresh = std::stoi(test::read_file(admin / "brisko-refresh.pid"));
    second.shutdown();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(alive(refresh));
    ::kill(refresh, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return !alive(refresh); }));
    EXPECT_EQ(runner->claims_held(), 0u);  // both claims ended with their tasks
}

}  // namespace
}  // namespace tolvane::jobs::testing
