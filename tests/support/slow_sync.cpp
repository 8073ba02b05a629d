/*
 * Registers, once, a SQLite VFS copied from the default one, except that each file opens through a
 * wrapper. The wrapper sits at the front of the space SQLite allocates for the file, with the
 * default layer's file right behind it. Every I/O method forwards to that inner file, and only
 * xSync sleeps first. The delay is held in one atomic, so a later call to slow_sync_vfs also
 * changes it for files already open.
 */
#include "support/slow_sync.hpp"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tolvane::test {

namespace {

constexpr const char* name = "slow-sync";

std::atomic<long long> delay_ms{0};
sqlite3_vfs* real = nullptr;  // SQLite's own layer, under ours
// A copy of the default layer, with only its file size, name, list link and open replaced.
sqlite3_vfs slow{};

// A file of ours: its methods, then the real file, which SQLite's layer fills in after it.
struct File {
    // base must come first so that the sqlite3_file pointer SQLite hands back can be cast to File.
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) {
    // The cast holds because SQLite passes each method the same block it gave x_open.
    return reinterpret_cast<File*>(f)->real;
}

// Every method is passed on to the real file; only the sync waits first.
int x_close(sqlite3_file* f) {
    auto* r = real_of(f);
    // If the real open left no methods, there is no real file to close.
    return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
    return real_of(f)->pMethods->xRead(real_of(f), buf, n, at);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
    return real_of(f)->pMethods->xWrite(real_of(f), buf, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
    // The delay is read at each sync, so a change takes effect from the next sync on.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) {
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int x_device(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
    real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int x_shm_unmap(sqlite3_file* f, int remove) {
    return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    return real_of(f)->pMethods->xUnfetch(real_of(f), at, p);
}

// Version 3 means SQLite may call every slot through xUnfetch, so every one of them is filled.
const sqlite3_io_methods methods = {
    3,           x_close,   x_read,     x_write,          x_truncate,     x_sync,
    x_file_size, x_lock,    x_unlock,   x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map, x_shm_lock, x_shm_barrier,    x_shm_unmap,    x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename path, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    // file + 1 is the address just past our struct, still inside the block, because slow_sync_vfs
    // sized it as sizeof(File) plus the real layer's size.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    // Left null unless the real open installs methods, since SQLite calls xClose only on a file
    // whose pMethods is set.
    file->base.pMethods = nullptr;
    int rc = real->xOpen(real, path, file->real, flags, out_flags);
    // SQLite's own layer fills only the methods it has; its layer is version 3.
    if (file->real->pMethods) file->base.pMethods = &methods;
    return rc;
}

}  // namespace

const char* slow_sync_vfs(std::chrono::milliseconds delay) {
    static std::once_flag once;
    std::call_once(once, [] {
        real = sqlite3_vfs_find(nullptr);
        slow = *real;
        // For example, if File takes 16 bytes and the real layer needs 120, each open gets 136
        // bytes.
        slow.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        slow.zName = name;
        slow.pNext = nullptr;
        slow.xOpen = x_open;
        // Registered with 0, not as the default, so only connections that name this layer use it.
        sqlite3_vfs_register(&slow, 0);
    });
    // Stored on every call, outside the once block.
    delay_ms = delay.count();
    return name;
}

}  // namespace tolvane::test
