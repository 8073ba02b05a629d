// The store's files on disk, end to end on the real daemon under the usual umask 022: only their
// owner can read "core.db" and its companions, also a store that an earlier version left
// readable by everyone; and, opened here, a file system that keeps their modes.
#include "db/db.hpp"
#include "main/http_client.hpp"
#include "support/chmod_failure.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>

namespace fs = std::filesystem;
namespace http = tolvane::http_client;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// A daemon on a free port over `home`, and one hook event through its API.
struct Daemon {
    explicit Daemon(const TempDir& home)
        : port(free_port()), child({core_binary.string(), "run"}, daemon_env(home, port)) {}

    bool takes_a_hook_event(const TempDir& home) {
        if (!answers_health(port)) return false;
        auto hook = http::post(port, "/events",
                               R"({"hook_event_name":"Stop","session_id":"modes-1","cwd":"/w/p"})",
                               5s, bearer(home / ".claude/tolvane"));
        return hook && hook.response->status == 204u;
    }

    unsigned short port;
    Child child;
};

const char* const store_files[] = {"core.db", "core.db-wal", "core.db-shm"};

}  // namespace

TEST(StoreFiles, OnlyTheOwnerCanReadTheStoreWhateverTheUmask) {
    Umask usual(022);
    // Where "core.db" is, and the folder where SQLite then keeps the store and its companions.
    struct Case {
        const char* name;
        std::string link_to;  // "core.db" is a symbolic link to this file, relative to the home
        std::string files_in;
    } cases[] = {
        {"a store file", "", ".claude/tolvane"},
        {"a symbolic link to a store yet to be made", "elsewhere/real.db", "elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const auto app_dir = home / ".claude/tolvane";
        std::string prefix = "core.db";
        if (!c.link_to.empty()) {
            fs::create_directories(app_dir);
            fs::create_directories((home / c.link_to).parent_path());
            fs::create_symlink(home / c.link_to, app_dir / "core.db");
            prefix = fs::path(c.link_to).filename().string();
        }
        Daemon daemon(home);
        ASSERT_TRUE(daemon.takes_a_hook_event(home)) << daemon.child.err();
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(mode_of(home / c.files_in / (prefix + suffix)), "600") << suffix;
    }
}

TEST(StoreFiles, AStoreLeftReadableIsMadePrivateAtTheNextStart) {
    Umask usual(022);
    TempDir home;
    const auto app_dir = home / ".claude/tolvane";
    {
        // Killed, so that the companions stay behind as after a crash.
        Daemon first(home);
        ASSERT_TRUE(first.takes_a_hook_event(home)) << first.child.err();
        ::kill(first.child.pid(), SIGKILL);
        first.child.wait(30s);
    }
    for (const char* name : store_files) {
        ASSERT_TRUE(fs::exists(app_dir / name)) << name;
        ::chmod((app_dir / name).c_str(), 0644);
    }
    const auto folder_mode = mode_of(app_dir);

    Daemon second(home);
    ASSERT_TRUE(second.takes_a_hook_event(home)) << second.child.err();
    for (const char* name : store_files)
        EXPECT_EQ(mode_of(app_dir / name), "600") << name;
    EXPECT_EQ(mode_of(app_dir), folder_mode);  // the folder is left as it was
}

// A file system that keeps the store's modes: one that refuses changes of mode, under a store an
// earlier version left readable (SQLite then makes "-wal" and "-shm" with its mode), and one
// that says they are done and shows every file readable by all. The store opens all the same,
// and each of its three files is named in a warning once it exists.
TEST(StoreFiles, EachStoreFileLeftReadableIsNamedInAWarning) {
    for (const Chmod chmod : {Chmod::refused, Chmod::ignored}) {
        SCOPED_TRACE(testing::Message() << "chmod " << static_cast<int>(chmod));
        Umask usual(022);
        TempDir dir;
        const fs::path store = dir / "core.db";
        if (chmod == Chmod::refused) {
            tolvane::db::Db::open(store);  // closed at once: its companions go with it
            ASSERT_FALSE(fs::exists(dir / "core.db-wal"));
            ::chmod(store.c_str(), 0644);
        }
        tolvane::test::LogCapture captured;
        {
            ChmodAs how(chmod);
            auto db = tolvane::db::Db::open(store);
            ASSERT_TRUE(db);
        }
        const auto warnings = captured.warnings();
        ASSERT_EQ(warnings.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string named = (dir / store_files[i]).string() + " private";
            EXPECT_NE(warnings[i].find(named), std::string::npos) << warnings[i];
        }
    }
}
