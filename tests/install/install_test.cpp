// The autostart: the property list, and `install`/`uninstall` run as the real binary against
// fake `launchctl` and `id` programs that record their arguments.
#include "install/install.hpp"
#include "support/chmod_failure.hpp"
#include "support/fake_server.hpp"
#include "support/held_store.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

TEST(Plist, EscapesPathsAndAddsPathOnlyWhenNotBlank) {
    // Only &, < and > are replaced; the double quote is left as is. An existing entity is escaped
    // again, so "&amp;" becomes "&amp;amp;".
    EXPECT_EQ(install::xml_escape("a&b<c>d\"&amp;"), "a&amp;b&lt;c&gt;d\"&amp;amp;");
    const std::string with =
        install::launchd_plist("/A&B/tolvane-core", "/l/launchd.log", "/usr/bin:/bin");
    // The whole expected list. The program path is escaped, "run" is its only argument, and
    // KeepAlive restarts it only after an unsuccessful exit. Both output streams share one log,
    // and PATH goes under EnvironmentVariables.
    EXPECT_EQ(with,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "    <key>Label</key>\n"
              "    <string>com.tolv.tolvane-core</string>\n"
              "    <key>ProgramArguments</key>\n"
              "    <array>\n"
              "        <string>/A&amp;B/tolvane-core</string>\n"
              "        <string>run</string>\n"
              "    </array>\n"
              "    <key>RunAtLoad</key>\n"
              "    <true/>\n"
              "    <key>KeepAlive</key>\n"
              "    <dict>\n"
              "        <key>SuccessfulExit</key>\n"
              "        <false/>\n"
              "    </dict>\n"
              "    <key>StandardOutPath</key>\n"
              "    <string>/l/launchd.log</string>\n"
              "    <key>StandardErrorPath</key>\n"
              "    <string>/l/launchd.log</string>\n"
              "    <key>EnvironmentVariables</key>\n"
              "    <dict>\n"
              "        <key>PATH</key>\n"
              "        <string>/usr/bin:/bin</string>\n"
              "    </dict>\n"
              "</dict>\n"
              "</plist>\n");
    // Both an absent PATH and a PATH of spaces alone drop the whole EnvironmentVariables dict.
    for (auto blank : {std::optional<std::string>{}, std::optional<std::string>{"   "}}) {
        auto text = install::launchd_plist("/p", "/l", blank);
        EXPECT_EQ(text.find("EnvironmentVariables"), std::string::npos);
    }
}

// A home folder with fake `launchctl` and `id` first on PATH; each call is appended to calls.log.
struct Fixture {
    TempDir home;
    TempDir bin;
    // The fake bin folder comes first, so the installer finds the fakes before any real launchctl
    // or id.
    std::string path = (bin.path()).string() + ":/usr/bin:/bin";

    // launchctl_status makes only the bootstrap subcommand fail, with that status and a message on
    // stderr; every other call exits 0. The fake id always prints 501, which becomes the gui/501
    // domain.
    Fixture(int launchctl_status = 0, bool with_id = true) {
        test::write_file(
            bin / "launchctl",
            "#!/bin/sh\necho \"launchctl $*\" >> \"" + (bin / "calls.log").string() +
                "\"\nif [ \"$1\" = bootstrap ] && [ " + std::to_string(launchctl_status) +
                " -ne 0 ]; then echo 'Bootstrap failed: 5: Input/output error' >&2; exit " +
                std::to_string(launchctl_status) + "; fi\nexit 0\n");
        ::chmod((bin / "launchctl").c_str(), 0755);
        if (with_id) {
            test::write_file(bin / "id", "#!/bin/sh\necho \"id $*\" >> \"" +
                                             (bin / "calls.log").string() + "\"\necho 501\n");
            ::chmod((bin / "id").c_str(), 0755);
        }
    }
    // calls.log holds one line per fake invocation, in order, so tests can compare the exact
    // sequence.
    std::string calls() const { return test::read_file(bin / "calls.log"); }
    // Each run gets its own home, English messages and a port found free when the environment is
    // built.
    test::EnvChanges env(const std::string& path_value) const {
        return {{"TOLVANE_HOME", home.path().string()},
                {"PATH", path_value},
                {"TOLVANE_LANG", "en"},
                {"TOLVANE_CORE_PORT", std::to_string(test::free_port())}};
    }
    fs::path installed() const { return home / ".claude/tolvane/bin/tolvane-core"; }
    fs::path plist() const { return home / "Library/LaunchAgents/com.tolv.tolvane-core.plist"; }
};

TEST(Install, CopiesTheProgramWritesThePlistAndLoadsTheAgent) {
    // With umask 022, a logs folder of 700 can only come from the installer narrowing its mode
    // itself.
    test::Umask usual(022);
    Fixture f;
    auto r = test::run({test::core_binary.string(), "install"}, f.env(f.path));
    ASSERT_EQ(r.status, 0) << r.err;
    // The daemon's logs (one shows the bridge's QR code) live in a folder of their owner's.
    EXPECT_EQ(test::mode_of(f.home / ".claude/tolvane/logs"), "700");
    EXPECT_EQ(r.out, "autostart installed: " + f.installed().string() + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(f.installed().c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // An equal size shows the copy is complete.
    EXPECT_EQ(fs::file_size(f.installed()), fs::file_size(test::core_binary));
    const std::string plist = test::read_file(f.plist());
    EXPECT_NE(plist.find("<string>" + f.installed().string() + "</string>"), std::string::npos);
    EXPECT_NE(plist.find("<string>" + (f.home / ".claude/tolvane/logs/launchd.log").string()),
              std::string::npos);
    // The PATH written is the one install ran with, since no core.json gives one here.
    EXPECT_NE(plist.find("<string>" + f.path + "</string>"), std::string::npos);
    // Every bootout is preceded by its own id -u, so the uid is fetched per call. The first
    // install unloads twice: once before the copy, then again before bootstrap.
    EXPECT_EQ(f.calls(),
              "id -u\nlaunchctl bootout gui/501/com.tolv.tolvane-core\n"  // unload before the copy
              "id -u\nlaunchctl bootout gui/501/com.tolv.tolvane-core\n"
              "launchctl bootstrap gui/501 " +
                  f.plist().string() + "\n");

    // From the installed copy: nothing is copied again, the agent is reloaded.
    fs::remove(f.bin / "calls.log");
    // When run from the installed path, the copy and its preceding unload are skipped, leaving one
    // bootout before the bootstrap.
    auto again = test::run({f.installed().string(), "install"}, f.env(f.path));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(f.calls(),
              "id -u\nlaunchctl bootout gui/501/com.tolv.tolvane-core\n"
              "launchctl bootstrap gui/501 " +
                  f.plist().string() + "\n");
}

TEST(Install, StopsARunningDaemonBeforeTheCopy) {
    Fixture f;
    auto env = f.env(f.path);
    test::Child daemon({test::core_binary.string(), "run"}, env);
    const auto port = static_cast<std::uint16_t>(std::stoi(*env["TOLVANE_CORE_PORT"]));
    // The daemon must answer health first, so install really meets a running daemon.
    ASSERT_TRUE(test::answers_health(port));

    auto r = test::run({test::core_binary.string(), "install"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "tolvane-core is running: stopping it before the copy\n"
              "tolvane-core stopped\n"
              "autostart installed: " +
                  f.installed().string() + "\n");
    EXPECT_FALSE(daemon.running());  // gone before the copy, not merely its listener
    EXPECT_EQ(daemon.wait(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(fs::exists(f.installed()));
}

TEST(Install, WaitsForADaemonWhoseShutdownTheStoreHoldsUp) {
    Fixture f;
    auto env = f.env(f.path);
    test::Child daemon({test::core_binary.string(), "run"}, env);
    const auto port = static_cast<std::uint16_t>(std::stoi(*env["TOLVANE_CORE_PORT"]));
    ASSERT_TRUE(test::answers_health(port));
    // The store held for this home and port holds up the daemon's shutdown. Install must still end
    // with the same messages and a complete copy.
    test::HeldStore store(f.home / ".claude/tolvane", port);
    ASSERT_TRUE(store.held());

    auto r = test::run({test::core_binary.string(), "install"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "tolvane-core is running: stopping it before the copy\n"
              "tolvane-core stopped\n"
              "autostart installed: " +
                  f.installed().string() + "\n");
    EXPECT_FALSE(daemon.running());
    EXPECT_EQ(daemon.wait(std::chrono::seconds(30)), 0);
    // A full-size copy after the wait shows the copy happened only once the daemon was gone.
    EXPECT_EQ(fs::file_size(f.installed()), fs::file_size(test::core_binary));
}

TEST(Install, CopiesNothingWhileTheStoppedDaemonLivesOn) {
    // The daemon accepts the shutdown and its /health goes silent, but its process lives on.
    Fixture f;
    const fs::path token_file = f.home / ".claude/tolvane/core.token";
    // The token's content must come out of the failed run unchanged.
    test::write_file(token_file, std::string(64, 'e'));
    ::chmod(token_file.c_str(), 0644);  // adopted as it is, then made private
    test::Child lingering({"sleep", "30"});
    std::atomic<bool> down{false};
    // /health reports the lingering sleep's pid as the daemon's. After /shutdown it answers 404,
    // so only the process check can show that the daemon lives on.
    test::FakeServer server([&](const test::FakeRequest& req) {
        if (req.target == "/shutdown") {
            down = true;
            return test::FakeReply{200, R"({"ok":true})"};
        }
        if (down) return test::FakeReply{404, ""};
        return test::FakeReply{
            200, R"({"service":"tolvane-core","pid":)" + std::to_string(lingering.pid()) + "}"};
    });
    auto env = f.env(f.path);
    env["TOLVANE_CORE_PORT"] = std::to_string(server.port());

    auto r = test::run({test::core_binary.string(), "install"}, env);
    // Status 1 and no installed copy: a process that outlives the shutdown cancels the copy.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "tolvane-core is running: stopping it before the copy\n");
    EXPECT_EQ(r.err,
              "tolvane-core did not stop in time\ncould not stop tolvane-core; the copy to " +
                  f.installed().string() + " is cancelled\n");
    EXPECT_FALSE(fs::exists(f.installed()));
    // Install does not kill the lingering process.
    EXPECT_TRUE(lingering.running());
    EXPECT_EQ(test::read_file(token_file), std::string(64, 'e'));
    EXPECT_EQ(test::mode_of(token_file), "600");
}

TEST(Install, PathComesFromLocalSettingsFirst) {
    Fixture f;
    // core.json's path takes the place of the PATH that install runs with.
    test::write_file(f.home / ".claude/tolvane/core.json", R"({"path": "/opt/x:/usr/bin"})");
    auto r = test::run({test::core_binary.string(), "install"}, f.env(f.path));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(test::read_file(f.plist()).find("<string>/opt/x:/usr/bin</string>"),
              std::string::npos);
}

TEST(Install, FailingBootstrapReportsStatusAndOutput) {
    // Status 5 makes only bootstrap fail. The error then carries launchctl's exit status and its
    // stderr text on one line.
    Fixture f(5);
    auto r = test::run({test::core_binary.string(), "install"}, f.env(f.path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "launchctl bootstrap failed (exit status: 5): Bootstrap failed: 5: Input/output error\n");
    EXPECT_TRUE(fs::exists(f.plist()));  // left on disk, as written
}

TEST(Uninstall, RemovesThePlistAndIsRepeatable) {
    Fixture f;
    test::write_file(f.plist(), "x");
    // A second run with no plist present still succeeds and still calls bootout.
    for (int i = 0; i < 2; ++i) {
        auto r = test::run({test::core_binary.string(), "uninstall"}, f.env(f.path));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "autostart removed\n");
        EXPECT_FALSE(fs::exists(f.plist()));
    }
    EXPECT_EQ(f.calls(),
              "id -u\nlaunchctl bootout gui/501/com.tolv.tolvane-core\n"
              "id -u\nlaunchctl bootout gui/501/com.tolv.tolvane-core\n");
}

TEST(Uninstall, WithoutIdKeepsThePlist) {
    Fixture f(0, /*with_id=*/false);
    test::write_file(f.plist(), "x");
    // Only the fake folder on PATH, so no `id` can be found.
    auto r = test::run({test::core_binary.string(), "uninstall"}, f.env(f.bin.path().string()));
    // Failing to run id stops uninstall before the plist is removed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("could not run id: ", 0), 0u) << r.err;
    EXPECT_TRUE(fs::exists(f.plist()));
}

// A logs folder whose mode cannot change (here immutable): `install` uses it as it is, and says
// so on standard error, where its warnings go.
TEST(Install, GoesOnWhenTheLogFolderModeCannotChange) {
    Fixture f;
    const fs::path logs = f.home / ".claude/tolvane/logs";
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 0755);
    test::Immutable fixed(logs);
    // Where the folder cannot be made immutable, the case is skipped, not failed.
    if (!fixed.held()) GTEST_SKIP() << "cannot make a folder immutable here";
    auto r = test::run({test::core_binary.string(), "install"}, f.env(f.path));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("WARN ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(logs.string() + " private, it keeps its mode"), std::string::npos)
        << r.err;
    // A single stderr line: the warning naming the folder, and nothing else.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(test::mode_of(logs), "755");
    EXPECT_TRUE(fs::exists(f.plist()));
}

// The installed copy has the program's permission bits. On a file system that refuses changes of
// mode it keeps those its creation gave it, which the umask may have narrowed: still a program
// for its owner to run, which is all the agent needs, unless its owner lost the right to run it.
// A copy that fails leaves the earlier one in place.
TEST(Install, TheCopyIsAProgramItsOwnerCanRun) {
    // mask is the umask during the copy. Worked example: with chmod refused, umask 077 creates the
    // copy 0755 & ~077 = 700, still runnable by its owner, so it counts. Umask 0177 gives 600, so
    // the copy is rejected with EPERM and the earlier 0750 file stays.
    struct Case {
        const char* name;
        unsigned mask;
        int chmod_error;  // every change of mode refused with this error; 0 for none
        bool copied;
        const char* mode;  // of the installed copy afterwards
    } cases[] = {
        {"the program's bits, whatever the umask", 077, 0, true, "755"},
        {"refused, with the bits already there", 022, EPERM, true, "755"},
        {"refused, narrower but runnable by its owner", 077, EPERM, true, "700"},
        {"refused, not runnable by its owner", 0177, EPERM, false, "750"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path program = dir / "program";
        const fs::path dest = dir / "bin/tolvane-core";
        test::write_file(program, "new program");
        ::chmod(program.c_str(), 0755);
        test::write_file(dest, "earlier copy");
        ::chmod(dest.c_str(), 0750);
        std::error_code ec;
        {
            test::Umask mask(c.mask);
            test::FailingChmod refused(c.chmod_error);
            ec = install::copy_program(program, dest);
        }
        // Success is an empty error_code. On rejection, the error is the chmod errno in the
        // generic category.
        EXPECT_EQ(!ec, c.copied) << ec.message();
        if (!c.copied) {
            EXPECT_EQ(ec, std::error_code(c.chmod_error, std::generic_category()));
        }
        EXPECT_EQ(test::read_file(dest), c.copied ? "new program" : "earlier copy");
        EXPECT_EQ(test::mode_of(dest), c.mode);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bin"), fs::directory_iterator()),
                  1);  // no temporary file left
    }
}

// launchd runs the agent from the root folder, not from ours: a home given relative to the
// folder `install` runs in (an empty one names that folder) still gives the agent absolute paths.
TEST(Install, WithARelativeHomeWritesAbsolutePaths) {
    // An empty TOLVANE_HOME names the working folder, so that case starts inside home. The
    // relative case starts in home's parent, with home's bare folder name.
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty home" : "relative home");
        Fixture f;
        auto env = f.env(f.path);
        env["TOLVANE_HOME"] = empty ? "" : f.home.path().filename().string();
        const auto cwd = empty ? f.home.path() : f.home.path().parent_path();
        // sh -c receives the folder and binary as $1 and $2, so neither path is quoted into the
        // script text.
        auto r = test::run({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" install", "sh", cwd.string(),
                            test::core_binary.string()},
                           env);
        ASSERT_EQ(r.status, 0) << r.err;
        // The printed path is the absolute one, as with an absolute home.
        EXPECT_EQ(r.out, "autostart installed: " + f.installed().string() + "\n");
        EXPECT_EQ(fs::file_size(f.installed()), fs::file_size(test::core_binary));
        const std::string plist = test::read_file(f.plist());
        EXPECT_NE(plist.find("<string>" + f.installed().string() + "</string>"), std::string::npos)
            << plist;
        const auto log = f.home / ".claude/tolvane/logs/launchd.log";
        // Both output keys must name the absolute log. The check matches the exact indentation
        // that launchd_plist emits.
        for (std::string key : {"StandardOutPath", "StandardErrorPath"}) {
            EXPECT_NE(
                plist.find("<key>" + key + "</key>\n    <string>" + log.string() + "</string>"),
                std::string::npos)
                << plist;
        }
        // The call sequence matches a first install from an absolute home.
        EXPECT_EQ(f.calls(),
                  "id -u\nlaunchctl bootout gui/501/com.tolv.tolvane-core\n"
                  "id -u\nlaunchctl bootout gui/501/com.tolv.tolvane-core\n"
                  "launchctl bootstrap gui/501 " +
                      f.plist().string() + "\n");
    }
}

}  // namespace
}  // namespace tolvane
