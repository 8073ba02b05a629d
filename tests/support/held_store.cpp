/*
 * Takes the store's write lock from a connection of its own, then posts hook events from separate
 * threads so they queue up behind that lock. The destructor rolls back first, letting them
 * proceed, and only then joins the threads.
 */
#include "support/held_store.hpp"

#include "main/http_client.hpp"
#include "support/support.hpp"

#include <chrono>

namespace tolvane::test {

StoreLock::StoreLock(const std::filesystem::path& db_file, const char* begin) {
    if (sqlite3_open_v2(db_file.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return;
    // With a 10 s busy timeout, a lock another connection holds is waited for instead of failing
    // at once.
    sqlite3_busy_timeout(conn_, 10000);
    held_ = sqlite3_exec(conn_, begin, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void StoreLock::release() {
    // Rolling back ends the open transaction and so frees the write lock before the connection
    // closes.
    if (held_) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
    if (conn_) sqlite3_close(conn_);
    conn_ = nullptr;
}

HeldStore::HeldStore(const std::filesystem::path& app_dir, std::uint16_t port, int count)
    : lock_(app_dir / "core.db", "BEGIN IMMEDIATE") {
    if (!lock_.held()) return;
    const http_client::Headers auth = bearer(app_dir);
    for (int i = 0; i < count; ++i) {
        // Each thread posts its own session id: "held-0", "held-1" and so on.
        posts_.emplace_back([port, auth, i] {
            std::string body = R"({"hook_event_name":"Stop","session_id":"held-)" +
                               std::to_string(i) + R"(","cwd":"/w/p"})";
            http_client::post(port, "/events", body, std::chrono::seconds(60), auth);
        });
    }
    // Give the events time to reach their handlers, which then wait for the store.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

HeldStore::~HeldStore() {
    lock_.release();
    for (auto& t : posts_)
        t.join();
}

}  // namespace tolvane::test
