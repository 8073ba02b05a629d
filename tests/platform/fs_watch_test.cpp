// inotify file watching: changes are reported, reads are not; recursion only when asked, with
// new subfolders watched and scanned; file watch paths survive replacement by rename.
#include "platform/fs_watch.hpp"

#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using tolvane::platform::FsWatcher;
using tolvane::test::eventually;
using tolvane::test::TempDir;
using tolvane::test::write_file;
using namespace std::chrono_literals;

namespace {

// Every path the watcher reported, in order.
class Collector {
  public:
    FsWatcher::Handler handler() {
        return [this](std::vector<fs::path> paths) {
            std::lock_guard lock(mu_);
            for (auto& p : paths)
                seen_.push_back(std::move(p));
        };
    }
    bool saw(const fs::path& p) {
        std::lock_guard lock(mu_);
        return std::find(seen_.begin(), seen_.end(), p) != seen_.end();
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return seen_.size();
    }
    void clear() {
        std::lock_guard lock(mu_);
        seen_.clear();
    }

  private:
    std::mutex mu_;
    std::vector<fs::path> seen_;
};

// Settles pending events, then forgets them.
void quiet_down(Collector& c) {
    std::this_thread::sleep_for(100ms);
    c.clear();
}

}  // namespace

TEST(FsWatch, ReportsChangesButNotReads) {
    TempDir dir;
    write_file(dir / "a.json", "{}");
    Collector c;
    FsWatcher watcher(c.handler());
    ASSERT_TRUE(watcher.add(dir.path(), false));

    write_file(dir / "b.json", "[]");
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "b.json"); }));
    quiet_down(c);

    // Opening and reading a file is no change.
    for (int i = 0; i < 3; ++i) {
        int fd = ::open((dir / "a.json").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char buf[8];
        ASSERT_GE(::read(fd, buf, sizeof buf), 0);
        ::close(fd);
        (void)fs::directory_iterator(dir.path());
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.count(), 0u);

    fs::remove(dir / "a.json");
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "a.json"); }));
}

TEST(FsWatch, RecursionOnlyWhenAskedAndNewSubfoldersAreScanned) {
    TempDir dir;
    fs::create_directories(dir / "flat" / "sub" / "deeper");
    fs::create_directories(dir / "tree" / "sub" / "deeper");
    Collector flat_seen, tree_seen;
    FsWatcher flat(flat_seen.handler()), tree(tree_seen.handler());
    ASSERT_TRUE(flat.add(dir / "flat", false));
    ASSERT_TRUE(tree.add(dir / "tree", true));

    write_file(dir / "flat" / "sub" / "deeper" / "x.jsonl", "1");
    write_file(dir / "tree" / "sub" / "deeper" / "x.jsonl", "1");
    EXPECT_TRUE(
        eventually([&] { return tree_seen.saw(dir / "tree" / "sub" / "deeper" / "x.jsonl"); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(flat_seen.saw(dir / "flat" / "sub" / "deeper" / "x.jsonl"));

    // A subfolder made with its content at once (as a move-in would): the content is
    // reported by the scan, and later changes below it by its own watch.
    fs::create_directories(dir / "staging" / "new" / "inner");
    write_file(dir / "staging" / "new" / "inner" / "early.jsonl", "1");
    fs::rename(dir / "staging" / "new", dir / "tree" / "new");
    EXPECT_TRUE(
        eventually([&] { return tree_seen.saw(dir / "tree" / "new" / "inner" / "early.jsonl"); }));
    write_file(dir / "tree" / "new" / "inner" / "late.jsonl", "2");
    EXPECT_TRUE(
        eventually([&] { return tree_seen.saw(dir / "tree" / "new" / "inner" / "late.jsonl"); }));
}

TEST(FsWatch, WatchedFileSurvivesReplacementAndSiblingsAreFiltered) {
    TempDir dir;
    write_file(dir / "messages.db", "v1");
    Collector c;
    FsWatcher watcher(c.handler());
    ASSERT_TRUE(watcher.add(dir / "messages.db", false));

    write_file(dir / "other.db", "x");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(c.count(), 0u);

    // An atomic replacement, then an ordinary write to the new file.
    write_file(dir / "messages.db.tmp", "v2");
    fs::rename(dir / "messages.db.tmp", dir / "messages.db");
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "messages.db"); }));
    quiet_down(c);
    write_file(dir / "messages.db", "v3");
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "messages.db"); }));
}

TEST(FsWatch, MissingPathsAreRefused) {
    TempDir dir;
    Collector c;
    FsWatcher watcher(c.handler());
    EXPECT_FALSE(watcher.add(dir / "nope", false));
    EXPECT_FALSE(watcher.add(dir / "nope" / "file.db", false));
    EXPECT_TRUE(watcher.add(dir.path(), true));
}
