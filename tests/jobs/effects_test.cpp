// Speech (voice slot, silence, voice switch, voice_ok), session summaries, the effects object
// and the platform notifier with a fake `notify-send`.
#include "jobs/effects.hpp"
#include "jobs_fixture.hpp"
#include "platform/notifier.hpp"

#include <condition_variable>
#include <thread>

namespace tolvane::jobs::testing {
namespace {

// Every speech test starts with voice switched on in config.json.
class Speech : public JobsFixture {
  protected:
    void SetUp() override {
        JobsFixture::SetUp();
        write_config("{\"voice\": true}");
    }
    void speak(const std::string& text) {
        // Returns only once the speech has ended, so its effects can be checked right after.
        rt.block_on([&]() -> runtime::awaitable<void> { co_await JobRunner::speak(runner, text); });
    }
    // Returns once every task posted before it on the (single) I/O thread has taken its first
    // step, e.g. a speech its snapshot of the silence counter.
    void settle() {
        rt.block_on([]() -> runtime::awaitable<void> { co_return; });
    }
};

TEST_F(Speech, SaysTheTextThroughTheSpeakJob) {
    speak("hello there");
    EXPECT_EQ(calls(), std::vector<std::string>{"call [speak] [hello there]"});
    EXPECT_TRUE(runner->speech()->voice_ok.load());
    EXPECT_TRUE(job_rows().empty());  // no job run, no claim, no event
    EXPECT_TRUE(finished_events().empty());
}

TEST_F(Speech, IsDroppedWhenVoiceIsOffOrNoAdminFolder) {
    write_config("{\"voice\": false}");
    speak("one");
    write_config("{\"voice\": \"yes\"}");  // not a boolean: off
    speak("two");
    write_config("{\"voice\": true}");
    // A core.json without "admin_dir" leaves no admin folder, so the third speech is dropped too.
    test::write_file(paths.app_dir / "core.json", "{}");
    speak("three");
    EXPECT_TRUE(calls().empty());
    // Dropped speeches don't count as failures.
    EXPECT_TRUE(runner->speech()->voice_ok.load());
}

TEST_F(Speech, WarnsOncePerRunOfFailuresAndRecoversSilently) {
    // The fake speak job fails, and its stderr text is expected to appear in the log line.
    behave("echo 'no voice engine' >&2; exit 1");
    speak("a");
    speak("b");
    EXPECT_FALSE(runner->speech()->voice_ok.load());
    // Two failures in a row give a single warning.
    EXPECT_EQ(log_count("voice failed: no voice engine"), 1u);
    behave("echo spoken");
    speak("c");
    EXPECT_TRUE(runner->speech()->voice_ok.load());
    // A success sets voice_ok again without logging anything, and the count stays at one.
    EXPECT_EQ(log_count("voice failed"), 1u);

    // A missing interpreter starts a new run of failures, so it gets its own warning, carrying the
    // system error text.
    write_core_json(admin.string(), "/nonexistent/python", "/usr/bin:/bin");
    speak("d");
    EXPECT_FALSE(runner->speech()->voice_ok.load());
    EXPECT_EQ(log_count("voice failed: could not start python: No such file or directory"), 1u);
}

TEST_F(Speech, SpeechesTakeTurns) {
    // $1 is the job name "speak" and $2 the text. The sleep gives overlapping speeches time to
    // interleave their lines.
    behave("echo \"start $2\" >> order.log; sleep 0.1; echo \"end $2\" >> order.log");
    for (const char* t : {"1", "2", "3"})
        start_speech(t);
    ASSERT_TRUE(test::eventually([&] { return calls().size() == 3; }, 20s));
    ASSERT_TRUE(
        test::eventually([&] { return test::read_file(admin / "order.log").size() == 42; }, 20s));
    EXPECT_EQ(test::read_file(admin / "order.log"),
              "start 1\nend 1\nstart 2\nend 2\nstart 3\nend 3\n");
}

TEST_F(Speech, SilenceCutsTheRunningSpeechAndDropsTheWaitingOnes) {
    // The long speech starts a background grandchild, records both pids and waits. The pid files
    // let the test see whether the kill reaches past the direct child.
    behave(R"sh(if [ "$2" = long ]; then
  sleep 30 & echo $! > grandchild.pid; echo $$ > speech.pid; wait
else
  echo said
fi)sh");
    start_speech("long");
    // The long speech must already be running before the others queue behind it.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(admin / "speech.pid"); }, 20s));
    start_speech("waiting 1");
    start_speech("waiting 2");
    // The waiting speeches have to take their snapshot of the silence counter before the silence
    // is added, or they would count as asked for after it.
    settle();
    runner->speech()->add_silence();

    pid_t child = std::stoi(test::read_file(admin / "speech.pid"));
    pid_t grandchild = std::stoi(test::read_file(admin / "grandchild.pid"));
    // The grandchild must die as well, so the cut reaches the whole process group and not only the
    // shell.
    EXPECT_TRUE(test::eventually([&] { return !alive(child) && !alive(grandchild); }));
    EXPECT_TRUE(test::eventually([&] { return log_count("voice cut off (silence)") == 1; }));
    EXPECT_TRUE(runner->speech()->voice_ok.load());  // unchanged by a cut

    // A speech asked for after the silence is spoken; the two that waited never were.
    speak("after");
    // Only "long" and "after" ever reach the script.
    EXPECT_EQ(calls(), (std::vector<std::string>{"call [speak] [long]", "call [speak] [after]"}));
    EXPECT_EQ(log_count("voice cut off (silence)"), 1u);
}

TEST_F(Speech, SilenceWithoutSpeechChangesNothingLater) {
    runner->speech()->add_silence();
    runner->speech()->add_silence();
    // Silence still counts up with nothing to cut.
    EXPECT_EQ(runner->speech()->silence.get(), 2u);
    // Taken after both silences, this speech's snapshot already includes them, so it is spoken.
    speak("later");
    EXPECT_EQ(calls(), std::vector<std::string>{"call [speak] [later]"});
}

class ShortSpeech : public Speech {
  protected:
    // The second limit (3 s) is the one a speech runs into here.
    Limits limits() override { return Limits{std::chrono::minutes(20), 3s}; }
};

// A speech still running at its time limit is killed with its whole process group, and counts as
// a failed one.
TEST_F(ShortSpeech, IsKilledWithItsGroupAtTheLimit) {
    behave("sleep 30 & echo $! > grandchild.pid; echo $$ > speech.pid; wait");
    // This blocks until the limit kills the speech, so both pid files exist by then.
    speak("too long");
    pid_t child = std::stoi(test::read_file(admin / "speech.pid"));
    pid_t grandchild = std::stoi(test::read_file(admin / "grandchild.pid"));
    EXPECT_TRUE(test::eventually([&] { return !alive(child) && !alive(grandchild); }));
    // The message gives the limit in whole minutes, so 3 s shows as "0 min".
    EXPECT_EQ(log_count("voice failed: timed out (0 min)"), 1u);
    EXPECT_FALSE(runner->speech()->voice_ok.load());
}

class Summary : public Speech {
  protected:
    void SetUp() override {
        Speech::SetUp();
        // The summary job writes the file the daemon reads; speech just echoes.
        behave("if [ \"$1\" = session-summary ]; then mkdir -p '" +
               (paths.app_dir / "summaries").string() + "'; printf \"$SUMMARY\" > '" +
               (paths.app_dir / "summaries").string() + "/'\"$2\".txt; fi; echo ok");
    }
    void summarize(const std::string& id, bool voice) {
        rt.block_on([&]() -> runtime::awaitable<void> {
            co_await JobRunner::summarize(runner, id, voice);
        });
    }
};

TEST_F(Summary, RunsTheJobThenSpeaksTheSummaryFile) {
    ::setenv("SUMMARY", "  The summary.\\n", 1);
    summarize("abc-DEF-123", true);
    EXPECT_EQ(calls(), (std::vector<std::string>{"call [session-summary] [abc-DEF-123]",
                                                 "call [speak] [The summary.]"}));
    // The finished event carries the job name, success and the conversation id.
    EXPECT_EQ(finished_events(),
              (std::vector<events::JobFinished>{{"session-summary", true, "abc-DEF-123"}}));
    ::unsetenv("SUMMARY");
}

TEST_F(Summary, SpeaksNothingWithoutVoiceABlankFileOrAFailedJob) {
    ::setenv("SUMMARY", "Said?", 1);
    summarize("s1", false);  // job and event, no reading
    ::setenv("SUMMARY", " \\n\\t", 1);
    summarize("s2", true);
    ::setenv("SUMMARY", "\\377invalid", 1);
    summarize("s3", true);
    ::unsetenv("SUMMARY");
    // With the job failing (exit 3), nothing is spoken, but the run still ends with a finished
    // event.
    behave("exit 3");
    summarize("s4", true);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "call [session-summary] [s1]", "call [session-summary] [s2]",
                           "call [session-summary] [s3]", "call [session-summary] [s4]"}));
    EXPECT_EQ(finished_events().size(), 4u);
}

TEST_F(Summary, RefusesIdsThatCouldNameAnotherFile) {
    // The refused ids are empty, contain a path separator or a dot, or use characters outside
    // ASCII letters, digits and hyphens. None reaches the script or the store.
    for (const char* id : {"", "../x", "a/b", "a.b", "caf\xc3\xa9", "a b", "x+y"}) {
        summarize(id, true);
        EXPECT_EQ(log_count(std::string("conversation id refused: ") + id), 1u) << id;
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(job_rows().empty());
}

// A notifier that records what it was asked to show and on which thread.
class FakeNotifier : public platform::Notifier {
  public:
    // The first notification blocks until the second one is being shown: only threads of
    // their own let both be shown at once.
    std::optional<std::string> show(const std::string& title, const std::string& body) override {
        std::unique_lock lock(mu);
        shown.push_back(title + "|" + body);
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
        // Only the first call waits, for up to 10 s. `overlapped` is true only if the second call
        // arrived while the first was still inside `show`, which can't happen if both run on one
        // thread.
        if (shown.size() == 1)
            overlapped = cv.wait_for(lock, 10s, [&] { return shown.size() > 1; });
        // The body "fail" returns an error, so the test can check how a failed notification is
        // logged.
        if (body == "fail") return std::string("boom");
        return std::nullopt;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> shown;
    std::vector<std::thread::id> threads;
    bool overlapped = false;
};

TEST_F(Speech, EffectsRunAwayFromTheCaller) {
    auto notifier = std::make_shared<FakeNotifier>();
    // The effects are used through the announce::Effects interface, the way their callers see
    // them.
    auto effects = std::make_shared<SystemEffects>(runner, rt.executor(), notifier);
    std::shared_ptr<announce::Effects> as_effects = effects;

    // Neither notify call may block the caller: the first `show` waits for the second, so running
    // them on the caller's thread would stall here.
    as_effects->notify("Project", "is done.");
    as_effects->notify("Project", "fail");
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(notifier->mu);
        return notifier->shown.size() == 2 && notifier->overlapped;
    }));
    {
        std::lock_guard lock(notifier->mu);
        EXPECT_NE(notifier->threads[0], std::this_thread::get_id());
        EXPECT_NE(notifier->threads[1], std::this_thread::get_id());
        EXPECT_TRUE(notifier->overlapped);
    }
    EXPECT_TRUE(test::eventually([&] { return log_count("notification failed: boom") == 1; }));

    as_effects->speak("from effects");
    EXPECT_TRUE(test::eventually([&] { return calls().size() == 1; }, 20s));
    // With voice off, the summary leads to one script call and no speech.
    as_effects->session_summary("zz-9", false);
    EXPECT_TRUE(test::eventually([&] { return calls().size() == 2; }, 20s));
    EXPECT_EQ(calls()[0], "call [speak] [from effects]");
    EXPECT_EQ(calls()[1], "call [session-summary] [zz-9]");

    // With TOLVANE_LANG unset, the language is "en". "FR-ca" gives "fr", so the region is dropped
    // and the case lowered.
    EXPECT_EQ(as_effects->lang(), "en");
    ::setenv("TOLVANE_LANG", "FR-ca", 1);
    EXPECT_EQ(as_effects->lang(), "fr");
    ::unsetenv("TOLVANE_LANG");
}

// The platform notifier against a fake `notify-send` on the PATH.
class SystemNotifier : public ::testing::Test {
  protected:
    void SetUp() override {
        // PATH is saved so TearDown can restore it after the tests replace it.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "empty");
        log::set_capture([this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        });
    }
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        log::set_capture({});
    }
    void fake_notify_send(const std::string& body) {
        // The script is made executable and its folder put first on PATH, so the notifier finds it
        // before any real notify-send.
        test::write_file(dir / "bin" / "notify-send", "#!/bin/sh\n" + body);
        fs::permissions(dir / "bin" / "notify-send", fs::perms::owner_all);
        ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    }
    test::TempDir dir;
    std::string old_path;
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST_F(SystemNotifier, RunsNotifySendWithTitleAndBodyAsArguments) {
    // The script writes each argument in brackets, so the test can see exactly how the arguments
    // were split.
    fake_notify_send("for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                     (dir / "args").string() + "'\n");
    auto notifier = platform::system_notifier();
    // A title that looks like an option and a body full of shell syntax must arrive as literal
    // arguments: "--" stops option parsing, and no shell reads the body.
    EXPECT_EQ(notifier->show("-u critical", "it's \"done\"; $(rm -rf /)"), std::nullopt);
    EXPECT_EQ(test::read_file(dir / "args"), "[--][-u critical][it's \"done\"; $(rm -rf /)]");
}

TEST_F(SystemNotifier, ReportsAFailingNotifySend) {
    fake_notify_send("echo ' no session bus ' >&2; exit 1\n");
    // The stderr text, with its surrounding spaces trimmed, becomes the error.
    EXPECT_EQ(platform::system_notifier()->show("t", "b"), "no session bus");
    fake_notify_send("exit 2\n");
    // With nothing on stderr, the error names the exit status.
    EXPECT_EQ(platform::system_notifier()->show("t", "b"), "notify-send exited with status 2");
}

TEST_F(SystemNotifier, WithoutNotifySendWritesTheLog) {
    ::setenv("PATH", (dir / "empty").c_str(), 1);
    EXPECT_EQ(platform::system_notifier()->show("WhatsApp", "needs you"), std::nullopt);
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("notification"), std::string::npos);
    EXPECT_NE(lines[0].find("WhatsApp"), std::string::npos);
    EXPECT_NE(lines[0].find("needs you"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::jobs::testing
