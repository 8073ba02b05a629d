// inotify file watching: changes are reported, reads are not, and a file opened for writing
// and closed untouched is told from one written to; recursion only when asked, with
// new subfolders watched and scanned; file watch paths survive replacement by rename; watch
// paths removed or moved away, or whose type changed, are handed back, and folders moved within
// a tree keep reporting; a tree walk goes past a folder it cannot enter and never through a
// link; no link below a watch root is followed, while a root that is a link is, and a file
// watch path that is a link is watched where it leads; a watch path that leads elsewhere now is
// taken as stale with its watches; after a queue overflow, what was dropped is found again.
#include "platform/fs_watch.hpp"

#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using tolvane::platform::Change;
using tolvane::platform::FsWatcher;
using tolvane::test::eventually;
using tolvane::test::inode_of;
using tolvane::test::TempDir;
using tolvane::test::watched_inodes;
using tolvane::test::write_file;
using namespace std::chrono_literals;

namespace {

// Every change the watcher reported, in order.
class Collector {
  public:
    FsWatcher::Handler handler() {
        return [this](std::vector<Change> changes) {
            std::lock_guard lock(mu_);
            for (auto& c : changes)
                seen_.push_back(std::move(c));
        };
    }
    bool saw(const fs::path& p) {
        std::lock_guard lock(mu_);
        return std::any_of(seen_.begin(), seen_.end(),
                           [&](const Change& c) { return c.path == p; });
    }
    // Whether `p` was reported with bytes written to it.
    bool saw_written(const fs::path& p) {
        std::lock_guard lock(mu_);
        return std::any_of(seen_.begin(), seen_.end(),
                           [&](const Change& c) { return c.path == p && c.written; });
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
    std::vector<Change> seen_;
};

// Settles pending events, then forgets them.
void quiet_down(Collector& c) {
    std::this_thread::sleep_for(100ms);
    c.clear();
}

// Writes a new file in the watched folder `dir` and waits for it to be reported: every event
// queued before it has then been handled (the kernel keeps one watcher's events in order).
bool settled(Collector& c, const fs::path& dir) {
    static int n = 0;
    auto marker = dir / ("settled." + std::to_string(++n));
    write_file(marker, "");
    return eventually([&] { return c.saw(marker); });
}

// A watcher whose thread is held at its first batch until `release`, so that the kernel
// queues what happens meanwhile (as while the daemon is stopped for a moment).
class HeldWatcher {
  public:
    HeldWatcher()
        : watcher_([this, collect = seen_.handler()](std::vector<Change> paths) {
              {
                  std::unique_lock lock(mu_);
                  if (!held_) {
                      held_ = true;
                      cv_.notify_all();
                      cv_.wait(lock, [&] { return released_; });
                  }
              }
              collect(std::move(paths));
          }) {}
    // Released before the watcher's destructor joins its thread.
    ~HeldWatcher() { release(); }

    FsWatcher& watcher() { return watcher_; }
    Collector& seen() { return seen_; }
    // Waits until the thread is held (after the first change is reported).
    bool held() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
    Collector seen_;
    FsWatcher watcher_;  // last: made once the rest exists
};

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

    // Made: reported, with nothing written. Opened for writing and closed untouched, as a
    // program that only reads a SQLite store through a read-write connection does at each
    // question: not reported at all, whether the file was seen before or not.
    int made = ::open((dir / "made.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0);
    ::close(made);
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "made.json"); }));
    ASSERT_TRUE(settled(c, dir.path()));
    EXPECT_FALSE(c.saw_written(dir / "made.json"));
    quiet_down(c);
    for (int i = 0; i < 3; ++i) {
        for (const char* name : {"made.json", "a.json"}) {
            int fd = ::open((dir / name).c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            char buf[8];
            ASSERT_GE(::read(fd, buf, sizeof buf), 0);
            ::close(fd);
        }
    }
    ASSERT_TRUE(settled(c, dir.path()));
    EXPECT_FALSE(c.saw(dir / "made.json"));
    EXPECT_FALSE(c.saw(dir / "a.json"));

    // Written through a mapping, which inotify reports as no write: its close is, as written.
    {
        int fd = ::open((dir / "a.json").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void* map = ::mmap(nullptr, 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        static_cast<char*>(map)[0] = '[';
        static_cast<char*>(map)[1] = ']';
        ::munmap(map, 2);
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return c.saw_written(dir / "a.json"); }));
    quiet_down(c);
    write_file(dir / "a.json", "[1]");
    EXPECT_TRUE(eventually([&] { return c.saw_written(dir / "a.json"); }));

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

TEST(FsWatch, WatchPathsRemovedOrMovedAwayAreHandedBack) {
    TempDir dir;
    fs::create_directories(dir / "tree" / "sub");
    fs::create_directories(dir / "flat");
    write_file(dir / "data" / "store.db", "x");
    Collector c;
    FsWatcher watcher(c.handler());
    ASSERT_TRUE(watcher.add(dir / "tree", true));
    ASSERT_TRUE(watcher.add(dir / "flat", false));
    ASSERT_TRUE(watcher.add(dir / "data" / "store.db", false));

    // A folder below a recursive watch path is no watch path: nothing is handed back.
    fs::remove_all(dir / "tree" / "sub");
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "tree" / "sub"); }));
    quiet_down(c);
    EXPECT_TRUE(watcher.take_lost().empty());

    // Removed, moved away, and a watched file's folder removed: all three handed back, each
    // reported as changed.
    fs::remove_all(dir / "tree");
    fs::rename(dir / "flat", dir / "flat.old");
    fs::remove_all(dir / "data");
    std::vector<fs::path> lost;
    EXPECT_TRUE(eventually([&] {
        for (auto& p : watcher.take_lost())
            lost.push_back(p);
        return lost.size() >= 3;
    }));
    std::sort(lost.begin(), lost.end());
    EXPECT_EQ(lost, (std::vector<fs::path>{dir / "data" / "store.db", dir / "flat", dir / "tree"}));
    EXPECT_TRUE(c.saw(dir / "tree"));
    EXPECT_TRUE(c.saw(dir / "flat"));
    EXPECT_TRUE(c.saw(dir / "data" / "store.db"));

    // The folder moved away reports nothing under the path it left.
    quiet_down(c);
    write_file(dir / "flat.old" / "x.json", "1");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(c.count(), 0u);

    // Made again and added again: watched as before, and handed back no more.
    fs::create_directories(dir / "flat");
    ASSERT_TRUE(watcher.add(dir / "flat", false));
    write_file(dir / "flat" / "y.json", "1");
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "flat" / "y.json"); }));
    EXPECT_TRUE(watcher.take_lost().empty());
}

TEST(FsWatch, AWatchedFileThatBecomesAFolderIsHandedBack) {
    // Watched through its folder's filtered watch, a file replaced by a folder would leave
    // what the folder holds unwatched: the path is handed back, to be added again as a folder.
    struct Case {
        const char* what;
        bool by_move;
    };
    const Case cases[] = {{"made in place", false}, {"moved in", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "data" / "thing", "a file");
        fs::create_directories(dir / "staging" / "thing");
        Collector seen;
        FsWatcher watcher(seen.handler());
        ASSERT_TRUE(watcher.add(dir / "data" / "thing", false));

        fs::remove(dir / "data" / "thing");
        if (c.by_move)
            fs::rename(dir / "staging" / "thing", dir / "data" / "thing");
        else
            fs::create_directory(dir / "data" / "thing");
        std::vector<fs::path> lost;
        EXPECT_TRUE(eventually([&] {
            for (auto& p : watcher.take_lost())
                lost.push_back(p);
            return !lost.empty();
        }));
        EXPECT_EQ(lost, std::vector<fs::path>{dir / "data" / "thing"});
        EXPECT_TRUE(seen.saw(dir / "data" / "thing"));
        // The folder's filtered watch, which served that file alone, is gone.
        EXPECT_TRUE(eventually([&] { return !watched_inodes().contains(inode_of(dir / "data")); }));

        ASSERT_TRUE(watcher.add(dir / "data" / "thing", false));
        write_file(dir / "data" / "thing" / "inside.json", "1");
        EXPECT_TRUE(eventually([&] { return seen.saw(dir / "data" / "thing" / "inside.json"); }));
    }
}

TEST(FsWatch, AFolderMovedWithinATreeReportsUnderItsNewPathAndOutsideNothing) {
    TempDir dir;
    fs::create_directories(dir / "tree" / "a" / "inner");
    Collector c;
    FsWatcher watcher(c.handler());
    ASSERT_TRUE(watcher.add(dir / "tree", true));

    fs::rename(dir / "tree" / "a", dir / "tree" / "b");
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "tree" / "b"); }));
    quiet_down(c);
    write_file(dir / "tree" / "b" / "inner" / "f.jsonl", "1");
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "tree" / "b" / "inner" / "f.jsonl"); }));
    EXPECT_FALSE(c.saw(dir / "tree" / "a" / "inner" / "f.jsonl"));

    // Moved out of the tree: what happens there is not reported.
    fs::rename(dir / "tree" / "b", dir / "outside");
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "tree" / "b"); }));
    quiet_down(c);
    write_file(dir / "outside" / "inner" / "g.jsonl", "1");
    write_file(dir / "outside" / "h.jsonl", "1");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(c.count(), 0u);
    EXPECT_TRUE(watcher.take_lost().empty());
}

TEST(FsWatch, AWalkGoesOnPastAFolderThatCannotBeEnteredAndNeverThroughALink) {
    // The first folder met is removed, or replaced by a file or a link, after it was listed
    // and before it is entered (as Claude Code does with its own folders while a tree is
    // scanned): the walk still visits every folder that remains, each once, and nothing
    // through the spoiled path.
    enum class Spoil { remove, file, link_outside, link_inside };
    struct Case {
        const char* what;
        Spoil spoil;
    };
    const Case cases[] = {{"removed", Spoil::remove},
                          {"replaced by a file", Spoil::file},
                          {"replaced by a link to a folder outside the tree", Spoil::link_outside},
                          {"replaced by a link to a folder inside the tree", Spoil::link_inside}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, outside;
        for (const char* top : {"a", "b", "c", "d"})
            for (const char* sub : {"x", "y"}) {
                fs::create_directories(dir / top / sub / "deep");
                fs::create_directories(outside / top / sub / "deep");
            }

        // Spoiled at the next entry, once the walk has taken it as a folder to enter.
        std::vector<fs::path> visited;
        std::optional<fs::path> first, spoiled;
        tolvane::platform::for_each_below(
            dir.path(), [&](const tolvane::platform::WalkEntry& entry) {
                visited.push_back(entry.path);
                if (!first) {
                    if (entry.folder) first = entry.path;
                    return;
                }
                if (spoiled) return;
                spoiled = first;
                fs::remove_all(*spoiled);
                if (c.spoil == Spoil::file) write_file(*spoiled, "now a file");
                if (c.spoil == Spoil::link_outside)
                    fs::create_directory_symlink(outside / "a", *spoiled);
                if (c.spoil == Spoil::link_inside)
                    fs::create_directory_symlink(spoiled->filename() == "b" ? dir / "c" : dir / "b",
                                                 *spoiled);
            });

        ASSERT_TRUE(spoiled);
        std::vector<fs::path> remaining;
        for (auto& e : fs::recursive_directory_iterator(dir.path()))
            if (fs::is_directory(e.symlink_status())) remaining.push_back(e.path());
        EXPECT_EQ(remaining.size(), 15u);  // four trees of five folders, less one
        std::sort(visited.begin(), visited.end());
        EXPECT_EQ(std::adjacent_find(visited.begin(), visited.end()), visited.end());
        for (const auto& folder : remaining)
            EXPECT_TRUE(std::binary_search(visited.begin(), visited.end(), folder)) << folder;
        for (const auto& path : visited)
            EXPECT_TRUE(path == *spoiled || path.parent_path() != *spoiled) << path;
    }
}

TEST(FsWatch, NoLinkBelowAWatchRootIsFollowedWhileARootThatIsALinkIs) {
    // The projects folder moved elsewhere and linked back: its watch follows the link. Below
    // it, a link to a folder outside is an entry like any other: what happens behind it is
    // not reported, and nothing behind it is watched.
    TempDir dir, outside;
    fs::create_directories(dir / "real" / "sub");
    fs::create_directories(outside / "o" / "p");
    fs::create_directory_symlink(dir / "real", dir / "projects");
    fs::create_directory_symlink(outside.path(), dir / "real" / "out");
    Collector c;
    FsWatcher watcher(c.handler());
    ASSERT_TRUE(watcher.add(dir / "projects", true));

    write_file(dir / "projects" / "sub" / "t.jsonl", "1");
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "projects" / "sub" / "t.jsonl"); }));
    // A link made later is reported as an entry and not followed either.
    fs::create_directory_symlink(outside / "o", dir / "projects" / "sub" / "later");
    EXPECT_TRUE(eventually([&] { return c.saw(dir / "projects" / "sub" / "later"); }));

    write_file(outside / "o" / "p" / "x.jsonl", "1");
    write_file(outside / "y.jsonl", "1");
    ASSERT_TRUE(settled(c, dir / "projects" / "sub"));
    EXPECT_FALSE(c.saw(dir / "projects" / "out" / "o" / "p" / "x.jsonl"));
    EXPECT_FALSE(c.saw(dir / "projects" / "out" / "y.jsonl"));
    EXPECT_FALSE(c.saw(dir / "projects" / "sub" / "later" / "p" / "x.jsonl"));
    auto watched = watched_inodes();
    for (const auto& folder : {outside.path(), outside / "o", outside / "o" / "p"})
        EXPECT_FALSE(watched.contains(inode_of(folder))) << folder;
    EXPECT_TRUE(watched.contains(inode_of(dir / "real" / "sub")));
}

TEST(FsWatch, AFileWatchPathThatIsALinkReportsChangesWhereItLeads) {
    // A store kept elsewhere and linked into its folder: a change behind the link, written in
    // place or by renaming, is reported as a change at the watch path, and one of the log or
    // journal beside it as a change of the watch path's; the other entries of the target's
    // folder are not.
    enum class Link { none, other_folder, same_folder, chain };
    struct Case {
        const char* what;
        Link link;
        bool by_rename;
    };
    const Case cases[] = {
        {"a plain file", Link::none, false},
        {"a plain file replaced by renaming", Link::none, true},
        {"a link to a file in another folder", Link::other_folder, false},
        {"a link to a file in another folder, replaced by renaming", Link::other_folder, true},
        {"a link to a file in its own folder", Link::same_folder, false},
        {"a link to a link to a file in a third folder", Link::chain, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir / "data" / "qmx.db";
        fs::create_directories(dir / "data");
        fs::path target = path;
        switch (c.link) {
            case Link::none:
                break;
            case Link::other_folder:
                target = dir / "elsewhere" / "real.db";
                break;
            case Link::same_folder:
                target = dir / "data" / "real.db";
                break;
            case Link::chain:
                target = dir / "third" / "real.db";
                fs::create_directories(dir / "hop");
                fs::create_symlink(target, dir / "hop" / "link.db");
                fs::create_symlink(dir / "hop" / "link.db", path);
                break;
        }
        write_file(target, "v1");
        if (c.link == Link::other_folder || c.link == Link::same_folder)
            fs::create_symlink(target, path);
        Collector seen;
        FsWatcher watcher(seen.handler());
        ASSERT_TRUE(watcher.add(path, false));

        write_file(target.parent_path() / "other.db", "x");
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(seen.count(), 0u);

        if (c.by_rename) {
            auto tmp = target;
            tmp += ".tmp";
            write_file(tmp, "v2");
            fs::rename(tmp, target);
        } else {
            write_file(target, "v2");
        }
        EXPECT_TRUE(eventually([&] { return seen.saw(path); }));
        quiet_down(seen);
        write_file(target, "v3");
        EXPECT_TRUE(eventually([&] { return seen.saw(path); }));

        // The write-ahead log that SQLite keeps beside the store (where it leads), made after
        // the watch: reported as the watch path's log.
        quiet_down(seen);
        const fs::path log = target.string() + "-wal", reported = path.string() + "-wal";
        write_file(log, "frame");
        EXPECT_TRUE(eventually([&] { return seen.saw_written(reported); }));

        // So is its rollback journal, whose removal ends a commit: reported as written.
        const fs::path journal = target.string() + "-journal",
                       reported_journal = path.string() + "-journal";
        write_file(journal, "pages");
        EXPECT_TRUE(eventually([&] { return seen.saw_written(reported_journal); }));
        quiet_down(seen);
        fs::remove(journal);
        EXPECT_TRUE(eventually([&] { return seen.saw_written(reported_journal); }));
    }
}

namespace {

// The WAL index of a store ("-shm" beside its log), as SQLite's documented format lays it out:
// two copies of a 48-byte header, here showing `frame` as the last committed frame; a torn
// index has its second copy still showing `torn_from`, as while SQLite writes it.
std::string wal_index(std::uint32_t frame, std::optional<std::uint32_t> torn_from = {}) {
    auto header = [](std::uint32_t last) {
        std::array<char, 48> h{};
        const std::uint32_t version = 3007000, pages = 2 + last;
        std::memcpy(&h[0], &version, 4);
        std::memcpy(&h[8], &last, 4);   // change counter
        h[12] = 1;                      // initialised
        std::memcpy(&h[16], &last, 4);  // last committed frame
        std::memcpy(&h[20], &pages, 4);
        return std::string(h.begin(), h.end());
    };
    return header(frame) + header(torn_from.value_or(frame)) + std::string(40, '\0');
}

// Writes `bytes` over the start of the existing file `path` through a mapping, as SQLite marks
// a commit in its WAL index: no write that inotify reports.
void write_mapped(const fs::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    std::memcpy(map, bytes.data(), bytes.size());
    ::munmap(map, bytes.size());
    ::close(fd);
}

}  // namespace

// A tool whose store is in WAL mode writes a commit to the log, syncs it, and only then marks
// it in the WAL index, which no file event tells: after a write to the log, the index is
// looked at, and a commit marked there is reported as a write of the log. An index that
// changes with no write to the log before, or is being written, is not.
TEST(FsWatch, ACommitMarkedInTheWalIndexAfterItsLogWasWrittenIsReported) {
    TempDir dir;
    const auto store = dir / "data" / "qmx.db";
    const fs::path log = store.string() + "-wal", index = store.string() + "-shm";
    write_file(store, "pages");
    write_file(index, wal_index(1));
    write_file(log, "frame 1");
    Collector seen;
    FsWatcher watcher(seen.handler());
    ASSERT_TRUE(watcher.add(store, false));

    write_mapped(index, wal_index(2));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(seen.count(), 0u);

    { std::ofstream(log, std::ios::app) << "frame 3"; }
    ASSERT_TRUE(eventually([&] { return seen.saw_written(log); }));
    std::this_thread::sleep_for(700ms);
    seen.clear();
    write_mapped(index, wal_index(3, 2));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(seen.count(), 0u);
    write_mapped(index, wal_index(3));
    EXPECT_TRUE(eventually([&] { return seen.saw_written(log); }, 3s));
    std::this_thread::sleep_for(700ms);
    seen.clear();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(seen.count(), 0u);
}

TEST(FsWatch, AWatchPathThatLeadsElsewhereNowIsTakenAsStaleWithItsWatches) {
    // A link pointed elsewhere as `ln -sfn` does (a new link renamed over the old), three times:
    // each time the path is taken as stale, nothing of what it led to stays watched or
    // reported, and once added again it reports where it leads now. A path that still leads
    // to what was watched is left as it is.
    enum class Change { none, repoint, replace };
    struct Case {
        const char* what;
        bool folder;
        bool recursive;
        bool link;
        Change change;
    };
    const Case cases[] = {
        {"a folder link pointed elsewhere", true, false, true, Change::repoint},
        {"a recursive folder link pointed elsewhere", true, true, true, Change::repoint},
        {"a file link pointed to another folder", false, false, true, Change::repoint},
        {"a folder link left alone", true, true, true, Change::none},
        {"a file link left alone", false, false, true, Change::none},
        {"a plain folder", true, true, false, Change::none},
        {"a plain file replaced by renaming", false, false, false, Change::replace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = c.folder ? dir / "projects" : dir / "data" / "qmx.db";
        fs::create_directories(dir / "data");
        // The i-th place the path leads to: a folder holding "sub", or a file.
        auto target = [&](int i) {
            auto folder = dir / ("t" + std::to_string(i));
            fs::create_directories(folder / "sub");
            if (c.folder) return folder;
            write_file(folder / "real.db", "v1");
            return folder / "real.db";
        };
        // What to change in a target, and where that change is reported.
        const fs::path below = c.recursive ? fs::path("sub") / "x.json" : fs::path("x.json");
        auto changed_at = [&](const fs::path& t) { return c.folder ? t / below : t; };
        auto reported_as = [&] { return c.folder ? path / below : path; };
        auto point = [&](const fs::path& t) {
            auto fresh = dir / "link.new";
            fs::create_symlink(t, fresh);
            fs::rename(fresh, path);
        };

        fs::path now = target(0);
        if (c.link) {
            point(now);
        } else {
            now = path;
            if (c.folder)
                fs::create_directories(path / "sub");
            else
                write_file(path, "v1");
        }
        Collector seen;
        FsWatcher watcher(seen.handler());
        ASSERT_TRUE(watcher.add(path, c.recursive));

        if (c.change != Change::repoint) {
            if (c.change == Change::replace) {
                write_file(dir / "data" / "qmx.db.tmp", "v2");
                fs::rename(dir / "data" / "qmx.db.tmp", path);
            }
            EXPECT_TRUE(watcher.take_stale().empty());
            int n = 0;
            EXPECT_TRUE(eventually([&] {
                write_file(changed_at(now), std::to_string(++n));
                return seen.saw(reported_as());
            }));
            EXPECT_TRUE(watcher.take_stale().empty());
            continue;
        }

        std::vector<fs::path> before;
        for (int i = 1; i <= 3; ++i) {
            before.push_back(now.parent_path() == dir.path() ? now : now.parent_path());
            now = target(i);
            point(now);
            EXPECT_EQ(watcher.take_stale(), std::vector<fs::path>{path});
            EXPECT_TRUE(watcher.take_stale().empty());
            for (const auto& old : before) {
                EXPECT_TRUE(eventually([&] {
                    auto watched = watched_inodes();
                    return !watched.contains(inode_of(old)) &&
                           !watched.contains(inode_of(old / "sub"));
                })) << old;
            }
            quiet_down(seen);
            for (const auto& old : before)
                write_file(c.folder ? old / below : old / "real.db", "old");
            std::this_thread::sleep_for(150ms);
            EXPECT_EQ(seen.count(), 0u);

            ASSERT_TRUE(watcher.add(path, c.recursive));
            int n = 0;
            EXPECT_TRUE(eventually([&] {
                write_file(changed_at(now), std::to_string(++n));
                return seen.saw(reported_as());
            }));
        }
    }
}

TEST(FsWatch, ANewFolderThatHasBecomeALinkWhenItsEventIsHandledIsNotFollowed) {
    // While the watcher's thread is held, folders are made in a tree and each replaced by a
    // link to an outside folder holding folders of its own: their creation is handled after
    // the fact, when the path names a link.
    TempDir dir, outside;
    const auto tree = dir / "tree";
    fs::create_directories(tree);
    std::vector<fs::path> outside_folders{outside.path()};
    for (const char* name : {"a", "b", "c"}) {
        outside_folders.push_back(outside / name);
        for (const char* sub : {"x", "y"}) {
            fs::create_directories(outside / name / sub);
            outside_folders.push_back(outside / name / sub);
        }
    }
    HeldWatcher held;
    ASSERT_TRUE(held.watcher().add(tree, true));
    write_file(tree / "start", "");
    ASSERT_TRUE(held.held());

    for (const char* name : {"a", "b", "c"}) {
        fs::create_directory(tree / name);
        fs::remove(tree / name);
        fs::create_directory_symlink(outside / name, tree / name);
    }
    held.release();
    ASSERT_TRUE(settled(held.seen(), tree));

    auto watched = watched_inodes();
    for (const auto& folder : outside_folders)
        EXPECT_FALSE(watched.contains(inode_of(folder))) << folder;
    write_file(outside / "a" / "x" / "f.jsonl", "1");
    write_file(outside / "b" / "g.jsonl", "1");
    ASSERT_TRUE(settled(held.seen(), tree));
    EXPECT_FALSE(held.seen().saw(tree / "a" / "x" / "f.jsonl"));
    EXPECT_FALSE(held.seen().saw(tree / "b" / "g.jsonl"));
}

TEST(FsWatch, AfterAQueueOverflowWhatWasDroppedIsFoundAgain) {
    TempDir dir;
    const auto tree = dir / "tree";
    const auto flat = dir / "flat";
    fs::create_directories(tree);
    fs::create_directories(flat);
    write_file(tree / "a", "");
    write_file(tree / "b", "");

    // The watcher's thread is held, so that the kernel's queue fills up and overflows while
    // nothing reads it.
    HeldWatcher held;
    auto& watcher = held.watcher();
    auto& c = held.seen();
    ASSERT_TRUE(watcher.add(tree, true));
    ASSERT_TRUE(watcher.add(flat, false));
    write_file(tree / "start", "");
    ASSERT_TRUE(held.held());

    // More changes than the queue holds (alternating, so that the kernel merges none), then a
    // folder tree made and a watch path removed while their events are dropped.
    std::size_t queue_size = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_size;
    for (std::size_t i = 0; i < queue_size + 100; ++i)
        ASSERT_EQ(::chmod((tree / (i % 2 ? "a" : "b")).c_str(), 0644), 0);
    write_file(tree / "new" / "inner" / "early.jsonl", "1");
    fs::remove_all(flat);
    held.release();

    // The overflow is reported (every watch path as changed); its rescan reports what the new
    // folders hold, and watches them.
    EXPECT_TRUE(eventually([&] { return c.saw(tree); }));
    EXPECT_TRUE(eventually([&] { return c.saw(tree / "new" / "inner" / "early.jsonl"); }));
    write_file(tree / "new" / "inner" / "late.jsonl", "2");
    EXPECT_TRUE(eventually([&] { return c.saw(tree / "new" / "inner" / "late.jsonl"); }));

    // The removed watch path is handed back, though the end of its watch was dropped.
    std::vector<fs::path> lost;
    EXPECT_TRUE(eventually([&] {
        for (auto& p : watcher.take_lost())
            lost.push_back(p);
        return !lost.empty();
    }));
    EXPECT_EQ(lost, std::vector<fs::path>{flat});
}
