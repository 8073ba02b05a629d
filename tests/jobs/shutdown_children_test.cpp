// Children of jobs at shutdown, through the real daemon: a job's child and its whole process
// group die with the daemon even when a blocking call outlasts the shutdown's wait (a source
// pass stuck on a store locked by another process), and the child of "brisko-refresh" is left
// running. The fake "jobs.py" (run by /bin/sh) records the pid of the child it becomes.
#include "main/http_client.hpp"
#include "support/held_store.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tolvane::test;
using namespace std::chrono_literals;
namespace http = tolvane::http_client;

// A "jobs.py" for /bin/sh ("$1" is the job name: argv is "/bin/sh jobs.py <job> ..."). The
// job `long_job` writes its pid (also its group's id) to "<job>.pid" and then waits for a
// grandchild of the same group that sleeps; every other job ends at once.
std::string jobs_script(const std::string& long_job) {
    return "if [ \"$1\" = " + long_job +
           " ]; then\n"
           "  echo $$ > \"$1.pid.tmp\"; mv \"$1.pid.tmp\" \"$1.pid\"\n"
           "  sleep 60 & wait\n"
           "fi\n"
           "echo done\n";
}

// The state letter of /proc/<pid>/stat and the process group, or none when the process is gone.
struct ProcState {
    char state = '?';
    long pgid = -1;
};

std::optional<ProcState> proc_state(const std::string& pid) {
    std::string stat = read_file(fs::path("/proc") / pid / "stat");  // empty once gone
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcState s;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &s.state, &ppid, &s.pgid) != 3)
        return std::nullopt;
    return s;
}

// The processes of group `pgid` that still run (zombies excluded).
std::vector<std::string> live_members(pid_t pgid) {
    std::vector<std::string> members;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto s = proc_state(name);
        if (s && s->pgid == pgid && s->state != 'Z' && s->state != 'X') members.push_back(name);
    }
    return members;
}

// A daemon over a temporary home whose admin folder holds the fake "jobs.py".
struct Daemon {
    TempDir home;
    fs::path app_dir = home / ".claude" / "tolvane";
    fs::path admin = home / "admin";
    unsigned short port = free_port();
    std::optional<Child> process;
    http::Headers auth;

    // Kills what the jobs left behind, whatever the outcome of the test.
    ~Daemon() {
        process.reset();
        for (const char* job : {"wa-summarize", "brisko-refresh"}) {
            if (auto pgid = job_pid(job)) ::kill(-*pgid, SIGKILL);
        }
    }

    void start(const std::string& long_job) {
        write_file(admin / "jobs.py", jobs_script(long_job));
        write_file(app_dir / "core.json",
                   "{\"admin_dir\": \"" + admin.string() +
                       "\", \"python\": \"/bin/sh\", \"path\": \"/usr/bin:/bin\"}");
        auto env = daemon_env(home, port);
        env["TOLVANE_PYTHON"] = std::nullopt;
        process.emplace(std::vector<std::string>{core_binary.string(), "run"}, env);
        ASSERT_TRUE(answers_health(port)) << process->err();
        auth = bearer(app_dir);
    }

    // The pid "jobs.py" recorded for `job`, once it has.
    std::optional<pid_t> job_pid(const std::string& job) const {
        auto file = admin / (job + ".pid");
        std::error_code ec;
        if (!fs::exists(file, ec)) return std::nullopt;
        pid_t pid = std::atoi(read_file(file).c_str());
        return pid > 1 ? std::optional<pid_t>(pid) : std::nullopt;
    }

    // POST /shutdown, then the daemon's exit status.
    std::optional<int> shut_down() {
        auto stopped = http::post(port, "/shutdown", "", 5s, auth);
        EXPECT_TRUE(stopped) << stopped.error;
        return process->wait(30s);
    }
};

TEST(ShutdownChildren, AJobsGroupDiesWithTheDaemonWhileAPassWaitsOnALockedStore) {
    Daemon daemon;
    ASSERT_NO_FATAL_FAILURE(daemon.start("wa-summarize"));

    // A job whose child runs on.
    auto posted = http::post(daemon.port, "/jobs/wa-summarize", "", 5s, daemon.auth);
    ASSERT_TRUE(posted) << posted.error;
    ASSERT_LT(posted.response->status, 300u) << posted.response->body;
    ASSERT_TRUE(eventually([&] { return daemon.job_pid("wa-summarize").has_value(); }, 30s))
        << daemon.process->err();
    pid_t job = *daemon.job_pid("wa-summarize");
    ASSERT_TRUE(eventually([&] { return live_members(job).size() == 2; }));  // sh and sleep

    // Another process holds the store's write lock, and a changed export sends the brisko
    // source into a pass that waits for it (the store's busy time-out is 5 s), longer than
    // the shutdown waits for blocking work (3 s).
    StoreLock lock(daemon.app_dir / "core.db", "BEGIN EXCLUSIVE");
    ASSERT_TRUE(lock.held());
    write_file(daemon.app_dir / "brisko.json",
               R"({"fetched_at": 1750000000, "items": [{"id": 1, "title": "Call back"}]})");
    std::this_thread::sleep_for(1200ms);  // the watcher gathers the change for 0.4 s first

    EXPECT_EQ(daemon.shut_down(), 0) << daemon.process->err();

    // Right after the daemon's exit, nothing of the job's group runs any more.
    EXPECT_TRUE(eventually([&] { return live_members(job).empty(); }, 5s))
        << "still running in group " << job << ": " << live_members(job).size();
}

TEST(ShutdownChildren, TheBriskoRefreshChildOutlivesTheDaemon) {
    Daemon daemon;
    ASSERT_NO_FATAL_FAILURE(daemon.start("brisko-refresh"));

    // The scheduler starts the refresh at its first tick.
    ASSERT_TRUE(eventually([&] { return daemon.job_pid("brisko-refresh").has_value(); }, 30s))
        << daemon.process->err();
    pid_t refresh = *daemon.job_pid("brisko-refresh");
    ASSERT_TRUE(eventually([&] { return live_members(refresh).size() == 2; }));

    EXPECT_EQ(daemon.shut_down(), 0) << daemon.process->err();

    std::this_thread::sleep_for(200ms);
    auto members = live_members(refresh);
    EXPECT_EQ(members.size(), 2u);
    EXPECT_NE(std::find(members.begin(), members.end(), std::to_string(refresh)), members.end());
}

}  // namespace
