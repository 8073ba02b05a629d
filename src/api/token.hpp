// The bearer-token check of the API: the token ensured at start-up, and besides it a valid
// token written to the token file while the daemon runs (read again only when the file's
// modification time changes). Shared by every request; safe from any thread. The server
// awaits `check_token`, which keeps file access off the I/O threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::api {

// Whether `authorization` (the first "Authorization" header, absent when none) is exactly
// "Bearer " followed by `token`. Case-sensitive; once the lengths match, every byte is compared
// (the time does not depend on where a wrong value differs).
bool bearer_ok(std::optional<std::string_view> authorization, std::string_view token);

class TokenCheck {
  public:
    // `token`: the start-up token; `file`: the token file to consult as well (none: only
    // `token` is accepted).
    TokenCheck(std::string token, std::optional<std::filesystem::path> file);

    // Whether `authorization` carries the start-up token. Touches no file: fit for any thread.
    bool accepts_startup(std::optional<std::string_view> authorization) const;

    // Whether there is a token file to consult when the start-up token does not match.
    bool consults_file() const { return file_.has_value(); }

    // Whether `authorization` carries the file's valid token, when it differs from the
    // start-up one (INFO "token reread from the file and accepted" each time). One metadata
    // call, and a read of the file (`config::read_token_at`: regular files only, a few KiB at
    // most, never blocking on a FIFO; a valid token's file made private) when its modification
    // time changed. A missing, unreadable or invalid file refuses silently. Touches the file
    // system: call it on the blocking pool.
    bool accepts_from_file(std::optional<std::string_view> authorization) const;

  private:
    struct Cache {
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        std::optional<std::string> token;  // the file's valid token at that time, or none
    };

    std::string token_;
    std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    mutable std::optional<Cache> cache_;
};

// The check of one request from a coroutine on a Runtime: the start-up token on the calling
// thread; the token file, when consulted, on the runtime's blocking pool (`check` stays
// shared with that call, which may outlive an aborted request).
boost::asio::awaitable<bool> check_token(std::shared_ptr<const TokenCheck> check,
                                         std::optional<std::string_view> authorization);

}  // namespace tolvane::api
