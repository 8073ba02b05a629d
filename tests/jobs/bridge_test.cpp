// The bridge watchdog's rules over a scripted bridge, the log rotation on real files, and the
// real supervisor against a fake "whatsapp-bridge" script.
#include "jobs/bridge.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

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
// readable does not read the new one through that descriptor.
TEST(RotateLog, KeepsTheLogAndItsCopyPrivate) {
    TempDir dir;
    const fs::path log = dir / "bridge.log";
    const fs::path copy = dir / "bridge.log.1";
    write_readable(log, std::string(101, 'b'));
    write_readable(copy, "older");
    const int opened_before = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened_before, 0);
    EXPECT_TRUE(jobs::rotate_log(log, 100));
    EXPECT_EQ(test::read_file(copy), std::string(101, 'b'));
    EXPECT_EQ(test::mode_of(log), "600");
    EXPECT_EQ(test::mode_of(copy), "600");
    EXPECT_EQ(read_all(opened_before), "older");
    ::close(opened_before);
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
        TempDir home;
        const auto paths = config::Paths::under(home.path());
        const fs::path bridge_dir = home / "bridge";
        test::write_file(bridge_dir / "store/whatsapp.db", "");
        test::write_file(bridge_dir / "whatsapp-bridge",
                         std::string("#!/bin/sh\n") + prompt + "exec sleep 30\n");
        ::chmod((bridge_dir / "whatsapp-bridge").c_str(), 0755);
        ::setenv("WHATSAPP_BRIDGE", bridge_dir.c_str(), 1);
        auto bridge = std::make_shared<jobs::SystemBridge>(paths);
        ::unsetenv("WHATSAPP_BRIDGE");
        FakeEffects effects;
        jobs::BridgeHealth health;
        const fs::path flag = jobs::SystemBridge::flag_file(paths);
        fs::create_directories(paths.app_dir);

        EXPECT_EQ(jobs::watchdog_tick(*bridge, flag, effects, health, 0), BridgeAction::Started);
        EXPECT_TRUE(bridge->own_alive());
        ASSERT_TRUE(test::eventually([&] {
            return test::read_file(paths.logs / "bridge.log").find("QR") != std::string::npos;
        }));
        EXPECT_EQ(jobs::watchdog_tick(*bridge, flag, effects, health, 120),
                  BridgeAction::StartedNeedsQr);
        EXPECT_EQ(test::read_file(flag), "qr");
        EXPECT_FALSE(bridge->own_alive());
        ASSERT_EQ(effects.notes.size(), 1u);
        EXPECT_EQ(effects.notes[0].first, "WhatsApp");
        EXPECT_EQ(jobs::watchdog_tick(*bridge, flag, effects, health, 240),
                  BridgeAction::NeedsHuman);
    }
}

}  // namespace
}  // namespace tolvane
