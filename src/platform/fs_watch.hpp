// File-change notification on Linux (inotify), one reading thread per watcher. The watcher
// module makes one per source; the handler receives the paths of each batch of changes.
//
// Only changes are subscribed (creation, deletion, moves, writes, attribute changes, the close of a
// file opened for writing): never opens or reads (IN_ACCESS, IN_OPEN, IN_CLOSE_NOWRITE), so the
// daemon's own reads of a watched file cannot start passes. A file opened for writing and closed
// with nothing written (as a program that only reads a SQLite store through a read-write connection
// leaves it) is not reported at all. Each change says whether bytes were written
// (`Change::written`). A watched folder reports changes of its direct entries; a recursive watch
// also covers every subfolder, and a subfolder created later gets its watches at once and is
// scanned, its entries reported as changed (so is every recursive tree after the kernel's queue
// overflowed and events were lost). A watched file is watched through its parent folder, filtered
// on its name, so that a file replaced by renaming stays watched; the write-ahead log SQLite keeps
// beside it (its name with "-wal") is reported too, as the watch path's name with "-wal", and so is
// its rollback journal ("-journal"), whose removal counts as a write (it ends a commit); after a
// write to that log, the commit that SQLite marks in the store's WAL index ("-shm") only once the
// log is synced is looked for there for 30 seconds, and reported as a write of the log when it
// shows. A watch path that is a link is followed: a folder is watched where it leads, a file also
// where it leads (that folder, filtered on the name there, and the log beside it), and a change
// there is reported as a change at the watch path (or of its log); no link below a watch path is
// followed. A watch path whose folder is removed or moved away, or a watched file that becomes a
// folder, is no longer watched: it is reported as changed and handed back by `take_lost`, to be
// added again once it exists (in the mode its type then asks for). One that leads elsewhere now (a
// link pointed elsewhere, a filesystem mounted over it) is found by `take_stale`, to be added
// again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace tolvane::platform {

// One entry met by `for_each_below`.
struct WalkEntry {
    std::filesystem::path path;
    bool folder = false;  // a folder itself; a link to one is not
    dev_t dev = 0;        // a folder's device and inode as listed, to tell whether its path
    ino_t ino = 0;        // still names it later
};

// Calls `visit` with each entry below `dir` (not `dir` itself), a folder's entries before
// anything below them. Links are visited, never followed: each folder is entered through the
// folder that listed it, never by its path, so a folder replaced by a link after it was listed
// is not entered. `dir` itself is followed when it is a link, unless `follow_dir` is false. A
// folder that cannot be listed (gone or replaced since it was seen, or not readable) is
// skipped with what it holds, and the walk goes on with the rest of the tree. Nothing is
// visited when `dir` cannot be listed.
void for_each_below(const std::filesystem::path& dir,
                    const std::function<void(const WalkEntry&)>& visit, bool follow_dir = true);

// A path reported as changed, and whether what it holds may have been written.
struct Change {
    std::filesystem::path path;
    // Bytes written to it or cut from it (a write, or a close after a write that no event told,
    // through a mapping; for a store's log, also its removal, and a commit that shows in its
    // WAL index), or reported without an event that tells (a watch path that comes back, what a
    // folder found later holds, a watch path after events were lost). False for a change of
    // its entry alone: made, removed, moved, or its attributes.
    bool written = true;
    // The write-ahead log or the rollback journal that SQLite keeps beside a file watch path
    // (where it leads, for a link), reported at the watch path's name with "-wal" or
    // "-journal".
    bool log = false;
    bool operator==(const Change&) const = default;
};

class FsWatcher {
  public:
    // Called on the watcher's own thread with the changes of one read of the kernel's queue
    // (never empty; may name a path twice). Must not block for long.
    using Handler = std::function<void(std::vector<Change>)>;

    // Sets up inotify and starts the reading thread. Throws std::system_error on failure.
    explicit FsWatcher(Handler handler);
    // Stops and joins the reading thread (woken through an eventfd, no polling).
    ~FsWatcher();
    FsWatcher(const FsWatcher&) = delete;
    FsWatcher& operator=(const FsWatcher&) = delete;

    // Watches `path` (a folder: its entries, and with `recursive` every subfolder; a file:
    // that file), where it leads when it is a link; a path added again is first dropped from
    // the watches it had. With `report`, the path and, when recursive, everything found below it
    // are then reported as changed, for changes made before the watch existed (a watch path that
    // comes back). False when the path does not exist or the kernel refuses the watch (the
    // error is not reported). A recursive add walks the whole tree: call it from a thread that
    // may block (the blocking pool), never an I/O thread. Any thread.
    bool add(const std::filesystem::path& path, bool recursive, bool report = false);

    // The watch paths whose watch has gone since the last call (their folder, or a file's
    // parent folder, was removed or moved away, or a watched file became a folder), in the
    // order lost; each was also reported as changed. They stay unwatched until added again.
    // Any thread.
    std::vector<std::filesystem::path> take_lost();

    // The watch paths that lead elsewhere now than when they were added (compared by device
    // and inode of what they lead to, links followed; for a file, of its folder and of the
    // folder at the end of its links, with the name there), in the order added. Their watches
    // are dropped: they stay unwatched until added again. Reads where each watch path leads:
    // call it from a thread that may block. Any thread.
    std::vector<std::filesystem::path> take_stale();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
