// Jobs through the real daemon: POST "/jobs/{name}" reaches "jobs.py" in the admin folder,
// the run is stored, and the child holds none of the daemon's descriptors (no listening
// socket, no store file) beyond its three standard streams.
#include "main/http_client.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tolvane::test;
using namespace std::chrono_literals;
namespace http = tolvane::http_client;

// Reads the status of the newest row of job_runs through a read-only connection, and returns an
// empty string while the store can't be opened, the table isn't there yet or it has no row. The
// connection is closed whether or not the open succeeded.
std::string job_status(const fs::path& db_file) {
    sqlite3* conn = nullptr;
    std::string status;
    if (sqlite3_open_v2(db_file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT status FROM job_runs ORDER BY id DESC LIMIT 1", -1,
                               &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            status = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return status;
}

TEST(DaemonJobs, PostedJobRunsInTheAdminFolderWithOnlyItsStandardStreams) {
    TempDir home;
    auto app_dir = home / ".claude" / "tolvane";
    auto admin = home / "admin";
    // The script writes with relative paths, so finding fds.log and args.log in the admin folder
    // shows the job ran there. $$ is the shell's own pid, so /proc/$$/fd lists the child's own
    // descriptors.
    write_file(admin / "jobs.py",
               "ls -l /proc/$$/fd > fds.log\n"
               "echo \"$*\" > args.log\n"
               "echo refreshed\n");
    // Pointing "python" at /bin/sh makes the daemon run jobs.py as a shell script.
    write_file(app_dir / "core.json",
               "{\"admin_dir\": \"" + admin.string() +
                   "\", \"python\": \"/bin/sh\", \"path\": \"/usr/bin:/bin\"}");
    unsigned short port = free_port();
    auto env = daemon_env(home, port);
    // Takes TOLVANE_PYTHON out of the daemon's environment, so it can't decide which interpreter
    // runs jobs.py in place of the "python" of core.json.
    env["TOLVANE_PYTHON"] = std::nullopt;
    Child daemon({core_binary.string(), "run"}, env);
    ASSERT_TRUE(answers_health(port)) << daemon.err();

    const http::Headers auth = bearer(app_dir);
    auto posted = http::post(port, "/jobs/brisko-refresh", "", 5s, auth);
    ASSERT_TRUE(posted) << posted.error;
    // Any 2xx status passes.
    EXPECT_LT(posted.response->status, 300u) << posted.response->body;

    // The run is stored and finishes on its own, so this polls the store for up to 30 s until the
    // newest run reads "ok".
    ASSERT_TRUE(eventually([&] { return job_status(app_dir / "core.db") == "ok"; }, 30s))
        << daemon.err();
    EXPECT_EQ(read_file(admin / "args.log"), "brisko-refresh\n");
    auto fds = read_file(admin / "fds.log");
    // In `ls -l /proc/PID/fd`, each inherited socket, the listening one included, shows as
    // "socket:[inode]", and open files show their path.
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("core.db"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("core.log"), std::string::npos) << fds;
    // Standard input must be /dev/null, and not one of the daemon's descriptors.
    EXPECT_NE(fds.find(" 0 -> /dev/null"), std::string::npos) << fds;

    auto stopped = http::post(port, "/shutdown", "", 5s, auth);
    EXPECT_TRUE(stopped) << stopped.error;
    EXPECT_EQ(daemon.wait(30s), 0) << daemon.err();
}

}  // namespace
