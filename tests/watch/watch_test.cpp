// The watcher with a fake source and shortened periods: first pass, debounced bursts with
// sorted unique paths, ignored names, late watch paths, watch paths removed and made again or
// changing type, watch paths that are links (followed to their targets, and armed again when
// pointed elsewhere), arming on the blocking pool, full passes, failures and bugs,
// "items_indexed" publication, no overlap within a source, parallel sources, abort; the
// Claude Code source's folder made again; and the SQLite sources' stores kept open in WAL mode,
// whose commits start passes while the daemon's own reading of them does not.
#include "watch/watch.hpp"

#include "log/log.hpp"
#include "sources/claude_fixture.hpp"
#include "sources/dorvik.hpp"
#include "sources/fixture.hpp"
#include "sources/quillmere.hpp"
#include "sources/wendril.hpp"
#include "sources/whatsapp.hpp"
#include "support/scoped_env.hpp"
#include "support/slow_sync.hpp"
#include "support/support.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace rt = tolvane::runtime;
namespace ev = tolvane::events;
using tolvane::test::eventually;
using tolvane::test::inode_of;
using tolvane::test::TempDir;
using tolvane::test::watched_inodes;
using tolvane::test::write_file;
using namespace std::chrono_literals;

namespace {

// What a fake pass does: given the pass number (0 = first), queue events and return a count,
// or throw.
using Behaviour = std::function<std::size_t(int pass, std::vector<ev::CoreEvent>& queue)>;

// Shared between the test and its fake sources.
struct Record {
    std::mutex mu;
    std::vector<std::vector<fs::path>> passes;  // changed paths of each pass, in order
    std::atomic<int> active{0}, max_active{0};  // per source
    std::atomic<int>* global_active = nullptr;
    std::atomic<int>* global_max = nullptr;
    std::chrono::milliseconds pass_time{0};
    Behaviour behaviour;

    std::size_t count() {
        std::lock_guard lock(mu);
        return passes.size();
    }
    std::vector<fs::path> pass(std::size_t i) {
        std::lock_guard lock(mu);
        return passes.at(i);
    }
};

void bump_max(std::atomic<int>& max, int value) {
    int seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
}

class FakeSource : public tolvane::sources::Source {
  public:
    FakeSource(std::string name, std::vector<fs::path> watch, std::shared_ptr<Record> rec)
        : name_(std::move(name)), watch_(std::move(watch)), rec_(std::move(rec)) {}

    std::string_view name() const override { return name_; }
    std::vector<fs::path> watch_paths() const override { return watch_; }
    std::size_t reindex(tolvane::db::Db&, std::span<const fs::path> changed) override {
        int pass;
        {
            std::lock_guard lock(rec_->mu);
            pass = static_cast<int>(rec_->passes.size());
            rec_->passes.emplace_back(changed.begin(), changed.end());
        }
        bump_max(rec_->max_active, ++rec_->active);
        if (rec_->global_active) bump_max(*rec_->global_max, ++*rec_->global_active);
        std::this_thread::sleep_for(rec_->pass_time);
        --rec_->active;
        if (rec_->global_active) --*rec_->global_active;
        return rec_->behaviour ? rec_->behaviour(pass, events_) : 0;
    }
    std::vector<ev::CoreEvent> take_events() override { return std::exchange(events_, {}); }

  private:
    std::string name_;
    std::vector<fs::path> watch_;
    std::shared_ptr<Record> rec_;
    std::vector<ev::CoreEvent> events_;
};

// A runtime, a store, the event channel and the log lines of one test.
struct Harness {
    TempDir dir;
    rt::Runtime runtime{rt::Runtime::Sizes{.io_threads = 2, .blocking_threads = 4}};
    std::shared_ptr<tolvane::db::Db> db = tolvane::db::Db::open(dir / "store" / "core.db");
    std::pair<tolvane::watch::EventSender, rt::Broadcast<ev::CoreEvent>::Receiver> channel =
        rt::Broadcast<ev::CoreEvent>::channel(64);
    std::mutex log_mu;
    std::vector<std::string> log_lines;
    std::deque<ev::CoreEvent> received;

    Harness() {
        tolvane::log::set_capture([this](std::string_view line) {
            std::lock_guard lock(log_mu);
            log_lines.emplace_back(line);
        });
    }
    ~Harness() {
        tolvane::log::set_capture({});
        runtime.shutdown();
    }

    rt::Task start(std::vector<std::unique_ptr<tolvane::sources::Source>> sources,
                   tolvane::watch::Periods periods) {
        return tolvane::watch::spawn(runtime.executor(), std::move(sources), db, channel.first,
                                     periods);
    }
    bool logged(std::string_view text) {
        std::lock_guard lock(log_mu);
        for (auto& l : log_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Every event published so far, in order.
    std::deque<ev::CoreEvent>& events() {
        while (auto r = channel.second.try_recv())
            if (auto* e = std::get_if<ev::CoreEvent>(&*r)) received.push_back(*e);
        return received;
    }
};

std::vector<std::unique_ptr<tolvane::sources::Source>> one(std::unique_ptr<FakeSource> s) {
    std::vector<std::unique_ptr<tolvane::sources::Source>> v;
    v.push_back(std::move(s));
    return v;
}

constexpr auto never = std::chrono::milliseconds(3'600'000);

// Whether some pass so far had `p` among its changed paths.
bool passes_with(Record& rec, const fs::path& p) {
    std::lock_guard lock(rec.mu);
    return std::any_of(rec.passes.begin(), rec.passes.end(), [&](const auto& changed) {
        return std::find(changed.begin(), changed.end(), p) != changed.end();
    });
}

// One row written to a SQLite store in write-ahead-log mode through `path`, by a connection
// that then closes (its last close copies the log into the store).
void write_in_wal_mode(const fs::path& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    for (const char* sql :
         {"PRAGMA journal_mode=WAL", "CREATE TABLE IF NOT EXISTS t(x)", "INSERT INTO t VALUES (1)"})
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
}

}  // namespace

TEST(Ignored, DaemonFilesAndSqliteCompanions) {
    struct Case {
        fs::path path;
        bool ignored;
    };
    const Case cases[] = {
        {"/app/core.db", true},
        {"/app/core.db-wal", true},
        {"/app/core.token", true},
        {"/data/messages.db-shm", true},
        {"/data/store.db-journal", true},
        {"/data/qmx.db-wal", true},
        {"/app/config.json", false},
        {"/app/bridge-needs-qr", false},
        {"/app/score.db", false},       // "core." must begin the name
        {"/app/core", false},           // no dot
        {"/app/wal", false},            // no dash
        {"/app/core.d/x.json", false},  // only the last component counts
        {"/app/", false},               // no last component
        {"", false},
        {"/app/core.\xff", false},  // not UTF-8
        {"/app/x-\xff-wal", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolvane::watch::ignored(c.path), c.ignored) << c.path;
}

TEST(Debounce, QuietTimeEndsABurstAndTheLongestTimeBoundsIt) {
    rt::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
    using Batches = tolvane::watch::Batches;

    // Three batches 40 ms apart, then silence: one burst of all four.
    {
        auto [tx, rx] = Batches::channel(Batches::unbounded);
        std::thread feeder([tx = tx] {
            for (const char* p : {"b", "c", "d"}) {
                std::this_thread::sleep_for(40ms);
                tx.try_send({p});
            }
        });
        auto start = std::chrono::steady_clock::now();
        auto got =
            runtime.block_on([&]() { return tolvane::watch::debounce(rx, {"a"}, 400ms, 5s); });
        auto took = std::chrono::steady_clock::now() - start;
        feeder.join();
        EXPECT_EQ(got, (std::vector<fs::path>{"a", "b", "c", "d"}));
        EXPECT_GE(took, 500ms);  // the last batch at ~120 ms, then 400 ms of quiet
        EXPECT_LT(took, 4s);
    }

    // A batch every 20 ms without end: cut at the longest time.
    {
        auto [tx, rx] = Batches::channel(Batches::unbounded);
        std::atomic<bool> stop{false};
        std::thread feeder([&, tx = tx] {
            while (!stop) {
                tx.try_send({"x"});
                std::this_thread::sleep_for(20ms);
            }
        });
        auto start = std::chrono::steady_clock::now();
        auto got =
            runtime.block_on([&]() { return tolvane::watch::debounce(rx, {"x"}, 200ms, 400ms); });
        auto took = std::chrono::steady_clock::now() - start;
        stop = true;
        feeder.join();
        EXPECT_GE(took, 400ms);
        EXPECT_LT(took, 3s);
        EXPECT_GT(got.size(), 2u);
    }
}

TEST(Watcher, FirstPassThenOnePassPerBurstWithSortedUniquePaths) {
    Harness h;
    fs::create_directories(h.dir / "watched" / "sub");
    auto rec = std::make_shared<Record>();
    auto sup = h.start(
        one(std::make_unique<FakeSource>("fake", std::vector<fs::path>{h.dir / "watched"}, rec)),
        {.quiet = 150ms, .longest = 3s, .full_pass = never, .rearm = never});

    ASSERT_TRUE(eventually([&] { return rec->count() == 1; }));
    EXPECT_TRUE(rec->pass(0).empty());   // the first pass has no changed paths
    std::this_thread::sleep_for(100ms);  // the watch is set up before the first pass ends

    write_file(h.dir / "watched" / "b.json", "1");
    write_file(h.dir / "watched" / "a.json", "1");
    write_file(h.dir / "watched" / "b.json", "2");
    ASSERT_TRUE(eventually([&] { return rec->count() == 2; }));
    EXPECT_EQ(rec->pass(1),
              (std::vector<fs::path>{h.dir / "watched" / "a.json", h.dir / "watched" / "b.json"}));

    // The daemon's own files, SQLite companions, and changes two levels down start nothing.
    write_file(h.dir / "watched" / "core.db-wal", "x");
    write_file(h.dir / "watched" / "core.json", "x");
    write_file(h.dir / "watched" / "other.db-journal", "x");
    write_file(h.dir / "watched" / "sub" / "deep.json", "x");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rec->count(), 2u);

    write_file(h.dir / "watched" / "config.json", "{}");
    ASSERT_TRUE(eventually([&] { return rec->count() == 3; }));
    EXPECT_EQ(rec->pass(2), (std::vector<fs::path>{h.dir / "watched" / "config.json"}));
    sup.abort();
    EXPECT_TRUE(sup.wait_blocking(10s));
}

TEST(Watcher, AMissingWatchPathIsArmedOnceItExists) {
    Harness h;
    auto rec = std::make_shared<Record>();
    auto later = h.dir / "later";
    auto sup = h.start(one(std::make_unique<FakeSource>("fake", std::vector<fs::path>{later}, rec)),
                       {.quiet = 50ms, .longest = 1s, .full_pass = never, .rearm = 100ms});
    ASSERT_TRUE(eventually([&] { return rec->count() == 1; }));

    // Made with a file in it: the re-arm tick that registers the folder reports it (what it
    // holds may predate the watch), and a pass follows.
    write_file(later / "new.json", "1");
    ASSERT_TRUE(eventually([&] { return rec->count() >= 2; }));
    EXPECT_EQ(rec->pass(1).front(), later);

    // From then on, its changes start passes.
    write_file(later / "again.json", "1");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(rec->mu);
        return rec->passes.back() == std::vector<fs::path>{later / "again.json"};
    }));
}

TEST(Watcher, AWatchPathRemovedOrMovedAwayIsArmedAgainOnceItIsBack) {
    struct Case {
        const char* what;
        const char* source;  // "claude" is watched recursively
        bool move_away;
    };
    const Case cases[] = {
        {"removed", "fake", false},
        {"moved away", "fake", true},
        {"removed, recursive", "claude", false},
        {"moved away, recursive", "claude", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        auto folder = h.dir / "watched";
        fs::create_directories(folder / "sub");
        auto rec = std::make_shared<Record>();
        auto sup =
            h.start(one(std::make_unique<FakeSource>(c.source, std::vector<fs::path>{folder}, rec)),
                    {.quiet = 50ms, .longest = 1s, .full_pass = never, .rearm = 100ms});
        ASSERT_TRUE(eventually([&] { return rec->count() == 1; }));

        if (c.move_away)
            fs::rename(folder, h.dir / "elsewhere");
        else
            fs::remove_all(folder);
        fs::create_directories(folder / "sub");

        // Changes below it start passes again once a re-arm tick has watched it.
        auto again = c.source == std::string("claude") ? folder / "sub" / "again.json"
                                                       : folder / "again.json";
        auto passes_with = [&](const fs::path& p) {
            std::lock_guard lock(rec->mu);
            return std::any_of(rec->passes.begin(), rec->passes.end(), [&](const auto& changed) {
                return std::find(changed.begin(), changed.end(), p) != changed.end();
            });
        };
        EXPECT_TRUE(eventually([&] {
            write_file(again, "1");
            return passes_with(again);
        }));
        sup.abort();
        EXPECT_TRUE(sup.wait_blocking(10s));
    }
}

TEST(Watcher, AWatchPathThatChangesTypeIsArmedAgainInItsNewMode) {
    // Without a full pass: a file that becomes a folder has its content watched, and a folder
    // that becomes a file still has its changes seen.
    struct Case {
        const char* what;
        bool folder_first;
        fs::path changed;  // below the watch path, once its type has changed
    };
    const Case cases[] = {{"file to folder", false, "inside.json"}, {"folder to file", true, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const auto thing = h.dir / "data" / "thing";
        if (c.folder_first)
            fs::create_directories(thing);
        else
            write_file(thing, "a file");
        auto rec = std::make_shared<Record>();
        auto sup =
            h.start(one(std::make_unique<FakeSource>("fake", std::vector<fs::path>{thing}, rec)),
                    {.quiet = 50ms, .longest = 1s, .full_pass = never, .rearm = 100ms});
        ASSERT_TRUE(eventually([&] { return rec->count() == 1; }));

        fs::remove_all(thing);
        if (c.folder_first)
            write_file(thing, "now a file");
        else
            fs::create_directory(thing);

        // Back in file mode, the file is watched through its folder.
        const auto folder = thing.parent_path();
        if (c.folder_first) {
            EXPECT_TRUE(eventually([&] { return watched_inodes().contains(inode_of(folder)); }));
        }
        const auto target = c.changed.empty() ? thing : thing / c.changed;
        auto seen_in_a_pass = [&] {
            std::lock_guard lock(rec->mu);
            return std::any_of(rec->passes.begin(), rec->passes.end(), [&](const auto& changed) {
                return std::find(changed.begin(), changed.end(), target) != changed.end();
            });
        };
        int n = 0;
        EXPECT_TRUE(eventually([&] {
            write_file(target, std::to_string(++n));
            return seen_in_a_pass();
        }));
        sup.abort();
        EXPECT_TRUE(sup.wait_blocking(10s));
    }
}

TEST(Watcher, AFileWatchPathThatIsALinkStartsPassesWhereItLeads) {
    // The store of a tool kept elsewhere and linked into its folder: a change to the store
    // behind the link starts a pass, as a change to a store in its place does.
    enum class Link { none, elsewhere, dangling };
    struct Case {
        const char* what;
        Link link;
        bool sqlite;  // written by SQLite in write-ahead-log mode, else as a plain file
    };
    const Case cases[] = {
        {"a plain file", Link::none, false},
        {"a plain store in write-ahead-log mode", Link::none, true},
        {"a link to a file elsewhere", Link::elsewhere, false},
        {"a link to a store elsewhere in write-ahead-log mode", Link::elsewhere, true},
        {"a link whose target is made later", Link::dangling, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const auto path = h.dir / "dorvik" / "data" / "qmx.db";
        const auto target = c.link == Link::none ? path : h.dir / "elsewhere" / "qmx.db";
        fs::create_directories(path.parent_path());
        fs::create_directories(target.parent_path());
        if (c.link != Link::none) fs::create_symlink(target, path);
        auto write = [&] {
            if (c.sqlite)
                write_in_wal_mode(path);
            else
                write_file(target, "changed");
        };
        if (c.link != Link::dangling) write();
        auto rec = std::make_shared<Record>();
        auto sup =
            h.start(one(std::make_unique<FakeSource>("fake", std::vector<fs::path>{path}, rec)),
                    {.quiet = 50ms, .longest = 1s, .full_pass = never, .rearm = 100ms});
        ASSERT_TRUE(eventually([&] { return rec->count() == 1; }));
        if (c.link == Link::dangling) {
            // Armed by a re-arm tick once it leads somewhere, which reports it.
            write();
            ASSERT_TRUE(eventually([&] { return passes_with(*rec, path); }));
        }

        std::this_thread::sleep_for(200ms);
        const auto before = rec->count();
        write();
        // Reported at the watch path (SQLite's write to the log beside the store too, as the
        // log of the watch path).
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(rec->mu);
            return rec->passes.size() > before && !rec->passes.back().empty() &&
                   rec->passes.back().front() == path;
        }));
        sup.abort();
        EXPECT_TRUE(sup.wait_blocking(10s));
    }
}

TEST(Watcher, ARootThatLeadsElsewhereIsArmedAgainAtTheNextRearm) {
    // A link pointed elsewhere while the daemon runs, as `ln -sfn` does: at the next re-arm
    // tick the old target is no longer watched and the new one is, a pass runs, and from then
    // on only the new target's changes start passes. A root left alone, or a file replaced by
    // renaming, leads where it did: re-arm ticks start no pass for it. A file link whose folder
    // is a watch path too (the WhatsApp store folder and its message store) shares that
    // folder's watch: pointed elsewhere, the folder still reports its entries.
    enum class Change { none, replace, repoint };
    struct Case {
        const char* what;
        const char* source;  // "claude" is watched recursively
        bool folder;
        bool link;
        Change change;
        bool folder_watched = false;  // the file's folder is a watch path as well
    };
    const Case cases[] = {
        {"a folder link pointed elsewhere", "fake", true, true, Change::repoint},
        {"a recursive folder link pointed elsewhere", "claude", true, true, Change::repoint},
        {"a file link pointed to another folder", "fake", false, true, Change::repoint},
        {"a file link pointed to another folder, its folder watched too", "fake", false, true,
         Change::repoint, true},
        {"a folder link left alone", "claude", true, true, Change::none},
        {"a file link left alone", "fake", false, true, Change::none},
        {"a plain file replaced by renaming", "fake", false, false, Change::replace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const bool recursive = c.source == std::string("claude");
        const auto path = c.folder ? h.dir / "projects" : h.dir / "data" / "qmx.db";
        fs::create_directories(h.dir / "data");
        // The folder of the i-th target, and the target itself: a folder holding "sub", or a
        // store in it.
        auto folder_of = [&](int i) { return h.dir / ("t" + std::to_string(i)); };
        auto target = [&](int i) {
            fs::create_directories(folder_of(i) / "sub");
            if (c.folder) return folder_of(i);
            write_file(folder_of(i) / "qmx.db", "v1");
            return folder_of(i) / "qmx.db";
        };
        // What to change in a target, and where that change is reported.
        const fs::path below = recursive ? fs::path("sub") / "x.json" : fs::path("x.json");
        auto changed_at = [&](const fs::path& t) { return c.folder ? t / below : t; };
        const auto reported = c.folder ? path / below : path;
        auto point = [&](const fs::path& t) {
            fs::create_symlink(t, h.dir / "link.new");
            fs::rename(h.dir / "link.new", path);
        };

        fs::path old = path;
        if (c.link) {
            old = target(0);
            point(old);
        } else {
            write_file(path, "v1");
        }
        auto rec = std::make_shared<Record>();
        auto watch = c.folder_watched ? std::vector<fs::path>{path.parent_path(), path}
                                      : std::vector<fs::path>{path};
        auto sup = h.start(one(std::make_unique<FakeSource>(c.source, watch, rec)),
                           {.quiet = 50ms, .longest = 1s, .full_pass = never, .rearm = 100ms});
        ASSERT_TRUE(eventually([&] { return rec->count() == 1; }));

        fs::path now = old;
        if (c.change == Change::repoint) {
            now = target(1);
            write_file(changed_at(now), "before the re-arm");
            point(now);
            // The next re-arm drops the old target's watches, watches the new one and reports
            // the path, which starts a pass.
            EXPECT_TRUE(eventually([&] {
                auto watched = watched_inodes();
                return !watched.contains(inode_of(folder_of(0))) &&
                       watched.contains(inode_of(folder_of(1)));
            }));
            EXPECT_TRUE(eventually([&] { return passes_with(*rec, path); }));
            EXPECT_FALSE(watched_inodes().contains(inode_of(folder_of(0) / "sub")));
        } else if (c.change == Change::replace) {
            write_file(h.dir / "data" / "qmx.db.tmp", "v2");
            fs::rename(h.dir / "data" / "qmx.db.tmp", path);
            EXPECT_TRUE(eventually([&] { return passes_with(*rec, path); }));
        }

        // Several re-arm ticks, and a change to the old target if there is one: no pass.
        std::this_thread::sleep_for(300ms);
        const auto before = rec->count();
        if (c.change == Change::repoint) write_file(changed_at(old), "old");
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(rec->count(), before);

        // A change where the path leads now: a pass.
        write_file(changed_at(now), "new");
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(rec->mu);
            return rec->passes.size() > before &&
                   std::find(rec->passes.back().begin(), rec->passes.back().end(), reported) !=
                       rec->passes.back().end();
        }));
        if (c.folder_watched) {
            write_file(path.parent_path() / "x.json", "entry");
            EXPECT_TRUE(
                eventually([&] { return passes_with(*rec, path.parent_path() / "x.json"); }));
        }
        sup.abort();
        EXPECT_TRUE(sup.wait_blocking(10s));
    }
}

TEST(Watcher, ArmingAndRearmingRunOnTheBlockingPool) {
    // The walk of a large tree takes a while: it must not hold up an I/O thread.
    Harness h;
    std::mutex mu;
    std::vector<bool> on_pool;
    tolvane::watch::set_arm_observer([&] {
        std::lock_guard lock(mu);
        on_pool.push_back(h.runtime.blocking_executor().running_in_this_thread());
    });
    struct Unset {
        ~Unset() { tolvane::watch::set_arm_observer({}); }
    } unset;
    fs::create_directories(h.dir / "now" / "sub");
    const auto later = h.dir / "later";
    auto rec = std::make_shared<Record>();
    auto sup = h.start(one(std::make_unique<FakeSource>(
                           "claude", std::vector<fs::path>{h.dir / "now", later}, rec)),
                       {.quiet = 50ms, .longest = 1s, .full_pass = never, .rearm = 100ms});
    ASSERT_TRUE(eventually([&] { return rec->count() == 1; }));
    // Made later: armed by a re-arm tick, which reports it, and a pass follows.
    fs::create_directories(later);
    ASSERT_TRUE(eventually([&] { return rec->count() >= 2; }));
    sup.abort();
    ASSERT_TRUE(sup.wait_blocking(10s));

    std::lock_guard lock(mu);
    EXPECT_GE(on_pool.size(), 2u);
    EXPECT_TRUE(std::all_of(on_pool.begin(), on_pool.end(), [](bool b) { return b; }));
}

// A real source whose finished passes are counted.
class CountedSource : public tolvane::sources::Source {
  public:
    explicit CountedSource(std::unique_ptr<tolvane::sources::Source> inner)
        : inner_(std::move(inner)) {}
    std::string_view name() const override { return inner_->name(); }
    std::vector<fs::path> watch_paths() const override { return inner_->watch_paths(); }
    std::size_t reindex(tolvane::db::Db& db, std::span<const fs::path> changed) override {
        auto n = inner_->reindex(db, changed);
        ++passes;
        return n;
    }
    std::vector<ev::CoreEvent> take_events() override { return inner_->take_events(); }

    static inline std::atomic<int> passes{0};

  private:
    std::unique_ptr<tolvane::sources::Source> inner_;
};

// The Claude Code source end to end through the watcher: its projects folder is removed and made
// again (a restore), and a line written there once is indexed without a full pass.
TEST(Watcher, ClaudeProjectsMadeAgainAreIndexedAfterTheNextRearm) {
    namespace claude = tolvane::sources::claude;
    Harness h;
    const auto paths = tolvane::config::Paths::under(h.dir / "home");
    const auto projects = paths.claude_dir / "projects";
    fs::create_directories(paths.claude_dir / "sessions");
    fs::create_directories(paths.app_dir / "state");
    write_file(projects / "-p" / "first.jsonl", claude::user("before"));
    std::vector<std::unique_ptr<tolvane::sources::Source>> sources;
    sources.push_back(std::make_unique<CountedSource>(std::make_unique<claude::ClaudeSource>(
        claude::ClaudeSource::with_admin_dir(paths, std::nullopt))));
    CountedSource::passes = 0;
    auto sup = h.start(std::move(sources),
                       {.quiet = 50ms, .longest = 1s, .full_pass = never, .rearm = 100ms});
    ASSERT_TRUE(eventually([&] { return h.db->item("claude:first:0").has_value(); }));

    // The removal is seen (a pass runs for it) before the folder is made again.
    const int before = CountedSource::passes;
    fs::remove_all(projects);
    ASSERT_TRUE(eventually([&] { return CountedSource::passes > before; }));
    std::this_thread::sleep_for(200ms);  // the removal's last events settle
    // Written once, as the folder comes back and (almost always) before the re-arm: what the
    // re-arm finds is reported, and a pass reads it.
    write_file(projects / "-p" / "second.jsonl", claude::user("after"));
    EXPECT_TRUE(eventually([&] { return h.db->item("claude:second:0").has_value(); }, 20s));
    sup.abort();
    EXPECT_TRUE(sup.wait_blocking(10s));
}

// The environment that puts every outside tool's folder under `home`.
std::map<std::string, std::optional<std::string>> tools_under(const TempDir& home) {
    return {{"TOLVANE_PROJECTS_ROOT", (home / "Projects").string()},
            {"WHATSAPP_BRIDGE", (home / "bridge").string()},
            {"DORVIK_ROOT", std::nullopt},
            {"PINWELL", std::nullopt},
            {"QUILLMERE_REPO", std::nullopt},
            {"QUILLMERE_DATA", std::nullopt}};
}

// The real source that reads `store`, its finished passes counted (from 0).
std::unique_ptr<tolvane::sources::Source> counted_source(const tolvane::test::ToolStore& store,
                                                         const tolvane::config::Paths& paths) {
    std::unique_ptr<tolvane::sources::Source> source;
    if (store.source == "whatsapp")
        source = std::make_unique<tolvane::sources::whatsapp::WhatsAppSource>(paths);
    else if (store.source == "quillmere")
        source = std::make_unique<tolvane::sources::quillmere::QuillmereSource>(paths);
    else if (store.source == "wendril")
        source = std::make_unique<tolvane::sources::wendril::WendrilSource>(paths);
    else
        source = tolvane::sources::dorvik::DorvikSource::create(paths);
    EXPECT_TRUE(source);
    CountedSource::passes = 0;
    return std::make_unique<CountedSource>(std::move(source));
}

// Starts the watcher on the real source of `store` alone, its passes counted. A long quiet
// time: the events of one write fall in one burst even under load.
rt::Task watch_store(Harness& h, const tolvane::test::ToolStore& store,
                     const tolvane::config::Paths& paths) {
    std::vector<std::unique_ptr<tolvane::sources::Source>> sources;
    sources.push_back(counted_source(store, paths));
    return h.start(std::move(sources),
                   {.quiet = 300ms, .longest = 2s, .full_pass = never, .rearm = never});
}

// Makes the store file `file` a link to "elsewhere/kept.db" under `home`, which SQLite then
// writes, with its log or journal beside it.
fs::path link_elsewhere(const TempDir& home, const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::create_directories(home / "elsewhere");
    fs::create_symlink(home / "elsewhere" / "kept.db", file);
    return home / "elsewhere" / "kept.db";
}

// Whether the dorvik action waiting for a decision has been published.
bool decision_published(Harness& h) {
    auto& events = h.events();
    return std::any_of(events.begin(), events.end(), [](const ev::CoreEvent& e) {
        return std::holds_alternative<ev::DorvikDecision>(e);
    });
}

// The stores of the SQLite sources, each kept open in WAL mode by a tool that never
// checkpoints, through the watcher with the real sources: the daemon's own reading of such a
// store (which opens its log for writing and closes it untouched, or makes it) starts no pass,
// nor does a commit to another store in a folder the source watches, while a commit to the
// source's own store is read at once, without a full pass. Also for a store that is a link to
// a file kept elsewhere, whose log SQLite keeps beside that file.
TEST(Watcher, ACommitThatStaysInTheWriteAheadLogStartsAPassOfItsSource) {
    struct Case {
        const tolvane::test::ToolStore& store;
        bool linked;
    };
    std::vector<Case> cases;
    for (const auto& store : tolvane::test::tool_stores) {
        cases.push_back({store, false});
        if (store.source == "whatsapp" || store.source == "dorvik") cases.push_back({store, true});
    }
    for (const auto& [store, linked] : cases) {
        SCOPED_TRACE(store.source + (linked ? " (linked)" : ""));
        const TempDir home;
        tolvane::test::ScopedEnv env(tools_under(home));
        const auto paths = tolvane::config::Paths::under(home.path());
        const fs::path file = linked ? link_elsewhere(home, home / store.file) : home / store.file;
        auto own = tolvane::test::held_in_wal_mode(file);
        own->exec(store.schema);
        auto other = tolvane::test::held_in_wal_mode(home / store.other);
        other->exec("CREATE TABLE t(x)");

        Harness h;
        auto sup = watch_store(h, store, paths);
        ASSERT_TRUE(eventually([&] { return h.db->item(store.first_item).has_value(); }, 20s));

        // Nothing written: the first pass's own reading starts no other.
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(CountedSource::passes.load(), 1);
        // Another store's commit: no pass either.
        other->exec("INSERT INTO t VALUES (1)");
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(CountedSource::passes.load(), 1);

        own->exec(store.commit);
        EXPECT_TRUE(eventually([&] { return h.db->item(store.committed_item).has_value(); }, 20s));
        if (store.source == "dorvik") {  // the action waiting for a decision is announced
            EXPECT_TRUE(eventually([&] { return decision_published(h); }));
        }

        // The tool closes the store: its checkpoint writes the store file and removes the log,
        // which starts a pass; that pass's reading makes the log again, which starts none.
        const int before = CountedSource::passes;
        own.reset();
        ASSERT_TRUE(eventually([&] { return CountedSource::passes > before; }, 20s));
        std::this_thread::sleep_for(500ms);
        const int after = CountedSource::passes;
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(CountedSource::passes.load(), after);
        EXPECT_TRUE(fs::exists(file.string() + "-wal"));
        sup.abort();
        EXPECT_TRUE(sup.wait_blocking(10s));
    }
}

// Another program that only reads a source's store opens it for writing (SQLite's default) and
// closes it with nothing changed, once per question it asks: no pass starts, whether the tool
// keeps its store open in WAL mode or the store is at rest with a rollback journal. A commit
// after them is still read.
TEST(Watcher, AnotherProgramsReadsOfAStoreStartNoPass) {
    for (const auto& store : tolvane::test::tool_stores) {
        for (const bool held : {true, false}) {
            SCOPED_TRACE(store.source + (held ? " (held in WAL mode)" : " (at rest)"));
            const TempDir home;
            tolvane::test::ScopedEnv env(tools_under(home));
            const auto paths = tolvane::config::Paths::under(home.path());
            const fs::path file = home / store.file;
            std::unique_ptr<tolvane::test::SqliteFile> own;
            if (held) {
                own = tolvane::test::held_in_wal_mode(file);
                own->exec(store.schema);
            } else {
                tolvane::test::SqliteFile(file).exec(store.schema);
            }

            Harness h;
            auto sup = watch_store(h, store, paths);
            ASSERT_TRUE(eventually([&] { return h.db->item(store.first_item).has_value(); }, 20s));
            std::this_thread::sleep_for(500ms);
            ASSERT_EQ(CountedSource::passes.load(), 1);

            // Ten questions, each from a program of its own, as a dashboard polls.
            for (int i = 0; i < 10; ++i) {
                auto answer = tolvane::test::run(
                    {"sqlite3", file.string(), "SELECT count(*) FROM sqlite_master"});
                ASSERT_EQ(answer.status, 0) << answer.err;
                std::this_thread::sleep_for(100ms);
            }
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(CountedSource::passes.load(), 1);

            if (held)
                own->exec(store.commit);
            else
                tolvane::test::SqliteFile(file).exec(store.commit);
            EXPECT_TRUE(
                eventually([&] { return h.db->item(store.committed_item).has_value(); }, 20s));
            sup.abort();
            EXPECT_TRUE(sup.wait_blocking(10s));
        }
    }
}

// How a tool writes its store.
enum class Journal { wal, rollback };

// A tool on a slow disk, whose every sync takes `sync`, keeps `store` open and commits to it
// once: the commit is read soon after it shows, while the tool stays open and writes nothing
// more, and the dorvik action it adds is announced. `linked`: the store is a link to a file
// kept elsewhere.
void read_once_shown(const tolvane::test::ToolStore& store, Journal journal, bool linked,
                     std::chrono::milliseconds sync) {
    SCOPED_TRACE(store.source + (journal == Journal::wal ? " in WAL mode" : " with a journal") +
                 (linked ? " (linked)" : "") + ", sync of " + std::to_string(sync.count()) + " ms");
    const TempDir home;
    tolvane::test::ScopedEnv env(tools_under(home));
    const auto paths = tolvane::config::Paths::under(home.path());
    const fs::path file = home / store.file;
    if (linked) link_elsewhere(home, file);
    const char* vfs = tolvane::test::slow_sync_vfs(sync);
    auto own = journal == Journal::wal ? tolvane::test::held_in_wal_mode(file, vfs)
                                       : std::make_unique<tolvane::test::SqliteFile>(file, vfs);
    own->exec(store.schema);
    own->exec("PRAGMA synchronous=FULL");  // SQLite's default: a commit waits for its syncs

    Harness h;
    auto sup = watch_store(h, store, paths);
    ASSERT_TRUE(eventually([&] { return h.db->item(store.first_item).has_value(); }, 20s));

    const auto begun = std::chrono::steady_clock::now();
    own->exec(store.commit);  // returns once the commit shows
    EXPECT_GE(std::chrono::steady_clock::now() - begun, sync);
    EXPECT_TRUE(eventually([&] { return h.db->item(store.committed_item).has_value(); }, 8s));
    if (store.source == "dorvik") {
        EXPECT_TRUE(eventually([&] { return decision_published(h); }, 8s));
    }
    sup.abort();
    EXPECT_TRUE(sup.wait_blocking(10s));
}

// In WAL mode a commit is written to the log, which starts a pass, but marked as committed only
// once the log is synced, after that pass has read the store: it is read once it shows, also
// when the sync outlasts the longest wait of a burst.
TEST(Watcher, ACommitWhoseSyncOutlastsThePassItsLogStartedIsReadOnceItShows) {
    for (const auto& store : tolvane::test::tool_stores) {
        read_once_shown(store, Journal::wal, false, 1s);
        if (store.source == "whatsapp" || store.source == "dorvik")
            read_once_shown(store, Journal::wal, true, 1s);
        if (store.source == "wendril" || store.source == "dorvik")
            read_once_shown(store, Journal::wal, false, 2500ms);
    }
}

// With a rollback journal, the store file is written, which starts a pass, and then synced while
// the tool holds it locked: a sync longer than that pass waits for the lock leaves it unread.
// The commit ends when the journal is removed, and is read then.
TEST(Watcher, ACommitWhoseSyncOutlastsThePassItsStoreWriteStartedIsReadOnceItEnds) {
    for (const auto& store : tolvane::test::tool_stores) {
        if (store.source == "wendril" || store.source == "dorvik")
            read_once_shown(store, Journal::rollback, false, 3s);
        if (store.source == "dorvik") read_once_shown(store, Journal::rollback, true, 3s);
    }
}

TEST(Watcher, FullPassesFailuresAndBugs) {
    Harness h;
    auto rec = std::make_shared<Record>();
    rec->behaviour = [](int pass, std::vector<ev::CoreEvent>& queue) -> std::size_t {
        switch (pass) {
            case 0:  // a failure: logged, its events still published
                queue.push_back(ev::Announcement{"after failure"});
                throw tolvane::Error("disk gone");
            case 1:  // a bug: logged, its events kept for later
                queue.push_back(ev::Announcement{"kept"});
                throw std::logic_error("index out of range");
            case 2:
                return 2;
            default:
                return 0;
        }
    };
    auto sup = h.start(one(std::make_unique<FakeSource>("fake", std::vector<fs::path>{}, rec)),
                       {.quiet = 50ms, .longest = 1s, .full_pass = 100ms, .rearm = never});
    ASSERT_TRUE(eventually([&] { return rec->count() >= 4; }));
    for (auto& p : rec->passes)
        EXPECT_TRUE(p.empty());

    EXPECT_TRUE(h.logged("reindex failed: disk gone"));
    EXPECT_TRUE(h.logged("reindex interrupted (panic), retrying on the next pass"));
    EXPECT_TRUE(h.logged("count=none"));
    auto& events = h.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], ev::CoreEvent(ev::Announcement{"after failure"}));
    EXPECT_EQ(events[1], ev::CoreEvent(ev::ItemsIndexed{"fake", 2}));  // its own first
    EXPECT_EQ(events[2], ev::CoreEvent(ev::Announcement{"kept"}));
}

TEST(Watcher, ItemsIndexedIsAddedOnlyWhenTheSourceAnnouncedNoneForItself) {
    struct Case {
        std::size_t count;
        std::vector<ev::CoreEvent> queued;
        std::vector<ev::CoreEvent> published;
    };
    const std::vector<Case> cases = {
        {3, {}, {ev::ItemsIndexed{"fake", 3}}},
        {3, {ev::ItemsIndexed{"fake", 5}}, {ev::ItemsIndexed{"fake", 5}}},
        {3,
         {ev::ItemsIndexed{"other", 1}},
         {ev::ItemsIndexed{"fake", 3}, ev::ItemsIndexed{"other", 1}}},
        {0, {}, {}},
        {0, {ev::Announcement{"x"}}, {ev::Announcement{"x"}}},
    };
    Harness h;
    auto rec = std::make_shared<Record>();
    rec->behaviour = [&](int pass, std::vector<ev::CoreEvent>& queue) -> std::size_t {
        if (pass >= static_cast<int>(cases.size())) return 0;
        for (auto& e : cases[pass].queued)
            queue.push_back(e);
        return cases[pass].count;
    };
    auto sup = h.start(one(std::make_unique<FakeSource>("fake", std::vector<fs::path>{}, rec)),
                       {.quiet = 50ms, .longest = 1s, .full_pass = 50ms, .rearm = never});
    ASSERT_TRUE(eventually([&] { return rec->count() > cases.size(); }));
    sup.abort();
    ASSERT_TRUE(sup.wait_blocking(10s));

    std::vector<ev::CoreEvent> expected;
    for (auto& c : cases)
        expected.insert(expected.end(), c.published.begin(), c.published.end());
    auto& got = h.events();
    EXPECT_EQ(std::vector<ev::CoreEvent>(got.begin(), got.end()), expected);
}

TEST(Watcher, PassesOfOneSourceNeverOverlapWhileSourcesRunInParallel) {
    Harness h;
    std::atomic<int> global_active{0}, global_max{0};
    std::vector<std::shared_ptr<Record>> recs;
    std::vector<std::unique_ptr<tolvane::sources::Source>> sources;
    for (const char* name : {"one", "two"}) {
        auto rec = std::make_shared<Record>();
        rec->pass_time = 150ms;
        rec->global_active = &global_active;
        rec->global_max = &global_max;
        fs::create_directories(h.dir / name);
        sources.push_back(
            std::make_unique<FakeSource>(name, std::vector<fs::path>{h.dir / name}, rec));
        recs.push_back(rec);
    }
    // Full-pass ticks far faster than a pass: they pile up while a pass runs.
    auto sup = h.start(std::move(sources),
                       {.quiet = 20ms, .longest = 100ms, .full_pass = 30ms, .rearm = never});
    for (int i = 0; i < 10; ++i) {
        write_file(h.dir / "one" / "f.json", std::to_string(i));
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(eventually([&] { return recs[0]->count() >= 4 && recs[1]->count() >= 4; }));
    sup.abort();
    ASSERT_TRUE(sup.wait_blocking(10s));
    EXPECT_EQ(recs[0]->max_active.load(), 1);
    EXPECT_EQ(recs[1]->max_active.load(), 1);
    EXPECT_EQ(global_max.load(), 2);
}

TEST(Watcher, AbortEndsTheTasksAndARunningPassFinishes) {
    Harness h;
    auto rec = std::make_shared<Record>();
    rec->pass_time = 300ms;
    std::atomic<bool> finished_pass{false};
    rec->behaviour = [&](int, std::vector<ev::CoreEvent>&) -> std::size_t {
        finished_pass = true;
        return 1;
    };
    auto sup = h.start(one(std::make_unique<FakeSource>("fake", std::vector<fs::path>{}, rec)),
                       {.quiet = 50ms, .longest = 1s, .full_pass = never, .rearm = never});
    ASSERT_TRUE(eventually([&] { return rec->active.load() == 1; }));
    sup.abort();
    ASSERT_TRUE(sup.wait_blocking(10s));
    EXPECT_TRUE(eventually([&] { return finished_pass.load(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec->count(), 1u);
    EXPECT_TRUE(h.events().empty());  // the aborted pass's result is dropped
}

TEST(Watcher, OnlyTheClaudeSourceIsWatchedRecursively) {
    Harness h;
    std::vector<std::shared_ptr<Record>> recs;
    std::vector<std::unique_ptr<tolvane::sources::Source>> sources;
    for (const char* name : {"claude", "brisko"}) {
        fs::create_directories(h.dir / name / "project" / "sub");
        auto rec = std::make_shared<Record>();
        sources.push_back(
            std::make_unique<FakeSource>(name, std::vector<fs::path>{h.dir / name}, rec));
        recs.push_back(rec);
    }
    auto sup = h.start(std::move(sources),
                       {.quiet = 50ms, .longest = 1s, .full_pass = never, .rearm = never});
    ASSERT_TRUE(eventually([&] { return recs[0]->count() == 1 && recs[1]->count() == 1; }));

    write_file(h.dir / "claude" / "project" / "sub" / "t.jsonl", "{}");
    write_file(h.dir / "brisko" / "project" / "sub" / "t.json", "{}");
    ASSERT_TRUE(eventually([&] { return recs[0]->count() == 2; }));
    EXPECT_EQ(recs[0]->pass(1),
              (std::vector<fs::path>{h.dir / "claude" / "project" / "sub" / "t.jsonl"}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recs[1]->count(), 1u);
}
