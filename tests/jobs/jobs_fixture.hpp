// A temporary home with an admin folder whose "jobs.py" is a shell script run by /bin/sh
// ("python" of "core.json"), a store, the core-event channel, a runtime and captured log lines.
// The script records each call in "calls.log" of the admin folder and then runs
// "behaviour.sh" of that folder when present (else prints "ok <arguments>").
#pragma once

#include "config/config.hpp"
#include "db/db.hpp"
#include "events/core_event.hpp"
#include "jobs/runner.hpp"
#include "log/log.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane::jobs::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// calls.log and behaviour.sh use relative paths, so the runner has to start the script in the
// admin folder. behaviour.sh is sourced with ".", so it sees the same $1, $2… and its `exit` ends
// the whole script.
inline const char* jobs_script = R"sh(#!/bin/sh
# jobs.py stand-in: record the call, then behave as behaviour.sh says.
printf '%s' "call" >> calls.log
for a in "$@"; do printf ' [%s]' "$a" >> calls.log; done
echo >> calls.log
if [ -f behaviour.sh ]; then . ./behaviour.sh; else echo "ok $*"; fi
)sh";

// One job run row of the store.
struct JobRow {
    std::string job;
    std::string status;
    std::string output;
    // True once the run's "ended" column is not NULL.
    bool ended = false;
};

class JobsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears variables an earlier test or the outer environment may have set, so each test
        // runs only from the files written here.
        for (const char* name : {"TOLVANE_ADMIN_DIR", "TOLVANE_PYTHON", "TOLVANE_LANG"})
            ::unsetenv(name);
        paths = config::Paths::under(home.path());
        admin = home / "admin";
        fs::create_directories(admin);
        fs::create_directories(paths.app_dir);
        test::write_file(admin / "jobs.py", jobs_script);
        write_core_json(admin.string(), "/bin/sh", "/usr/bin:/bin");
        // The store and the event channel must exist before the runner, which is created with
        // both.
        db = db::Db::open(paths.db_file);
        auto [tx, rx] = runtime::Broadcast<events::CoreEvent>::channel(256);
        events_rx.emplace(std::move(rx));
        // limits() is virtual and called here rather than in a constructor, so a subclass such as
        // ShortSpeech can give the runner its own limits.
        runner = JobRunner::create(paths, db, tx, limits());
        log::set_capture([this](std::string_view line) {
            std::lock_guard lock(log_mu);
            log_lines.emplace_back(line);
        });
    }

    void TearDown() override {
        // The capture lambda points at this fixture, so it is removed before the runtime shuts
        // down and any log line after it is dropped rather than stored into a dying object.
        log::set_capture({});
        rt.shutdown();
    }

    virtual Limits limits() { return Limits{}; }

    void write_core_json(const std::string& admin_dir, const std::string& python,
                         const std::string& path) {
        test::write_file(paths.app_dir / "core.json", "{\"admin_dir\": \"" + admin_dir +
                                                          "\", \"python\": \"" + python +
                                                          "\", \"path\": \"" + path + "\"}");
    }
    void write_config(const std::string& json) {
        test::write_file(paths.app_dir / "config.json", json);
    }
    void behave(const std::string& script) { test::write_file(admin / "behaviour.sh", script); }
    void release() { test::write_file(admin / "release", ""); }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::string all = test::read_file(admin / "calls.log");
        std::size_t start = 0;
        // Splits on newlines. A trailing newline adds no empty entry: "a\nb\n" gives {"a", "b"}.
        while (start < all.size()) {
            auto end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    // Runs one job to its end through `JobRunner::run`.
    bool run(JobRequest request) {
        return rt.block_on([&]() -> runtime::awaitable<bool> {
            co_return co_await JobRunner::run(runner, request);
        });
    }
    // Starts `JobRunner::run` as a task of its own; `done` counts finished ones.
    void start(JobRequest request, std::vector<int>* results = nullptr) {
        // The request and the results pointer are copied into the task, which outlives this call.
        // Results are pushed under log_mu as 1 or 0.
        runtime::spawn(rt.executor(), [this, request, results]() -> runtime::awaitable<void> {
            bool ok = co_await JobRunner::run(runner, request);
            std::lock_guard lock(log_mu);
            if (results) results->push_back(ok ? 1 : 0);
        });
    }
    void start_speech(std::string text) {
        runtime::spawn(rt.executor(), [this, text]() -> runtime::awaitable<void> {
            co_await JobRunner::speak(runner, text);
        });
    }

    std::vector<JobRow> job_rows() {
        std::vector<JobRow> rows;
        sqlite3* conn = nullptr;
        EXPECT_EQ(sqlite3_open_v2(paths.db_file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        // Ordering by id gives the rows in the order the runs were stored.
        sqlite3_prepare_v2(conn, "SELECT job, status, output, ended FROM job_runs ORDER BY id", -1,
                           &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            auto text = [&](int i) {
                auto p = sqlite3_column_text(st, i);
                // A NULL column reads as an empty string.
                return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
            };
            rows.push_back({text(0), text(1), text(2), sqlite3_column_type(st, 3) != SQLITE_NULL});
        }
        sqlite3_finalize(st);
        sqlite3_close(conn);
        return rows;
    }

    std::vector<events::JobFinished> finished_events() {
        std::vector<events::JobFinished> out;
        // Drains only what is already queued, without waiting. Entries that aren't a core event,
        // and core events other than JobFinished, are discarded.
        while (auto r = events_rx->try_recv()) {
            if (auto* ev = std::get_if<events::CoreEvent>(&*r)) {
                if (auto* f = std::get_if<events::JobFinished>(ev)) out.push_back(*f);
            }
        }
        return out;
    }

    // Counts matching lines, not occurrences within a line.
    std::size_t log_count(std::string_view needle) {
        std::lock_guard lock(log_mu);
        std::size_t n = 0;
        for (const auto& l : log_lines)
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }

    test::TempDir home;
    config::Paths paths;
    fs::path admin;
    std::shared_ptr<db::Db> db;
    std::optional<runtime::Broadcast<events::CoreEvent>::Receiver> events_rx;
    runtime::Runtime rt{runtime::Runtime::Sizes{1, 4}};
    std::shared_ptr<JobRunner> runner;
    std::mutex log_mu;
    std::vector<std::string> log_lines;
};

// Whether `pid` is a running (not zombie) process.
inline bool alive(pid_t pid) {
    // A missing /proc entry reads as empty, which gives false.
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The process name in parentheses may itself contain ')', so the last ')' marks its end. The
    // state letter follows ") ": in "123 (sh) S …", close is 7 and stat[9] is 'S'.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace tolvane::jobs::testing
