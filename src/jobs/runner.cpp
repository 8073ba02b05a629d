// The job runner: the request loop, the job procedure (claim, job slot, job run, child with
// its time limit, "job_finished"), speech with the voice slot and the silence counter, and
// session summaries. Store calls, reading small files and waiting for `kill` run on the
// blocking pool; children are awaited on the I/O threads (platform/child.hpp).
//
// The calls sent to the blocking pool capture the coroutine's locals by reference: the frame
// outlives the call (a task's frame is destroyed only after its blocking call has returned),
// and g++ 12 relocates strings captured by value in such lambdas without their move
// constructor.
#include "jobs/runner.hpp"

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "sources/claude.hpp"
#include "util/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>

namespace tolvane::jobs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view module = "tolvane_core::jobs";

// The end of a child wait: its output, or the text of a failure to wait for it.
struct Waited {
    std::optional<platform::ChildOutput> output;
    std::string error;
};

// Awaits the child into `into`; a failure to wait becomes a value, so that it ends the race at
// once, while the task's own cancellation still propagates. The result goes through a
// reference rather than through the race's variant, which g++ 12 does not move soundly.
asio::awaitable<void> wait_child(platform::Child& child, Waited& into) {
    try {
        into.output = co_await child.wait_async();
    } catch (const boost::system::system_error&) {
        throw;  // cancellation
    } catch (const std::system_error& e) {
        into.error = e.code().message();
    }
}

// The result text of an ended child: standard output on success; on failure the standard
// error when it holds more than white space, else the standard output; then `tail`.
std::string result_text(const platform::ChildOutput& output) {
    std::string out = text::to_valid_utf8(output.out);
    if (output.exit.success()) return tail(out, JobRunner::output_kept);
    std::string err = text::to_valid_utf8(output.err);
    return tail(text::is_blank(err) ? out : err, JobRunner::output_kept);
}

// A session id that cannot name anything outside the summaries folder.
bool valid_session_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The summary file's text when it is readable valid UTF-8; absent otherwise.
std::optional<std::string> read_summary(const std::filesystem::path& path) {
    auto content = config::read_file_text(path);
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    return content;
}

// Runs `run` and keeps anything it throws (it should not) out of the detached task's end.
asio::awaitable<void> run_detached(std::shared_ptr<JobRunner> runner, JobRequest request) {
    std::string job = request.job;
    try {
        co_await JobRunner::run(std::move(runner), std::move(request));
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) {
            log::error(module, "job task failed", {{"job", job}, {"error", e.what()}});
        }
    } catch (const std::exception& e) {
        log::error(module, "job task failed", {{"job", job}, {"error", error_chain(e)}});
    }
}

}  // namespace

// --- Claims ---

Claim::Claim(Key key, std::shared_ptr<JobRunner> runner)
    : key_(std::move(key)), runner_(std::move(runner)) {}

Claim::Claim(Claim&& other) noexcept
    : key_(std::move(other.key_)), runner_(std::move(other.runner_)) {}

Claim& Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        if (runner_) runner_->end_claim(key_);
        key_ = std::move(other.key_);
        runner_ = std::move(other.runner_);
    }
    return *this;
}

Claim::~Claim() {
    if (runner_) runner_->end_claim(key_);
}

std::optional<Claim> JobRunner::claim(const std::shared_ptr<JobRunner>& runner,
                                      const JobRequest& request) {
    Claim::Key key{request.job, request.args};
    std::lock_guard lock(runner->claims_mu_);
    if (runner->claims_.count(key) != 0 || runner->claims_.size() >= max_claims) {
        return std::nullopt;
    }
    runner->claims_.insert(key);
    return Claim(std::move(key), runner);
}

void JobRunner::end_claim(const Claim::Key& key) {
    std::lock_guard lock(claims_mu_);
    claims_.erase(key);
}

std::size_t JobRunner::claims_held() const {
    std::lock_guard lock(claims_mu_);
    return claims_.size();
}

// --- The runner ---

JobRunner::JobRunner(config::Paths paths, std::shared_ptr<db::Db> db,
                     runtime::Broadcast<events::CoreEvent>::Sender events, Limits limits)
    : paths_(std::move(paths)),
      db_(std::move(db)),
      events_(std::move(events)),
      speech_(std::make_shared<SpeechControl>()),
      limits_(limits) {}

std::shared_ptr<JobRunner> JobRunner::create(config::Paths paths, std::shared_ptr<db::Db> db,
                                             runtime::Broadcast<events::CoreEvent>::Sender events,
                                             Limits limits) {
    return std::make_shared<JobRunner>(std::move(paths), std::move(db), std::move(events), limits);
}

asio::awaitable<void> JobRunner::serve(std::shared_ptr<JobRunner> runner,
                                       runtime::Queue<JobRequest>::Receiver requests) {
    auto executor = co_await asio::this_coro::executor;
    // Each request becomes a task of its own; claims and the job slot order the jobs.
    while (auto request = co_await requests.recv()) {
        asio::co_spawn(executor, run_detached(runner, std::move(*request)), asio::detached);
    }
}

asio::awaitable<bool> JobRunner::run(std::shared_ptr<JobRunner> runner, JobRequest request) {
    const std::string& job = request.job;

    // The argument vector; a refused request claims nothing.
    auto args = job_args(request);
    if (args.error) {
        log::warn(module, *args.error, {{"job", job}});
        co_return false;
    }

    // The claim, held until the job has ended (also while it waits for the slot).
    auto claim = JobRunner::claim(runner, request);
    if (!claim) {
        log::info(module, "job already queued (or queue full): skipped", {{"job", job}});
        co_return false;
    }

    // The command, read now: the admin folder and "core.json" as they are at the request.
    // Two small reads made here rather than on the blocking pool, so that requests reach the
    // job slot in the order in which they came.
    auto command = python_command(runner->paths_, args.argv);
    if (!command) {
        log::debug(module, "no TOLVANE folder recorded yet: skipped", {{"job", job}});
        co_return false;
    }

    // One job at a time, in the order of asking.
    auto slot = co_await runner->job_slot_.acquire();

    // The job run; without one (the store refused), the job runs all the same.
    auto run_id = co_await runtime::blocking([&runner, &job]() -> std::optional<std::int64_t> {
        try {
            return runner->db_->job_start(job);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });

    // The refresh outlives the daemon: its child is not killed when this task is dropped.
    if (job == "brisko-refresh") command->kill_on_drop = false;

    std::optional<SilenceReceiver> no_silence;
    auto result = co_await run_child(*command, runner->limits_.job, std::move(no_silence));
    bool ok = result.text ? result.ok : false;
    std::string text = result.text.value_or("cancelled");

    if (run_id) {
        co_await runtime::blocking([&runner, &run_id, ok, &text] {
            try {
                runner->db_->job_end(*run_id, ok, text);
            } catch (const std::exception&) {
                // Dropped: the run stays "running" in the store.
            }
        });
    }

    if (ok) {
        log::info(module, "job done", {{"job", job}});
    } else {
        log::warn(module, fmt::format("job failed: {}", text), {{"job", job}});
    }

    events::JobFinished finished{job, ok, std::nullopt};
    if (job == "session-summary" && !request.args.empty()) finished.session = request.args[0];
    runner->events_.send(std::move(finished));

    // The slot first, then the claim.
    slot.release();
    co_return ok;
}

asio::awaitable<void> JobRunner::speak(std::shared_ptr<JobRunner> runner, std::string text) {
    SpeechControl& control = *runner->speech_;

    // The silence counter as it is now; a change from here on drops or cuts this speech.
    auto [snapshot, version] = control.silence.snapshot();
    SilenceReceiver receiver{control.silence, version};

    auto slot = co_await runner->voice_slot_.acquire();

    // Silenced while waiting for the slot: dropped.
    auto [value, seen] = control.silence.snapshot();
    receiver.seen = seen;
    if (value != snapshot) co_return;

    // "voice" is read when the speech gets its turn; the admin folder too.
    auto command = co_await runtime::blocking([&runner, &text] {
        const config::Paths& paths = runner->paths_;
        std::optional<platform::ChildCommand> command;
        if (config::Settings::load(paths).voice) {
            command = python_command(paths, {"jobs.py", "speak", text});
        }
        return command;
    });
    if (!command) co_return;

    std::optional<SilenceReceiver> cut_by(std::move(receiver));
    auto result = co_await run_child(*command, runner->limits_.speech, std::move(cut_by));
    if (!result.text) {
        log::info(module, "voice cut off (silence)");
        co_return;
    }
    // One warning per run of failures; the first success sets the flag back silently.
    if (!result.ok && control.voice_ok.load()) {
        log::warn(module, fmt::format("voice failed: {}", *result.text));
    }
    control.voice_ok.store(result.ok);
}

asio::awaitable<void> JobRunner::summarize(std::shared_ptr<JobRunner> runner,
                                           std::string session_id, bool voice) {
    // The id names a file: only letters, digits and "-" may pass.
    if (!valid_session_id(session_id)) {
        log::warn(module, fmt::format("conversation id refused: {}", session_id));
        co_return;
    }

    JobRequest request{std::string("session-summary"), {session_id}};
    bool ok = co_await run(runner, std::move(request));
    if (!ok || !voice) co_return;

    auto path = runner->paths_.app_dir / "summaries" / (session_id + ".txt");
    auto summary = co_await runtime::blocking([&path] { return read_summary(path); });
    if (!summary) co_return;
    std::string said(text::trim(*summary));
    if (said.empty()) co_return;
    co_await speak(std::move(runner), std::move(said));
}

// --- Module functions ---

JobArgs job_args(const JobRequest& request) {
    JobArgs result;
    if (request.job != "session-summary" && request.job != "wa-summarize" &&
        request.job != "brisko-refresh") {
        result.error = fmt::format("unknown job: {}", request.job);
        return result;
    }
    if (request.job == "session-summary" && request.args.empty()) {
        result.error = "session-summary needs the conversation id";
        return result;
    }
    result.argv = {"jobs.py", request.job};
    result.argv.insert(result.argv.end(), request.args.begin(), request.args.end());
    return result;
}

std::optional<platform::ChildCommand> python_command(const config::Paths& paths,
                                                     const std::vector<std::string>& argv) {
    auto admin_dir = sources::claude::ClaudeSource::default_admin_dir(paths);
    if (!admin_dir) return std::nullopt;
    auto local = config::Local::load(paths);

    platform::ChildCommand command;
    command.program = config::pick(config::strict_env("TOLVANE_PYTHON"), local.python,
                                   [] { return std::string("python3"); });
    command.args = argv;
    command.cwd = *admin_dir;
    command.env = {{"TOLVANE_INTERNAL", "1"}, {"PYTHONIOENCODING", "utf-8"}};
    if (local.path) command.env["PATH"] = *local.path;
    // The child runs in the admin folder, where a relative home would name another folder than
    // the daemon's (whose "summaries" it writes for the daemon to read back): TOLVANE_HOME, and
    // HOME, which the daemon uses when TOLVANE_HOME is unset and for "~", are made absolute.
    // TOLVANE_HOME is read as the environment holds it, the empty value, which means the
    // working folder, included; an empty HOME is no home to the daemon, and is left as it is.
    auto make_absolute = [&command](const char* name, bool empty_counts) {
        const char* value = std::getenv(name);
        if (!value || (*value == '\0' && !empty_counts)) return;
        if (std::filesystem::path(value).is_absolute()) return;
        if (auto absolute = config::absolute_home(value); absolute.is_absolute())
            command.env[name] = absolute.string();
    };
    make_absolute("TOLVANE_HOME", true);
    make_absolute("HOME", false);
    command.new_process_group = true;
    command.kill_on_drop = true;
    command.out = platform::Stdio::pipe();
    command.err = platform::Stdio::pipe();
    return command;
}

asio::awaitable<ChildResult> run_child(const platform::ChildCommand& command,
                                       std::chrono::milliseconds limit,
                                       std::optional<SilenceReceiver> silence) {
    // Start the child.
    std::string error;
    auto child = platform::Child::spawn(command, error);
    if (!child) co_return ChildResult{fmt::format("could not start python: {}", error), false};
    pid_t pid = child->pid();

    // Race its end against the time limit and, for speech, the silence counter.
    enum class End { child, timer, silence } end;
    Waited waited;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    if (silence) {
        auto r = co_await (wait_child(*child, waited) || timer.async_wait(asio::use_awaitable) ||
                           silence->counter.changed(silence->seen));
        end = static_cast<End>(r.index());
    } else {
        auto r = co_await (wait_child(*child, waited) || timer.async_wait(asio::use_awaitable));
        end = static_cast<End>(r.index());
    }
    // The race may go to the timer or the silence although the child's exit had been seen, and
    // the child reaped, by then: its own end stands, and its pid (which names its group) may
    // already belong to another process, so nothing is signalled. A child not reaped here
    // still holds its pid, so its group can be killed safely.
    if (waited.output) end = End::child;

    switch (end) {
        case End::timer: {
            co_await runtime::blocking([pid] { kill_tree(pid); });
            auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
            co_return ChildResult{fmt::format("timed out ({} min)", minutes), false};
        }
        case End::silence:
            co_await runtime::blocking([pid] { kill_tree(pid); });
            co_return ChildResult{std::nullopt, false};
        case End::child:
            break;
    }
    if (!waited.output) {
        co_return ChildResult{fmt::format("could not start python: {}", waited.error), false};
    }
    co_return ChildResult{result_text(*waited.output), waited.output->exit.success()};
}

std::string tail(std::string_view text, std::size_t n) {
    return std::string(text::suffix(text::trim(text), n));
}

void kill_tree(std::optional<pid_t> pid) {
    if (!pid || *pid < 2) return;  // never the caller's own group nor every process
    platform::ChildCommand kill;
    kill.program = "kill";
    kill.args = {"-KILL", "--", fmt::format("-{}", *pid)};
    kill.out = platform::Stdio::null();
    kill.err = platform::Stdio::null();
    auto run = platform::run_sync(kill, std::chrono::seconds(10));
    // Without a usable `kill` command, the signal is sent directly.
    if (!run.output && !run.timed_out) platform::kill_group(*pid);
}

}  // namespace tolvane::jobs
