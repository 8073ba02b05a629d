// The job runner: runs the desktop application's Python script "jobs.py" in child processes,
// one job at a time in request order, for the API's job queue, the scheduler and the session
// summaries; records each run in the store and publishes "job_finished". The same machinery
// runs speech ("jobs.py speak <text>", one speech at a time, cut off by the silence counter).
// Built once by the daemon body; shared with the request loop, job tasks, effects, scheduler.
//
// Calling the coroutines below: pass a class argument as a named value (`co_await
// JobRunner::run(runner, std::move(request))`), never as a braced temporary inside the
// co_await expression (`run(runner, {"wa-summarize", {}})`): g++ 12 relocates such a
// temporary without its move constructor, which corrupts its strings (seen under ASan).
#pragma once

#include "config/config.hpp"
#include "db/db.hpp"
#include "events/core_event.hpp"
#include "platform/child.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/queue.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watched.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::jobs {

// One job asked for: "session-summary" (the session id), "wa-summarize" (none, or "--max"
// and a count) or "brisko-refresh" (none). A plain value, moved into the task that runs it.
struct JobRequest {
    std::string job;
    std::vector<std::string> args;
    bool operator==(const JobRequest&) const = default;
};

// The silence counter and the voice-available flag, shared by the runner and the HTTP state.
struct SpeechControl {
    // Starts at 0; POST "/silence" adds 1 (`add_silence`). Each speech waits on its changes.
    runtime::Watched<std::uint64_t> silence{0};
    // True at start; after each speech that ran to its end, whether it succeeded.
    std::atomic<bool> voice_ok{true};

    // Adds 1 to the silence counter and wakes every speech; takes effect also when none runs.
    void add_silence() {
        silence.modify([](std::uint64_t& v) { ++v; });
    }
};

// A speech's view of the silence counter: the version it has already seen.
struct SilenceReceiver {
    runtime::Watched<std::uint64_t> counter;
    std::uint64_t seen = 0;
};

// Time limits of the children; tests inject short ones.
struct Limits {
    std::chrono::milliseconds job = std::chrono::minutes(20);
    std::chrono::milliseconds speech = std::chrono::minutes(5);
};

class JobRunner;

// Proof that a (job name, argument list) key is held in the runner's claims; ending the claim
// (destroying it) removes the key. Movable, not copyable.
class Claim {
  public:
    using Key = std::pair<std::string, std::vector<std::string>>;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();
    const Key& key() const { return key_; }

  private:
    friend class JobRunner;
    Claim(Key key, std::shared_ptr<JobRunner> runner);
    Key key_;
    std::shared_ptr<JobRunner> runner_;
};

class JobRunner : public std::enable_shared_from_this<JobRunner> {
  public:
    static constexpr std::size_t max_claims = 16;
    static constexpr std::size_t output_kept = 500;  // characters of output stored

    // A runner with a fresh SpeechControl (silence 0, voice_ok true), free job and voice slots
    // and no claims. Never fails.
    static std::shared_ptr<JobRunner> create(config::Paths paths, std::shared_ptr<db::Db> db,
                                             runtime::Broadcast<events::CoreEvent>::Sender events,
                                             Limits limits = {});

    // The request loop: starts a detached task running `run` for each request received, never
    // waiting for a job. Returns when the queue is closed and empty.
    static boost::asio::awaitable<void> serve(std::shared_ptr<JobRunner> runner,
                                              runtime::Queue<JobRequest>::Receiver requests);

    // Runs one job through the whole procedure (arguments, claim, admin folder, job slot,
    // job run, child with the job time limit, log line, "job_finished"). True only when the
    // child ran and exited with status 0; every refusal, skip and failure gives false.
    static boost::asio::awaitable<bool> run(std::shared_ptr<JobRunner> runner, JobRequest request);

    // Claims the request's key: absent when the key is already held or 16 keys are held.
    static std::optional<Claim> claim(const std::shared_ptr<JobRunner>& runner,
                                      const JobRequest& request);

    // Says `text` through "jobs.py speak <text>", one speech at a time, or drops it (silenced
    // while waiting, "voice" off, no admin folder). Updates `voice_ok`; never throws.
    static boost::asio::awaitable<void> speak(std::shared_ptr<JobRunner> runner, std::string text);

    // Runs the "session-summary" job of `session_id` (refused with a WARN unless the id is
    // ASCII letters, digits and "-"); when it succeeds and `voice`, speaks the summary file
    // "summaries/<id>.txt" of app_dir. Never throws.
    static boost::asio::awaitable<void> summarize(std::shared_ptr<JobRunner> runner,
                                                  std::string session_id, bool voice);

    const std::shared_ptr<SpeechControl>& speech() const { return speech_; }
    const config::Paths& paths() const { return paths_; }
    const Limits& limits() const { return limits_; }
    // The number of keys held now.
    std::size_t claims_held() const;

    JobRunner(config::Paths paths, std::shared_ptr<db::Db> db,
              runtime::Broadcast<events::CoreEvent>::Sender events, Limits limits);

  private:
    friend class Claim;
    void end_claim(const Claim::Key& key);

    config::Paths paths_;
    std::shared_ptr<db::Db> db_;
    runtime::Broadcast<events::CoreEvent>::Sender events_;
    std::shared_ptr<SpeechControl> speech_;
    runtime::Semaphore job_slot_{1};
    runtime::Semaphore voice_slot_{1};
    mutable std::mutex claims_mu_;
    std::set<Claim::Key> claims_;
    Limits limits_;
};

// The argument vector of "jobs.py" for a request, or the error text.
struct JobArgs {
    std::vector<std::string> argv;     // "jobs.py", the job name, then the request's arguments
    std::optional<std::string> error;  // "unknown job: {}" or "session-summary needs ..."
};
JobArgs job_args(const JobRequest& request);

// The child command for "jobs.py" with `argv`: the interpreter (TOLVANE_PYTHON, else "python"
// of "core.json", else "python3"), the admin folder as working folder, TOLVANE_INTERNAL=1,
// PYTHONIOENCODING=utf-8, PATH from "core.json" when set, a relative TOLVANE_HOME and a
// relative (not empty) HOME made absolute against the daemon's working folder, a new process
// group, kill-on-drop.
// Absent when no admin folder is known.
std::optional<platform::ChildCommand> python_command(const config::Paths& paths,
                                                     const std::vector<std::string>& argv);

// How a child run ended: `text` is absent only after a cancellation by the silence counter.
struct ChildResult {
    std::optional<std::string> text;
    bool ok = false;
};

// Runs the child to its end, its time limit ("timed out (N min)", whole group killed) or a
// change of the silence counter after `silence->seen` (whole group killed, text absent). A
// child whose exit has already been seen when the limit or the silence comes keeps its own
// end, and nothing is signalled.
// A start failure gives "could not start python: {}". On success the text is the standard
// output, on failure the standard error when not blank, else the output; trimmed, last 500
// characters, invalid UTF-8 replaced. Never throws but for the task's own cancellation.
boost::asio::awaitable<ChildResult> run_child(const platform::ChildCommand& command,
                                              std::chrono::milliseconds limit,
                                              std::optional<SilenceReceiver> silence);

// The last `n` characters (Unicode scalar values) of `text` trimmed of white space.
std::string tail(std::string_view text, std::size_t n);

// Kills the process group of `pid` with `kill -KILL -- -<pid>` (the command on the PATH,
// output discarded) and waits for it; nothing when absent. Failures are ignored.
void kill_tree(std::optional<pid_t> pid);

}  // namespace tolvane::jobs

namespace tolvane::api {
using JobRequest = jobs::JobRequest;
}
