// The bridge watchdog's rules over a scripted bridge, the log rotation on real files, and the
// real supervisor against a fake "whatsapp-bridge" script.
#include "jobs/bridge.hpp"
#include "support/chmod_failure.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

using jobs::BridgeAction;
using test::TempDir;

struct FakeEffects : announce::Effects {
    std::vector<std::pair<std::string, std::string>> notes;
    void notify(const std::string& title, const std::string& body) override {
        notes.emplace_back(title, body);
    }
    void speak(const std::string&) override {}
    void session_summary(const std::string&, bool) override {}
    std::string lang() override { return "en"; }
};

// A bridge whose answers the test sets; `start` makes it run when `start_ok`, and a started
// bridge stays up only when `stays_up`.
struct FakeBridge : jobs::BridgeOps {
    bool is_running = false, is_linked = true, has_binary = true, start_ok = true, stays_up = true;
    bool qr = false;
    int starts = 0, stops = 0, rotations = 0;
    bool running() override { return is_running; }
    bool linked() override { return is_linked; }
    bool can_start() override { return has_binary; }
    std::optional<std::string> start() override {
        ++starts;
        if (!start_ok) return "Permission denied";
        is_running = stays_up;
        return std::nullopt;
    }
    bool poll_qr() override { return std::exchange(qr, false); }
    void stop_started() override {
        ++stops;
        is_running = false;
    }
    void rotate_log() override { ++rotations; }
};

// What a descriptor reads from its file's start.
std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

// Writes `text` to `path` readable by everyone, as an earlier version left its logs.
void write_readable(const fs::path& path, const std::string& text) {
    test::write_file(path, text);
    ::chmod(path.c_str(), 0644);
}

// Makes `path` an executable shell script.
void write_script(const fs::path& path, const std::string& body) {
    test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

struct Watch {
    TempDir dir;
    FakeBridge bridge;
    FakeEffects effects;
    jobs::BridgeHealth health;
    fs::path flag = dir / "bridge-needs-qr";
    BridgeAction step(double now) {
        return jobs::watchdog_tick(bridge, flag, effects, health, now);
    }
};

TEST(Watchdog, BridgeThatDiesAfterEachStartIsGivenUpOn) {
    Watch w;
    w.bridge.stays_up = false;
    EXPECT_EQ(w.step(0), BridgeAction::Started);
    EXPECT_EQ(w.step(120), BridgeAction::Started);  // first failure counted
    EXPECT_EQ(w.step(240), BridgeAction::Started);  // second
    EXPECT_EQ(w.step(360), BridgeAction::GaveUp);   // third: no start at this step
    EXPECT_EQ(w.bridge.starts, 3);
    ASSERT_EQ(w.effects.notes.size(), 1u);
    EXPECT_EQ(w.effects.notes[0],
              std::make_pair(std::string("WhatsApp"),
                             std::string("WhatsApp bridge: restarts keep failing")));
    EXPECT_EQ(w.step(480), BridgeAction::BackingOff);
    EXPECT_EQ(w.bridge.starts, 3);
    // A bridge found running ends the backing off and clears the failures.
    w.bridge.is_running = true;
    EXPECT_EQ(w.step(600), BridgeAction::Running);
    EXPECT_TRUE(w.health.failures.empty());
    EXPECT_FALSE(w.health.gave_up);
    EXPECT_EQ(w.bridge.rotations, 6);  // every step rotates
}

TEST(Watchdog, FailedStartsAndTheirHourWindow) {
    Watch w;
    w.bridge.start_ok = false;
    EXPECT_EQ(w.step(0), BridgeAction::StartFailed);
    EXPECT_EQ(w.step(1200), BridgeAction::StartFailed);
    // The failure at 0 is exactly an hour old at 3600 and dropped: two remain, so it tries again.
    EXPECT_EQ(w.step(3600), BridgeAction::StartFailed);
    EXPECT_EQ(w.step(3720), BridgeAction::StartFailed);  // 1200, 3600 and now 3720
    EXPECT_EQ(w.step(3840), BridgeAction::GaveUp);       // three within the hour: no start
    EXPECT_EQ(w.bridge.starts, 4);
}

TEST(Watchdog, DecisionTable) {
    struct Case {
        const char* name;
        bool running, linked, binary, flag;
        BridgeAction expected;
    } cases[] = {
        {"running removes the flag", true, true, true, true, BridgeAction::Running},
        {"flag waits for the user", false, true, true, true, BridgeAction::NeedsHuman},
        {"no account store", false, false, true, false, BridgeAction::NotLinked},
        {"no executable", false, true, false, false, BridgeAction::NoBinary},
        {"start", false, true, true, false, BridgeAction::Started},
    };
    for (const auto& c : cases) {
        Watch w;
        w.bridge.is_running = c.running;
        w.bridge.is_linked = c.linked;
        w.bridge.has_binary = c.binary;
        if (c.flag) test::write_file(w.flag, "qr");
        EXPECT_EQ(w.step(0), c.expected) << c.name;
        if (c.running) {
            EXPECT_FALSE(fs::exists(w.flag)) << c.name;
        }
    }
}

TEST(Watchdog, QrPromptRaisesTheFlagStopsTheBridgeAndTellsTheUser) {
    Watch w;
    w.bridge.is_running = true;
    w.bridge.qr = true;
    EXPECT_EQ(w.step(0), BridgeAction::StartedNeedsQr);
    EXPECT_EQ(test::read_file(w.flag), "qr");
    EXPECT_EQ(w.bridge.stops, 1);
    ASSERT_EQ(w.effects.notes.size(), 1u);
    EXPECT_EQ(w.effects.notes[0].second,
              "WhatsApp bridge: reconnection needed, open TOLVANE › WhatsApp › Start the bridge");
    EXPECT_EQ(w.step(120), BridgeAction::NeedsHuman);
    w.bridge.is_running = true;
    EXPECT_EQ(w.step(240), BridgeAction::Running);
    EXPECT_FALSE(fs::exists(w.flag));
}

// Something else than a file of our own at the flag file's name: a symbolic link (also one
// that leads nowhere) is never written through, and a FIFO without a reader does not hold the
// step (nor the watchdog's lock). Either gives way to a flag file of our own; a folder that
// holds something is left as it is, and stands as the flag. Whichever it was, the flag stands:
// the steps after the prompt wait for the user and never start the bridge again.
TEST(Watchdog, TheFlagIsWrittenOnlyToAFileOfItsOwn) {
    struct Case {
        const char* what;
        bool replaced;  // a flag file of our own takes its place
    } cases[] = {
        {"link", true},
        {"dangling link", true},
        {"fifo", true},
        {"folder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Watch w;
        const fs::path outside = w.dir / "outside";
        test::write_file(outside, "not a flag");
        const std::string_view what = c.what;
        if (what == "link")
            fs::create_symlink(outside, w.flag);
        else if (what == "dangling link")
            fs::create_symlink(w.dir / "nowhere", w.flag);
        else if (what == "fifo")
            ASSERT_EQ(::mkfifo(w.flag.c_str(), 0600), 0);
        else
            test::write_file(w.flag / "kept", "the user's");
        w.bridge.is_running = true;
        w.bridge.qr = true;
        BridgeAction action{};
        EXPECT_TRUE(test::ends_at_once(w.flag, [&] { action = w.step(0); }));
        EXPECT_EQ(action, BridgeAction::StartedNeedsQr);
        EXPECT_EQ(w.effects.notes.size(), 1u);
        EXPECT_EQ(test::read_file(outside), "not a flag");
        EXPECT_FALSE(fs::exists(w.dir / "nowhere"));
        if (c.replaced) {
            // Only a regular file is read: reading a FIFO left there would wait for good.
            const bool regular = fs::is_regular_file(fs::symlink_status(w.flag));
            EXPECT_TRUE(regular);
            if (regular) {
                EXPECT_EQ(test::read_file(w.flag), "qr");
            }
        } else {
            EXPECT_EQ(test::read_file(w.flag / "kept"), "the user's");
        }
        EXPECT_EQ(w.step(120), BridgeAction::NeedsHuman);
        EXPECT_EQ(w.step(240), BridgeAction::NeedsHuman);
        EXPECT_EQ(w.bridge.starts, 0);
        EXPECT_EQ(w.effects.notes.size(), 1u);
    }
}

TEST(RotateLog, OnlyAboveTheLimit) {
    TempDir dir;
    const fs::path log = dir / "bridge.log";
    test::write_file(log, std::string(100, 'a'));
    EXPECT_FALSE(jobs::rotate_log(log, 100));
    EXPECT_FALSE(jobs::rotate_log(dir / "missing.log", 0));
    test::write_file(log, std::string(101, 'b'));
    EXPECT_TRUE(jobs::rotate_log(log, 100));
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(test::read_file(dir / "bridge.log.1"), std::string(101, 'b'));
}

// Rotation under the usual umask, over a log and an old copy that an earlier version left
// readable: both end private to their owner, and whoever opened the old copy while it was
// readable does not read the new one through that descriptor. On a file system that refuses
// changes of mode the rotation goes on all the same: the copy is private from its creation,
// and the log, which cannot be made so, keeps its mode with a warning. On one that says the
// changes are done and shows every file readable by all, both are named in a warning.
TEST(RotateLog, KeepsTheLogAndItsCopyPrivate) {
    using test::Chmod;
    struct Case {
        const char* name;
        Chmod chmod;
        const char* log_mode;
        std::size_t warnings;  // the log's first, then the copy's
    } cases[] = {
        {"modes change", Chmod::works, "600", 0},
        {"modes refused", Chmod::refused, "644", 1},
        {"modes said changed, shown readable", Chmod::ignored, "644", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Umask usual(022);
        TempDir dir;
        const fs::path log = dir / "bridge.log";
        const fs::path copy = dir / "bridge.log.1";
        write_readable(log, std::string(101, 'b'));
        write_readable(copy, "older");
        const int opened_before = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(opened_before, 0);
        test::LogCapture captured;
        {
            test::ChmodAs how(c.chmod);
            EXPECT_TRUE(jobs::rotate_log(log, 100));
        }
        EXPECT_EQ(test::read_file(copy), std::string(101, 'b'));
        EXPECT_EQ(fs::file_size(log), 0u);
        EXPECT_EQ(test::mode_of(log), c.log_mode);
        EXPECT_EQ(test::mode_of(copy), "600");
        EXPECT_EQ(read_all(opened_before), "older");
        ::close(opened_before);
        const auto warnings = captured.warnings();
        ASSERT_EQ(warnings.size(), c.warnings);
        if (c.warnings > 0) {
            EXPECT_NE(warnings[0].find(log.string() + " private"), std::string::npos)
                << warnings[0];
        }
        if (c.warnings > 1) {
            EXPECT_NE(warnings[1].find(copy.string() + " private"), std::string::npos)
                << warnings[1];
        }
    }
}

// Symbolic links at the log's names, to files outside the logs folder: neither the supervisor
// nor a rotation empties their targets or changes their mode; a link at the copy's name is
// replaced by the copy.
TEST(RotateLog, NeverWritesThroughALink) {
    struct Case {
        const char* name;
        bool log_link, copy_link;
        bool rotated;
    } cases[] = {
        {"links at both names", true, true, false},
        {"a link at the log's name", true, false, false},
        {"a link at the copy's name", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const auto paths = config::Paths::under(home.path());
        const fs::path log = paths.logs / "bridge.log";
        const fs::path copy = paths.logs / "bridge.log.1";
        const std::string big(101, 'b');
        const fs::path log_target = home / "outside/log";
        const fs::path copy_target = home / "outside/copy";
        write_readable(log_target, big);
        write_readable(copy_target, "older");
        fs::create_directories(paths.logs);
        if (c.log_link)
            fs::create_symlink(log_target, log);
        else
            write_readable(log, big);
        if (c.copy_link)
            fs::create_symlink(copy_target, copy);
        else
            write_readable(copy, "older");

        jobs::SystemBridge bridge(paths);  // makes logs an earlier version left readable private
        EXPECT_EQ(jobs::rotate_log(log, 100), c.rotated);

        EXPECT_EQ(test::read_file(log_target), big);
        EXPECT_EQ(test::mode_of(log_target), "644");
        EXPECT_EQ(test::read_file(copy_target), "older");
        EXPECT_EQ(test::mode_of(copy_target), "644");
        if (c.rotated) {
            EXPECT_FALSE(fs::is_symlink(copy));
            EXPECT_EQ(test::read_file(copy), big);
            EXPECT_EQ(test::mode_of(copy), "600");
            EXPECT_EQ(fs::file_size(log), 0u);
        }
    }
}

// The daemon's own supervisor starts the bridge under the usual umask, over a log that an
// earlier version left readable: the bridge writes to a new log private to its owner, which a
// descriptor opened on the old one while it was readable does not see.
TEST(SystemBridge, TheDaemonStartsTheBridgeWithAPrivateLog) {
    test::Umask usual(022);
    TempDir home;
    const auto paths = config::Paths::under(home.path());
    test::write_file(home / "bridge/store/whatsapp.db", "");
    // Soon no longer named "whatsapp-bridge", so that it cannot count as running for another
    // test's supervisor.
    write_script(home / "bridge/whatsapp-bridge", "echo bridge up\nexec sleep 1\n");
    const fs::path log = paths.logs / "bridge.log";
    write_readable(log, "Scan the QR code\n");
    const int opened_before = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened_before, 0);

    test::Child daemon({test::core_binary.string(), "run"},
                       test::daemon_env(home, test::free_port()));
    ASSERT_TRUE(test::eventually([&] { return test::read_file(log) == "bridge up\n"; },
                                 std::chrono::seconds(30)))
        << test::read_file(log) << daemon.err();
    EXPECT_EQ(test::mode_of(log), "600");
    EXPECT_EQ(read_all(opened_before), "Scan the QR code\n");
    ::close(opened_before);
}

// A daemon that starts no bridge (one already runs, or no account is linked yet) still makes
// the logs an earlier version left readable, and their folder, private to their owner.
TEST(SystemBridge, OldLogsArePrivateWhenTheDaemonStartsNoBridge) {
    test::Umask usual(022);
    TempDir home;
    const auto paths = config::Paths::under(home.path());
    const fs::path log = paths.logs / "bridge.log";
    const fs::path copy = paths.logs / "bridge.log.1";
    write_readable(log, "Scan the QR code\n");
    write_readable(copy, "Scan the QR code\n");
    ::chmod(paths.logs.c_str(), 0755);

    const auto port = test::free_port();
    test::Child daemon({test::core_binary.string(), "run"}, test::daemon_env(home, port));
    ASSERT_TRUE(test::answers_health(port)) << daemon.err();
    EXPECT_TRUE(test::eventually([&] {
        return test::mode_of(log) == "600" && test::mode_of(copy) == "600" &&
               test::mode_of(paths.logs) == "700";
    })) << test::mode_of(log)
        << " " << test::mode_of(copy) << " " << test::mode_of(paths.logs);
    EXPECT_EQ(test::read_file(log), "Scan the QR code\n");  // kept, only its mode changes
}

// The process table decides whether a bridge runs when the daemon's own child does not: only a
// process of the daemon's own user whose name, lower-cased, begins with "whatsapp-bridge". The
// bridge of another account on the same machine is not ours: it neither stands for ours nor
// takes down the flag that waits for this user to link the account again.
TEST(SystemBridge, OnlyABridgeOfTheDaemonsOwnUserCountsAsRunning) {
    const unsigned own = ::getuid(), other = ::getuid() + 1;
    struct Case {
        const char* name;
        std::vector<platform::ProcessEntry> table;
        bool running;
    } cases[] = {
        {"another user's bridge only", {{4242, other, "whatsapp-bridge"}}, false},
        {"our own bridge",
         {{4242, other, "whatsapp-bridge"}, {4243, own, "whatsapp-bridge"}},
         true},
        {"our own, named otherwise in case and length", {{4243, own, "WhatsApp-Bridge-v2"}}, true},
        {"our own process of another name", {{4243, own, "bridge-whatsapp"}}, false},
        {"no process at all", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const auto paths = config::Paths::under(home.path());
        jobs::SystemBridge bridge(paths, [&] { return c.table; });
        EXPECT_EQ(bridge.running(), c.running);
        // The flag raised by this user's QR prompt stays until this user's bridge runs.
        const fs::path flag = jobs::SystemBridge::flag_file(paths);
        test::write_file(flag, "qr");
        FakeEffects effects;
        EXPECT_EQ(jobs::bridge_tick(bridge, flag, effects),
                  c.running ? BridgeAction::Running : BridgeAction::NeedsHuman);
        EXPECT_EQ(fs::exists(flag), !c.running);
    }
}

// A bridge folder given relative to the daemon's working folder: the bridge starts there.
TEST(SystemBridge, ARelativeBridgeFolderStartsTheBridge) {
    TempDir home;
    const auto paths = config::Paths::under(home.path());
    test::write_file(home / "relbridge/store/whatsapp.db", "");
    write_script(home / "relbridge/whatsapp-bridge", "echo bridge up\nexec sleep 1\n");
    auto env = test::daemon_env(home, test::free_port());
    env["WHATSAPP_BRIDGE"] = "relbridge";

    // The daemon runs in `home`.
    test::Child daemon({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" run", "sh", home.path().string(),
                        test::core_binary.string()},
                       env);
    const fs::path log = paths.logs / "bridge.log";
    EXPECT_TRUE(test::eventually([&] { return test::read_file(log) == "bridge up\n"; },
                                 std::chrono::seconds(30)))
        << test::read_file(log) << daemon.err();
}

// The daemon's own supervisor over a home whose linked bridge runs the shell script `body`.
struct OwnBridge {
    TempDir home;
    const config::Paths paths = config::Paths::under(home.path());
    const fs::path log = paths.logs / "bridge.log";
    const fs::path flag = jobs::SystemBridge::flag_file(paths);
    FakeEffects effects;
    jobs::BridgeHealth health;
    std::unique_ptr<jobs::SystemBridge> bridge;

    explicit OwnBridge(const std::string& body) {
        const fs::path dir = config::whatsapp_bridge(paths);
        test::write_file(dir / "store/whatsapp.db", "");
        write_script(dir / "whatsapp-bridge", body);
        fs::create_directories(paths.app_dir);
        bridge = std::make_unique<jobs::SystemBridge>(paths);
    }
    BridgeAction step(double now) {
        return jobs::watchdog_tick(*bridge, flag, effects, health, now);
    }
    // The step at `now` finds the QR prompt: flag raised, bridge stopped, the user told once.
    void expect_qr_prompt_seen_at(double now) {
        EXPECT_EQ(step(now), BridgeAction::StartedNeedsQr);
        EXPECT_EQ(test::read_file(flag), "qr");
        EXPECT_FALSE(bridge->own_alive());
        ASSERT_EQ(effects.notes.size(), 1u);
        EXPECT_EQ(effects.notes[0].first, "WhatsApp");
        EXPECT_EQ(step(now + 120), BridgeAction::NeedsHuman);
    }
};

// The real supervisor with a fake bridge that asks for a QR scan and then waits: a plain
// prompt, and one whose "QR" spans two reads of the log after a long stretch of output.
TEST(SystemBridge, SeesTheQrPromptOfItsOwnChild) {
    const std::pair<const char*, const char*> prompts[] = {
        {"plain", "echo starting\necho 'Scan the QR code'\n"},
        {"after 64 KiB, across two reads",
         "head -c 65535 /dev/zero | tr '\\0' x\nprintf 'QR\\n'\n"},
    };
    for (const auto& [name, prompt] : prompts) {
        SCOPED_TRACE(name);
        OwnBridge own(std::string(prompt) + "exec sleep 30\n");
        EXPECT_EQ(own.step(0), BridgeAction::Started);
        EXPECT_TRUE(own.bridge->own_alive());
        ASSERT_TRUE(test::eventually(
            [&] { return test::read_file(own.log).find("QR") != std::string::npos; }));
        own.expect_qr_prompt_seen_at(120);
    }
}

// Something else than a regular file at the log's name while our own bridge runs: the poll
// reads it as no prompt, at once. A FIFO would hold the watchdog's lock for good, a link would
// have a file elsewhere taken for the bridge's output.
TEST(SystemBridge, ThePollReadsOnlyARegularFileAtTheLogsName) {
    for (const char* what : {"fifo", "link", "folder"}) {
        SCOPED_TRACE(what);
        OwnBridge own("exec sleep 30\n");
        EXPECT_EQ(own.step(0), BridgeAction::Started);
        const fs::path outside = own.home / "outside";
        test::write_file(outside, "Scan the QR code\n");
        fs::remove(own.log);
        if (std::string_view(what) == "fifo")
            ASSERT_EQ(::mkfifo(own.log.c_str(), 0600), 0);
        else if (std::string_view(what) == "link")
            fs::create_symlink(outside, own.log);
        else
            fs::create_directory(own.log);
        bool prompt = true;
        EXPECT_TRUE(test::ends_at_once(own.log, [&] { prompt = own.bridge->poll_qr(); }));
        EXPECT_FALSE(prompt);
        EXPECT_TRUE(own.bridge->own_alive());
        own.bridge->stop_started();
    }
}

// A prompt written just as the log grows past its limit is still seen at the step that moves
// the log to its copy.
TEST(SystemBridge, SeesAQrPromptInTheStepThatRotatesTheLog) {
    const std::string filler = std::to_string(jobs::bridge_log_limit + 1);
    const auto full = jobs::bridge_log_limit + 1 + std::string("Scan the QR code\n").size();
    // The script soon runs under another name, so that it cannot count as running for another
    // test's supervisor while it writes.
    OwnBridge own("exec /bin/sh -c \"head -c " + filler +
                  " /dev/zero | tr '\\0' x; echo Scan the QR code; exec sleep 30\"\n");
    EXPECT_EQ(own.step(0), BridgeAction::Started);
    ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        return fs::file_size(own.log, ec) == full;
    })) << fs::file_size(own.log);
    own.expect_qr_prompt_seen_at(120);
    EXPECT_EQ(fs::file_size(own.log.string() + ".1"), full);  // the step did rotate
}

// The logs folder is there but its mode cannot change (a volume without modes, an immutable
// flag), or the file system says the change is done and shows every file readable by all: the
// bridge starts all the same, with its fresh log, and each file that still shows bits for group
// or others is named in a warning: the folder, and on the second the new log too.
TEST(SystemBridge, StartsWhenTheLogFolderModeCannotChange) {
    using test::Chmod;
    for (const Chmod chmod : {Chmod::refused, Chmod::ignored}) {
        SCOPED_TRACE(testing::Message() << "chmod " << static_cast<int>(chmod));
        test::Umask usual(022);
        OwnBridge own("echo bridge up\nexec sleep 1\n");
        fs::create_directories(own.paths.logs);
        ::chmod(own.paths.logs.c_str(), 0755);
        test::LogCapture captured;
        {
            test::ChmodAs how(chmod);
            EXPECT_EQ(own.bridge->start(), std::nullopt);
        }
        EXPECT_TRUE(test::eventually([&] { return test::read_file(own.log) == "bridge up\n"; }));
        EXPECT_EQ(test::mode_of(own.log), "600");
        EXPECT_EQ(test::mode_of(own.paths.logs), "755");
        const auto warnings = captured.warnings();
        ASSERT_EQ(warnings.size(), chmod == Chmod::ignored ? 2u : 1u);
        EXPECT_NE(warnings[0].find(own.paths.logs.string() + " private"), std::string::npos)
            << warnings[0];
        if (warnings.size() > 1) {
            EXPECT_NE(warnings[1].find(own.log.string() + " private"), std::string::npos)
                << warnings[1];
        }
    }
}

}  // namespace
}  // namespace tolvane
