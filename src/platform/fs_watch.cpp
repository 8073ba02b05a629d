// File-change notification on inotify: one inotify descriptor and one reading thread per
// watcher. The thread sleeps in poll(2) on the inotify descriptor and an eventfd, written by
// the destructor to stop it and by `add` to hand over what it found; it wakes on a timer only
// while it follows a store's log after a write to it (below).
//
// DESIGN. inotify watches inodes, one level deep. A folder watch path is one watch on the
// folder; a recursive one adds a watch per subfolder, and the reading thread adds watches for
// subfolders that appear later (created or moved in), reporting their entries as changed so
// that files written before the watch existed are not missed. A file watch path is a watch on
// its parent folder filtered on the file's name, which survives the file being replaced by a
// rename (atomic writes), as a path-based watch does; when a folder appears under that name,
// the filter would hide what it holds, so the path is handed back to be added as a folder.
// Several watch paths may share one folder's watch: the watch's record merges them. A queue
// overflow reports every watch path, and scans the recursive ones again, since folders made
// while events were dropped have no watch yet; a folder no longer at its path is handled as if
// its IN_IGNORED had come, since that event may have been dropped too. A watch path added with
// `report` (one that comes back) is reported with what it holds: the caller's thread queues
// those paths and wakes the reading thread, which hands them over as a batch.
//
// Links. A watch path may be a link (a projects folder moved elsewhere and linked back, a store
// kept elsewhere and linked into its folder) and is followed. A folder is watched where it
// leads. A file keeps the watch on its own folder, filtered on its name, which sees the link
// made anew, and adds one on the folder it leads to, at the end of its links, filtered on the
// name it leads to, which sees what is written there; both report the watch path. Nothing below
// a watch path is followed: a link there could lead anywhere, up to a system folder of
// thousands of subfolders that would use up the user's inotify watches. The walk enters each
// folder through the descriptor of the folder that listed it, never by its path; every watch
// below a watch path is made with IN_DONT_FOLLOW and checked against the folder the walk
// listed, since a folder on the way may have become a link meanwhile; and a record's place is
// checked with lstat below a watch path, so a folder replaced by a link counts as gone.
//
// Where a watch path leads is noted when it is added (device and inode of the folder, or for a
// file of its folder and of the folder at the end of its links, with the name there; not the
// file's own inode, which each replacement by renaming changes while its watch still serves).
// No event says that a link was pointed elsewhere or that a filesystem was mounted over a
// folder, so `take_stale` compares on demand: a watch path that leads elsewhere now is dropped
// from every watch that served it, a watch left serving none is removed with the watches of
// its tree, and the caller adds the path again. A watch path lost or added again is dropped
// the same way, so that nothing stays watched where it no longer leads.
//
// A file opened for writing and closed with nothing written is no change: a program that only
// reads a SQLite store opens it for reading and writing (SQLite's default) and closes it so at
// each question. Each entry's size and modification time are noted at every event of it, and a
// close (IN_CLOSE_WRITE) is reported only when they moved since: a write that inotify does not
// report (through a mapping) moves them, a write it reports was reported. An entry never seen
// counts as written only when it was modified after its folder's watch was made.
//
// A store in WAL mode commits in three steps: its frames are written to the log (reported), the
// log is synced, and only then is the commit marked in the WAL index ("-shm"), through a shared
// mapping, which no event tells. On a slow disk the pass that the log's write started reads the
// store before that mark. So after each write to a log, the thread looks at the index's header
// (SQLite's documented WAL-index format) every `look_period`, for `follow_time`, and reports a
// commit that shows there as a write of the log. Only then does poll(2) wait with a time-out.
// A store with a rollback journal ("-journal") is locked while its file is synced, and the
// commit ends when the journal is removed (or cut, or its header written over): those count as
// writes of the journal, which is reported as the watch path's.
//
// A watch follows its inode, not its path. When a watched folder is removed, the kernel ends
// its watch (IN_IGNORED); when it is moved away (IN_MOVE_SELF and no longer found at its
// path), the watch is removed here, with those of the folders below it, so that it reports
// nothing under a path it has left. A watch path whose watch ends this way is reported as
// changed and handed back through `take_lost`. A folder below a recursive watch path needs no
// such care: its parent's watch sees it come back and watches it again. A folder moved within
// a recursive tree keeps its watch (the same inode gives the same watch descriptor), which
// then stands for its new path.
#include "platform/fs_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

// Changes only: no IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE.
constexpr std::uint32_t change_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF;

using Clock = std::chrono::steady_clock;

// How long a store's log is followed after a write to it, looking for its commit in the WAL
// index, and how often the index is looked at meanwhile. A commit whose sync takes longer shows
// at the next write to the log, or at the next full pass.
constexpr auto follow_time = std::chrono::seconds(30);
constexpr auto look_period = std::chrono::milliseconds(250);

bool operator==(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
bool operator<=(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// What an entry's content looked like when last seen.
struct Content {
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Content&) const = default;
};

// The last commit that a WAL index shows: the bytes of its header (SQLite's documented
// WAL-index format, https://www.sqlite.org/walformat.html) from the last committed frame to the
// log's salt, which every commit and every restart of the log change. The change counter is
// left out: rebuilding the index (a connection that finds no other one open) resets it.
using Commit = std::array<unsigned char, 24>;

// What reading a WAL index gave.
enum class Index { shown, none, torn };

// Reads the commit that the WAL index at `path` shows into `out`. `none` when there is no such
// index (missing, not a regular file, too short, not set up); `torn` while it is being written
// (its two header copies differ).
Index read_commit(const fs::path& path, Commit& out) {
    constexpr std::size_t header = 48, first = 16;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Index::none;
    std::array<unsigned char, 2 * header> bytes{};
    struct stat st {};
    ssize_t got = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                      ? ::pread(fd, bytes.data(), bytes.size(), 0)
                      : -1;
    ::close(fd);
    if (got != static_cast<ssize_t>(bytes.size())) return Index::none;
    if (bytes[12] == 0) return Index::none;  // isInit: not set up (yet, or again)
    if (std::memcmp(bytes.data(), bytes.data() + header, header) != 0) return Index::torn;
    std::memcpy(out.data(), bytes.data() + first, out.size());
    return Index::shown;
}

// A folder's identity, to tell whether a path still names the folder that was watched (or a
// watch path, whether it still leads to the same thing).
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

// `follow`: a link at `dir` is followed (a watch path), else it is the link's own identity.
std::optional<FolderId> folder_id(const fs::path& dir, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

// A path's parent folder, "." for a path without one.
fs::path folder_of(const fs::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// `path` with `suffix` added to its name: the write-ahead log ("-wal") or the rollback journal
// ("-journal") that SQLite keeps for a store at `path`.
fs::path log_of(const fs::path& path, std::string_view suffix = "-wal") {
    fs::path log = path;
    log += suffix;
    return log;
}

// `path` with the links at its last component followed (as many as the system follows): the
// file it leads to, by a path whose folders may still hold links. `path` when it is no link.
fs::path link_target(const fs::path& path) {
    constexpr int max_links = 40;
    fs::path at = path;
    for (int i = 0; i < max_links; ++i) {
        std::error_code ec;
        auto next = fs::read_symlink(at, ec);
        if (ec) break;  // not a link, or gone
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return at;
}

// Where a watch path leads: a folder's identity; a file's folder, and the folder and name at
// the end of its links (the same for a file that is no link).
struct Place {
    FolderId at;
    FolderId folder;
    std::string name;
    bool operator==(const Place&) const = default;
};

std::optional<Place> place_of(const fs::path& path, bool folder) {
    if (folder) {
        auto id = folder_id(path, true);
        if (!id) return std::nullopt;
        return Place{*id, {}, {}};
    }
    auto target = link_target(path);
    auto at = folder_id(folder_of(path), true);
    auto there = folder_id(folder_of(target), true);
    if (!at || !there) return std::nullopt;
    return Place{*at, *there, target.filename().string()};
}

// A watch path, and where it led when its watches were made.
struct Root {
    fs::path path;
    bool folder = false;
    bool recursive = false;
    Place place;
};

// What one inotify watch (a folder) stands for.
struct Watch {
    fs::path dir;
    std::optional<FolderId> id;  // the folder's identity when it was watched at `dir`
    bool follow = false;         // `dir` is a watch path, a watched file's folder or the folder
                                 // a file link leads to, which may be a link; below a watch
                                 // path, no link is followed
    bool whole = false;          // every entry counts (a folder watch path)
    bool recursive = false;      // subfolders get watches too
    std::map<std::string, std::vector<fs::path>> files;  // otherwise only these entries, by
                                                         // name, each reported as the file
                                                         // watch paths it stands for
    // The write-ahead logs and rollback journals that SQLite keeps beside watched files (where
    // a link leads), by name, each reported as the log of the file watch paths it stands for:
    // "-wal" or "-journal" added to their names.
    std::map<std::string, std::vector<fs::path>> logs;
    std::vector<fs::path> roots;  // the watch paths that rely on this watch
    timespec made_at{};           // when the watch was made (the system's clock)

    // Whether `dir` still names the folder this watch is on.
    bool in_place() const { return id && folder_id(dir, follow) == id; }
};

// A descriptor, closed with its last owner.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Whether `path` is `dir` or lies below it, component by component.
bool within(const fs::path& path, const fs::path& dir) {
    auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return d == dir.end();
}

}  // namespace

void for_each_below(const fs::path& dir, const std::function<void(const WalkEntry&)>& visit,
                    bool follow_dir) {
    // Not recursive_directory_iterator: it ends the whole walk at the first folder it cannot
    // enter, and it enters a folder by its path, which may have become a link since it was
    // listed. Here each folder is opened through the descriptor of the folder that listed it,
    // without following a link, and one that fails is just left out. A descriptor stays open
    // while subfolders of its folder wait to be entered: as many as the tree is deep.
    struct ToList {
        std::shared_ptr<Fd> parent;  // none for `dir`
        std::string name;            // in `parent`
        fs::path path;
    };
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    std::vector<ToList> to_list;
    to_list.push_back({nullptr, {}, dir});
    while (!to_list.empty()) {
        ToList folder = std::move(to_list.back());
        to_list.pop_back();
        int fd = folder.parent
                     ? ::openat(folder.parent->get(), folder.name.c_str(), flags | O_NOFOLLOW)
                     : ::open(dir.c_str(), follow_dir ? flags : flags | O_NOFOLLOW);
        folder.parent.reset();
        if (fd < 0) continue;  // gone, now a file or a link, or not readable
        auto self = std::make_shared<Fd>(fd);

        // List through a descriptor of its own, closed with the listing; `self` stays open
        // for the subfolders.
        int list_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (list_fd < 0) continue;
        std::unique_ptr<DIR, CloseDir> listing(::fdopendir(list_fd));
        if (!listing) {
            ::close(list_fd);
            continue;
        }
        std::vector<ToList> subfolders;
        while (const dirent* e = ::readdir(listing.get())) {  // null at the end or on an error
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            WalkEntry entry{folder.path / e->d_name};
            struct stat st {};
            if ((e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) &&
                ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                entry.folder = true;
                entry.dev = st.st_dev;
                entry.ino = st.st_ino;
            }
            visit(entry);
            if (entry.folder) subfolders.push_back({self, e->d_name, std::move(entry.path)});
        }
        // Listed in their order: the first subfolder found is entered first.
        to_list.insert(to_list.end(), std::make_move_iterator(subfolders.rbegin()),
                       std::make_move_iterator(subfolders.rend()));
    }
}

struct FsWatcher::Impl {
    Handler handler;
    int inotify_fd = -1;
    int wake_fd = -1;
    std::thread reader;

    std::atomic<bool> stopping{false};  // the destructor's wake-up asks the thread to end

    std::mutex mu;
    std::map<int, Watch> watches;  // by watch descriptor
    std::vector<Root> roots;       // every path watched now, in the order added
    std::vector<fs::path> lost;    // watch paths whose watch has gone, for take_lost
    std::vector<Change> reported;  // found by `add`, for the thread to hand over
    // The content last seen of each entry that events named, by watch and name.
    std::map<std::pair<int, std::string>, Content> seen;

    // A store's log followed after a write to it. The reading thread's alone.
    struct Follow {
        fs::path index;               // the store's WAL index, beside the log
        std::vector<fs::path> roots;  // the file watch paths whose log it is
        std::optional<Commit> last;   // the commit the index showed when last read
        Clock::time_point until;
    };
    std::map<fs::path, Follow> follows;  // by the log's path, where it lies
    Clock::time_point next_look;

    ~Impl() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Adds (or merges into) the watch of folder `dir`; its descriptor, or -1 when refused.
    // With `follow` (a watch path, or a watched file's folder) a link at `dir` is followed;
    // otherwise it is refused, and with `listed`, so is a `dir` that no longer names the
    // folder the walk listed (a folder on the way became a link: the path leads elsewhere).
    // A watch made here, not merged, is added to `made` when given.
    int watch_dir(const fs::path& dir, bool whole, bool recursive, bool follow,
                  std::optional<FolderId> listed = std::nullopt, std::vector<int>* made = nullptr) {
        // The watch and its record are made under one lock: were the folder removed between
        // the two, its IN_IGNORED could be handled first and leave a record of a dead watch.
        std::lock_guard lock(mu);
        const std::uint32_t mask = change_mask | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW);
        int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), mask);
        if (wd < 0) return -1;
        auto id = folder_id(dir, follow);
        auto it = watches.find(wd);
        if (listed && id != listed) {
            // A watch of its own on whatever lies behind: removed (its IN_IGNORED finds no
            // record). A watch that serves already stays as it is.
            if (it == watches.end()) ::inotify_rm_watch(inotify_fd, wd);
            return -1;
        }
        if (made && it == watches.end()) made->push_back(wd);
        if (it == watches.end()) ::clock_gettime(CLOCK_REALTIME, &watches[wd].made_at);
        auto& w = it == watches.end() ? watches[wd] : it->second;
        // A new watch, or a watched folder that moved here: it stands for this path now.
        if (w.dir.empty() || (w.dir != dir && !w.in_place())) {
            w.dir = dir;
            w.id = id;
        }
        w.follow = w.follow || follow;
        w.whole = w.whole || whole;
        w.recursive = w.recursive || recursive;
        return wd;
    }

    // The folder watched at `dir` has moved: removes its watch and those of the folders below
    // it, except the ones still found at their paths (moved back, or moved within a watched
    // tree and watched there). Each removed watch then ends with IN_IGNORED.
    void unwatch_moved(const fs::path& dir) {
        std::vector<int> gone;
        {
            std::lock_guard lock(mu);
            for (const auto& [wd, w] : watches)
                if (within(w.dir, dir) && !w.in_place()) gone.push_back(wd);
        }
        for (int wd : gone)
            ::inotify_rm_watch(inotify_fd, wd);
    }

    // Watches every folder below `dir`; appends what it finds to `found` when given. `dir`
    // is followed when it is a link only with `follow_dir` (a watch path).
    void watch_below(const fs::path& dir, std::vector<Change>* found, bool follow_dir) {
        for_each_below(
            dir,
            [&](const WalkEntry& entry) {
                if (found) found->push_back({entry.path});
                if (entry.folder)
                    watch_dir(entry.path, true, true, false, FolderId{entry.dev, entry.ino});
            },
            follow_dir);
    }

    void run() {
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        alignas(inotify_event) char buf[64 * 1024];
        while (true) {
            int timeout = -1;  // no time-out unless a log is followed
            if (!follows.empty()) {
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_look - Clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
            }
            int n = ::poll(fds, 2, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::vector<Change> changed;
            if (fds[1].revents) {  // asked to stop, or `add` found paths to report
                if (stopping) return;
                std::uint64_t count;
                while (::read(wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
                }
                std::lock_guard lock(mu);
                changed = std::exchange(reported, {});
            }
            if (fds[0].revents && !(fds[0].revents & POLLIN)) return;  // the descriptor failed
            while (fds[0].revents & POLLIN) {
                ssize_t len = ::read(inotify_fd, buf, sizeof buf);
                if (len < 0 && errno == EINTR) continue;
                if (len <= 0) break;  // EAGAIN: drained
                for (char* p = buf; p < buf + len;) {
                    auto* ev = reinterpret_cast<inotify_event*>(p);
                    handle(*ev, changed);
                    p += sizeof(inotify_event) + ev->len;
                }
            }
            if (!follows.empty() && Clock::now() >= next_look) look_at_logs(changed);
            if (!changed.empty()) handler(std::move(changed));
        }
    }

    // Follows the log `log` (where it lies) of the file watch paths `roots` after a write to
    // it: for `follow_time` from now, its store's WAL index is looked at for a commit.
    void follow(const fs::path& log, const std::vector<fs::path>& roots) {
        const auto now = Clock::now();
        if (follows.empty()) next_look = now + look_period;
        auto [it, fresh] = follows.try_emplace(log);
        Follow& f = it->second;
        if (fresh) {
            auto name = log.filename().string();
            f.index = log.parent_path() / (name.substr(0, name.size() - 4) + "-shm");
            // A torn index is being written: read again, as SQLite does.
            Commit commit;
            Index read = Index::torn;
            for (int i = 0; i < 100 && read == Index::torn; ++i)
                read = read_commit(f.index, commit);
            if (read == Index::shown) f.last = commit;
        }
        f.roots = roots;
        f.until = now + follow_time;
    }

    // Looks at the WAL index of each followed log: a commit that shows there, other than the
    // one it showed before, is reported as a write of the log. A log followed for long enough
    // is let go, and so is one whose index has gone (its writer has closed the store). The
    // index that a reader then makes anew, from an empty log, shows no commit to read.
    void look_at_logs(std::vector<Change>& changed) {
        const auto now = Clock::now();
        for (auto it = follows.begin(); it != follows.end();) {
            Follow& f = it->second;
            Commit commit;
            const Index read = read_commit(f.index, commit);
            if (read == Index::shown) {
                if (f.last && *f.last != commit)
                    for (const auto& root : f.roots)
                        changed.push_back({log_of(root), true, true});
                f.last = commit;
            }
            it = read == Index::none || now >= f.until ? follows.erase(it) : std::next(it);
        }
        next_look = now + look_period;
    }

    // Whether the folder `dir` lies in the tree of a recursive watch path. Under `mu`.
    bool in_tree(const fs::path& dir) const {
        return std::any_of(roots.begin(), roots.end(), [&](const Root& r) {
            return r.folder && r.recursive && within(dir, r.path);
        });
    }

    // Drops the record of watch `wd` and what was seen through it. Under `mu`.
    void drop(int wd) {
        watches.erase(wd);
        std::erase_if(seen, [&](const auto& entry) { return entry.first.first == wd; });
    }

    // Drops watch path `root` from every watch that serves it. A watch left serving none is
    // removed, with the watches of the folders below it when it was a tree's, unless another
    // watch path's tree covers them; their IN_IGNORED then finds no record. A watch that still
    // serves others reports what they ask, no more. Under `mu`.
    void unregister(const fs::path& root) {
        std::erase_if(roots, [&](const Root& r) { return r.path == root; });
        std::vector<fs::path> trees;
        std::set<int> gone;
        for (auto& [wd, w] : watches) {
            if (std::erase(w.roots, root) == 0) continue;
            for (auto* entries : {&w.files, &w.logs})
                for (auto f = entries->begin(); f != entries->end();) {
                    std::erase(f->second, root);
                    f = f->second.empty() ? entries->erase(f) : std::next(f);
                }
            const bool tree = w.recursive;
            w.whole = w.recursive = in_tree(w.dir);
            for (const auto& r : roots)
                if (r.folder &&
                    std::find(w.roots.begin(), w.roots.end(), r.path) != w.roots.end()) {
                    w.whole = true;
                    w.recursive = w.recursive || r.recursive;
                }
            if (w.roots.empty() && !w.whole) {
                gone.insert(wd);
                if (tree) trees.push_back(w.dir);
            }
        }
        // Named, not a structured binding: the lambda captures the folder, which clang before
        // 16 refuses of a binding.
        for (const auto& entry : watches) {
            const fs::path& dir = entry.second.dir;
            if (entry.second.roots.empty() && !in_tree(dir) &&
                std::any_of(trees.begin(), trees.end(),
                            [&](const fs::path& t) { return within(dir, t); }))
                gone.insert(entry.first);
        }
        for (int wd : gone) {
            ::inotify_rm_watch(inotify_fd, wd);
            drop(wd);
        }
    }

    // Watch paths watched no more: dropped from every watch, reported, and handed back
    // through `take_lost`. Under `mu`.
    void lose(const std::vector<fs::path>& paths, std::vector<Change>& changed) {
        for (const auto& root : paths) {
            unregister(root);
            changed.push_back({root});
            lost.push_back(root);
        }
    }

    // Drops the record of a watch that has ended, and its watch paths (`lose`). Under `mu`.
    void forget(int wd, std::vector<Change>& changed) {
        auto it = watches.find(wd);
        if (it == watches.end()) return;
        lose(std::vector<fs::path>(it->second.roots), changed);
        drop(wd);  // when a tree still covers it: it has ended all the same
    }

    // The watched file `name` of the watch `wd` has become a folder: its watch paths are
    // watched no more (`lose`), to be added again as folders. Under `mu`.
    void lose_files(int wd, const std::string& name, std::vector<Change>& changed) {
        auto it = watches.find(wd);
        if (it == watches.end()) return;
        auto file = it->second.files.find(name);
        if (file == it->second.files.end()) return;
        lose(std::vector<fs::path>(file->second), changed);
    }

    // Whether the entry `name` of `dir` is a folder now (a link to one counts: a watch path
    // is followed).
    static bool is_folder(const fs::path& dir, const std::string& name) {
        std::error_code ec;
        return fs::is_directory(dir / name, ec);
    }

    // Wakes the reading thread (to stop, or to hand over `reported`).
    void wake() {
        std::uint64_t one = 1;
        while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // Notes the content of the entry at `path` of watch `w` that the event `ev` names. False
    // for a file opened for writing and closed with nothing written: its size and modification
    // time as at its last event, or, never seen, not modified since the watch was made. A file
    // gone meanwhile counts as written (its removal is reported anyway).
    bool note_content(const inotify_event& ev, const Watch& w, const fs::path& path) {
        const auto key = std::make_pair(ev.wd, path.filename().string());
        if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
            std::lock_guard lock(mu);
            seen.erase(key);
            return true;
        }
        if (!(ev.mask & (IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE))) return true;
        struct stat st {};
        const bool found = ::lstat(path.c_str(), &st) == 0;
        std::lock_guard lock(mu);
        if (!found) {
            seen.erase(key);
            return true;
        }
        const Content now{st.st_size, st.st_mtim};
        auto [it, fresh] = seen.try_emplace(key, now);
        const bool moved = fresh ? !(now.mtime <= w.made_at) : !(it->second == now);
        it->second = now;
        return !(ev.mask & IN_CLOSE_WRITE) || moved;
    }

    void handle(const inotify_event& ev, std::vector<Change>& changed) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Events were dropped: any watch path may have changed, and folders made meanwhile
            // in a recursive tree have no watch. Watch them, and report what the trees hold.
            std::vector<fs::path> trees;
            {
                std::lock_guard lock(mu);
                for (const auto& r : roots)
                    changed.push_back({r.path});
                // The end of a watch may be among what was dropped. A folder no longer at its
                // path has its watch removed (its IN_IGNORED follows), or, when the kernel has
                // ended that watch already, its record is dropped here.
                std::vector<int> ended;
                for (const auto& [wd, w] : watches)
                    if (!w.in_place() && ::inotify_rm_watch(inotify_fd, wd) != 0)
                        ended.push_back(wd);
                for (int wd : ended)
                    forget(wd, changed);
                // So may the creation of a folder in place of a watched file.
                std::vector<std::pair<int, std::string>> now_folders;
                for (const auto& [wd, w] : watches)
                    for (const auto& [name, paths] : w.files)
                        if (is_folder(w.dir, name)) now_folders.emplace_back(wd, name);
                for (const auto& [wd, name] : now_folders)
                    lose_files(wd, name, changed);
                for (const auto& [wd, w] : watches)
                    if (w.recursive) trees.insert(trees.end(), w.roots.begin(), w.roots.end());
            }
            for (const auto& tree : trees)
                watch_below(tree, &changed, true);
            return;
        }
        Watch w;
        {
            std::lock_guard lock(mu);
            auto it = watches.find(ev.wd);
            if (it == watches.end()) return;
            if (ev.mask & IN_IGNORED) {  // the folder is gone or the watch was removed
                forget(ev.wd, changed);
                return;
            }
            w = it->second;
        }
        if (ev.mask & IN_MOVE_SELF) unwatch_moved(w.dir);
        std::string name = ev.len ? std::string(ev.name) : std::string();
        auto file = w.files.find(name);
        auto log = w.logs.find(name);
        if (!w.whole && file == w.files.end() && log == w.logs.end()) return;
        fs::path path = name.empty() ? w.dir : w.dir / name;
        if (!name.empty() && !(ev.mask & IN_ISDIR) && !note_content(ev, w, path)) return;
        // A close that gets here wrote what no other event told.
        const bool written = ev.mask & (IN_MODIFY | IN_CLOSE_WRITE);
        const bool removed = ev.mask & (IN_DELETE | IN_MOVED_FROM);
        const bool wal = log != w.logs.end() && name.ends_with("-wal");
        if (wal && written) follow(path, log->second);
        // A log removed: its writer has closed the store (copying the log into it, a write
        // reported as such), and the index goes with it.
        if (wal && removed) follows.erase(path);
        if (w.whole) changed.push_back({path, written});
        if (file != w.files.end())  // the file watch paths this entry stands for
            for (const auto& root : file->second)
                if (!w.whole || root != path) changed.push_back({root, written});
        if (log != w.logs.end()) {  // the logs of the file watch paths it stands for
            // A journal's removal (or its log's) counts as a write: it ends a commit.
            const std::string_view suffix = wal ? "-wal" : "-journal";
            for (const auto& root : log->second)
                changed.push_back({log_of(root, suffix), written || removed, true});
        }
        if (file != w.files.end() && (ev.mask & (IN_CREATE | IN_MOVED_TO)) &&
            is_folder(w.dir, name)) {
            std::lock_guard lock(mu);
            lose_files(ev.wd, name, changed);
        }
        if (w.recursive && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
            // A new subfolder: watch it and everything below, and report what is already there.
            // Not through a folder that is no longer where it was watched (replaced by a link,
            // say): its path leads elsewhere now. Nor when the subfolder has become a link.
            if (w.in_place() && watch_dir(path, true, true, false) >= 0)
                watch_below(path, &changed, false);
        }
    }
};

FsWatcher::FsWatcher(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl_->inotify_fd < 0)
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    impl_->reader = std::thread([impl = impl_.get()] { impl->run(); });
}

FsWatcher::~FsWatcher() {
    impl_->stopping = true;
    impl_->wake();
    impl_->reader.join();
}

bool FsWatcher::add(const fs::path& path, bool recursive, bool report) {
    std::error_code ec;
    auto status = fs::status(path, ec);  // a watch path that is a link is followed
    if (ec || !fs::exists(status)) return false;
    const bool folder = fs::is_directory(status);
    // Where it leads, read before its watches are made: should that change meanwhile,
    // `take_stale` finds the path stale and it is made again, rather than never.
    auto place = place_of(path, folder);
    if (!place) return false;
    {
        // Added again: nothing is kept of where it led before.
        std::lock_guard lock(impl_->mu);
        impl_->unregister(path);
    }

    // The watches it needs, each with the entry it is filtered on (none: the whole folder).
    std::vector<std::pair<int, std::string>> needs;
    std::vector<int> made;
    std::vector<Change> found{{path}};
    if (folder) {
        needs.emplace_back(impl_->watch_dir(path, true, recursive, true, std::nullopt, &made),
                           std::string());
        if (needs.back().first >= 0 && recursive)
            impl_->watch_below(path, report ? &found : nullptr, true);
    } else {
        // Its own folder, on its name: the file replaced, or the link made anew.
        needs.emplace_back(
            impl_->watch_dir(folder_of(path), false, false, true, std::nullopt, &made),
            path.filename().string());
        // A link: the folder it leads to as well, on the name it leads to, where it is written.
        auto target = link_target(path);
        if (target != path) {
            auto there = fs::canonical(folder_of(target), ec);
            int wd = ec ? -1 : impl_->watch_dir(there, false, false, true, std::nullopt, &made);
            needs.emplace_back(wd, target.filename().string());
        }
    }

    std::lock_guard lock(impl_->mu);
    // A folder may have gone again already: then the path is not watched, and the watches
    // made for it alone are removed.
    const bool watched = std::all_of(needs.begin(), needs.end(), [&](const auto& need) {
        return need.first >= 0 && impl_->watches.contains(need.first);
    });
    if (!watched) {
        for (int wd : made) {
            auto it = impl_->watches.find(wd);
            if (it == impl_->watches.end() || !it->second.roots.empty() || it->second.whole)
                continue;  // gone, or serving others meanwhile
            ::inotify_rm_watch(impl_->inotify_fd, wd);
            impl_->drop(wd);
        }
        return false;
    }
    auto add_once = [](std::vector<fs::path>& paths, const fs::path& p) {
        if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    };
    for (const auto& [wd, name] : needs) {
        auto& w = impl_->watches.at(wd);
        add_once(w.roots, path);
        if (name.empty()) continue;
        add_once(w.files[name], path);
        // A store kept open in WAL mode commits to its log alone, beside where it is written,
        // and the log may be made only later: followed through the same watch. So is the
        // journal of a store that keeps one: a commit whose sync outlasts the wait of the pass
        // that its write to the store started ends when the journal is removed or cut.
        add_once(w.logs[name + "-wal"], path);
        add_once(w.logs[name + "-journal"], path);
    }
    impl_->roots.push_back({path, folder, recursive, *place});
    if (report) {
        impl_->reported.insert(impl_->reported.end(), std::make_move_iterator(found.begin()),
                               std::make_move_iterator(found.end()));
        impl_->wake();
    }
    return true;
}

std::vector<fs::path> FsWatcher::take_stale() {
    // Where each watch path leads now, read without the lock (a slow disk may hold it up).
    std::vector<Root> noted;
    {
        std::lock_guard lock(impl_->mu);
        noted = impl_->roots;
    }
    std::vector<fs::path> stale;
    for (const auto& r : noted)
        if (place_of(r.path, r.folder) != r.place) stale.push_back(r.path);
    if (stale.empty()) return stale;

    std::lock_guard lock(impl_->mu);
    // Lost or added again meanwhile: not stale any more, or not this call's to drop.
    std::erase_if(stale, [&](const fs::path& p) {
        auto now = std::find_if(impl_->roots.begin(), impl_->roots.end(),
                                [&](const Root& r) { return r.path == p; });
        auto then =
            std::find_if(noted.begin(), noted.end(), [&](const Root& r) { return r.path == p; });
        return now == impl_->roots.end() || now->place != then->place;
    });
    for (const auto& p : stale)
        impl_->unregister(p);
    return stale;
}

std::vector<fs::path> FsWatcher::take_lost() {
    std::lock_guard lock(impl_->mu);
    return std::exchange(impl_->lost, {});
}

}  // namespace tolvane::platform
