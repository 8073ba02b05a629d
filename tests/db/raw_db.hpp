// A second, plain SQLite connection to a store file, for tests that look under the store or
// plant rows that the store itself would never write.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tolvane::test {

class RawDb {
  public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &conn_) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path.string());
        }
        sqlite3_busy_timeout(conn_, 5000);
    }
    ~RawDb() { sqlite3_close(conn_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs `sql`; throws with SQLite's message on failure.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string message = err ? err : "error";
            sqlite3_free(err);
            throw std::runtime_error(message);
        }
    }

    // The first column of the first row as text ("" when none or NULL).
    std::string scalar(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(conn_));
        }
        std::string out;
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW && sqlite3_column_text(s, 0)) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            std::string message = sqlite3_errmsg(conn_);
            sqlite3_finalize(s);
            throw std::runtime_error(message);
        }
        sqlite3_finalize(s);
        return out;
    }

  private:
    sqlite3* conn_ = nullptr;
};

}  // namespace tolvane::test
