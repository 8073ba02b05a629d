// File-change notification on inotify: one inotify descriptor and one reading thread per
// watcher. The thread sleeps in poll(2) on the inotify descriptor and an eventfd, written by
// the destructor to stop it and by `add` to hand over what it found; it never polls on a timer.
//
// DESIGN. inotify watches inodes, one level deep. A folder watch path is one watch on the
// folder; a recursive one adds a watch per subfolder, and the reading thread adds watches for
// subfolders that appear later (created or moved in), reporting their entries as changed so
// that files written before the watch existed are not missed. A file watch path is a watch on
// its parent folder filtered on the file's name, which survives the file being replaced by a
// rename (atomic writes), as a path-based watch does. Several watch paths may share one
// folder's watch: the watch's record merges them. A queue overflow reports every watch path,
// and scans the recursive ones again, since folders made while events were dropped have no
// watch yet; a folder no longer at its path is handled as if its IN_IGNORED had come, since
// that event may have been dropped too. A watch path added with `report` (one that comes
// back) is reported with what it holds: the caller's thread queues those paths and wakes the
// reading thread, which hands them over as a batch.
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

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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

// A folder's identity, to tell whether a path still names the folder that was watched.
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

// What one inotify watch (a folder) stands for.
struct Watch {
    fs::path dir;
    std::optional<FolderId> id;   // the folder's identity when it was watched at `dir`
    bool whole = false;           // every entry counts (a folder watch path)
    bool recursive = false;       // subfolders get watches too
    std::set<std::string> names;  // otherwise only these entries (file watch paths)
    std::vector<fs::path> roots;  // the watch paths that rely on this watch

    // Whether `dir` still names the folder this watch is on.
    bool in_place() const { return id && folder_id(dir) == id; }
};

// Whether `path` is `dir` or lies below it, component by component.
bool within(const fs::path& path, const fs::path& dir) {
    auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return d == dir.end();
}

}  // namespace

void for_each_below(const fs::path& dir,
                    const std::function<void(const fs::directory_entry&)>& visit) {
    // Not recursive_directory_iterator: it ends the whole walk at the first folder it cannot
    // enter. Here each folder is listed on its own, and one that fails is just left out.
    std::vector<fs::path> to_list{dir};
    while (!to_list.empty()) {
        const fs::path folder = std::move(to_list.back());
        to_list.pop_back();
        std::vector<fs::path> subfolders;
        std::error_code ec;
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            visit(*it);
            std::error_code type_ec;
            if (fs::is_directory(it->symlink_status(type_ec))) subfolders.push_back(it->path());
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
    std::map<int, Watch> watches;    // by watch descriptor
    std::vector<fs::path> roots;     // every path watched now, for a queue overflow
    std::vector<fs::path> lost;      // watch paths whose watch has gone, for take_lost
    std::vector<fs::path> reported;  // found by `add`, for the thread to hand over

    ~Impl() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Adds (or merges into) the watch of folder `dir`; its descriptor, or -1 when refused.
    int watch_dir(const fs::path& dir, bool whole, bool recursive, const std::string& name) {
        // The watch and its record are made under one lock: were the folder removed between
        // the two, its IN_IGNORED could be handled first and leave a record of a dead watch.
        std::lock_guard lock(mu);
        int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), change_mask | IN_ONLYDIR);
        if (wd < 0) return -1;
        auto id = folder_id(dir);
        auto& w = watches[wd];
        // A new watch, or a watched folder that moved here: it stands for this path now.
        if (w.dir.empty() || (w.dir != dir && !w.in_place())) {
            w.dir = dir;
            w.id = id;
        }
        w.whole = w.whole || whole;
        w.recursive = w.recursive || recursive;
        if (!name.empty()) w.names.insert(name);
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

    // Watches every folder below `dir`; appends what it finds to `found` when given.
    void watch_below(const fs::path& dir, std::vector<fs::path>* found) {
        for_each_below(dir, [&](const fs::directory_entry& entry) {
            if (found) found->push_back(entry.path());
            std::error_code type_ec;
            if (fs::is_directory(entry.symlink_status(type_ec)))
                watch_dir(entry.path(), true, true, "");
        });
    }

    void run() {
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        alignas(inotify_event) char buf[64 * 1024];
        while (true) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::vector<fs::path> changed;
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
            if (!changed.empty()) handler(std::move(changed));
        }
    }

    // Drops the record of a watch that has ended. Its watch paths are watched no more: they
    // are reported, and handed back through `take_lost`. Under `mu`.
    std::map<int, Watch>::iterator forget(std::map<int, Watch>::iterator it,
                                          std::vector<fs::path>& changed) {
        for (auto& root : it->second.roots) {
            std::erase(roots, root);
            changed.push_back(root);
            lost.push_back(std::move(root));
        }
        return watches.erase(it);
    }

    // Wakes the reading thread (to stop, or to hand over `reported`).
    void wake() {
        std::uint64_t one = 1;
        while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void handle(const inotify_event& ev, std::vector<fs::path>& changed) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Events were dropped: any watch path may have changed, and folders made meanwhile
            // in a recursive tree have no watch. Watch them, and report what the trees hold.
            std::vector<fs::path> trees;
            {
                std::lock_guard lock(mu);
                changed.insert(changed.end(), roots.begin(), roots.end());
                // The end of a watch may be among what was dropped. A folder no longer at its
                // path has its watch removed (its IN_IGNORED follows), or, when the kernel has
                // ended that watch already, its record is dropped here.
                for (auto it = watches.begin(); it != watches.end();) {
                    if (it->second.in_place() || ::inotify_rm_watch(inotify_fd, it->first) == 0)
                        ++it;
                    else
                        it = forget(it, changed);
                }
                for (const auto& [wd, w] : watches)
                    if (w.recursive) trees.insert(trees.end(), w.roots.begin(), w.roots.end());
            }
            for (const auto& tree : trees)
                watch_below(tree, &changed);
            return;
        }
        Watch w;
        {
            std::lock_guard lock(mu);
            auto it = watches.find(ev.wd);
            if (it == watches.end()) return;
            if (ev.mask & IN_IGNORED) {  // the folder is gone or the watch was removed
                forget(it, changed);
                return;
            }
            w = it->second;
        }
        if (ev.mask & IN_MOVE_SELF) unwatch_moved(w.dir);
        std::string name = ev.len ? std::string(ev.name) : std::string();
        if (!w.whole && !w.names.contains(name)) return;
        fs::path path = name.empty() ? w.dir : w.dir / name;
        changed.push_back(path);
        if (w.recursive && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
            // A new subfolder: watch it and everything below, and report what is already there.
            if (watch_dir(path, true, true, "") >= 0) watch_below(path, &changed);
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
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return false;
    int wd;
    std::vector<fs::path> found{path};
    if (fs::is_directory(status)) {
        wd = impl_->watch_dir(path, true, recursive, "");
        if (wd >= 0 && recursive) impl_->watch_below(path, report ? &found : nullptr);
    } else {
        auto parent = path.parent_path();
        if (parent.empty()) parent = ".";
        wd = impl_->watch_dir(parent, false, false, path.filename().string());
    }
    if (wd < 0) return false;
    std::lock_guard lock(impl_->mu);
    // The folder may have gone again already: then the path is not watched.
    auto it = impl_->watches.find(wd);
    if (it == impl_->watches.end()) return false;
    auto& roots = it->second.roots;
    if (std::find(roots.begin(), roots.end(), path) == roots.end()) roots.push_back(path);
    if (std::find(impl_->roots.begin(), impl_->roots.end(), path) == impl_->roots.end())
        impl_->roots.push_back(path);
    if (report) {
        impl_->reported.insert(impl_->reported.end(), std::make_move_iterator(found.begin()),
                               std::make_move_iterator(found.end()));
        impl_->wake();
    }
    return true;
}

std::vector<fs::path> FsWatcher::take_lost() {
    std::lock_guard lock(impl_->mu);
    return std::exchange(impl_->lost, {});
}

}  // namespace tolvane::platform
