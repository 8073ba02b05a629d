// Test helpers for a daemon whose store another program holds: a connection of the test's own
// that keeps the store's write lock while it lives, and hook events that wait for that lock,
// which hold the daemon's shutdown up as long as its limits allow.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::test {

// Holds the write lock of the store `db_file` from its own connection while it lives, taken
// with `begin` ("BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE").
class StoreLock {
  public:
    StoreLock(const std::filesystem::path& db_file, const char* begin);
    ~StoreLock() { release(); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return held_; }
    // Gives the lock up now (idempotent).
    void release();

  private:
    sqlite3* conn_ = nullptr;
    bool held_ = false;
};

// The store of the daemon on `port` (whose files live in `app_dir`) held with "BEGIN
// IMMEDIATE", and `count` hook events POSTed meanwhile, each from a thread of its own, that
// wait for the lock. Destruction releases the lock first, then waits for the posts (answered,
// or cut when the daemon ends).
class HeldStore {
  public:
    HeldStore(const std::filesystem::path& app_dir, std::uint16_t port, int count = 4);
    ~HeldStore();
    HeldStore(const HeldStore&) = delete;
    HeldStore& operator=(const HeldStore&) = delete;
    bool held() const { return lock_.held(); }

  private:
    StoreLock lock_;
    std::vector<std::thread> posts_;
};

}  // namespace tolvane::test
