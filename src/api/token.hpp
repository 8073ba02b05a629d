// The bearer-token check of the API: the token ensured at start-up, and besides it a valid
// token written to the token file while the daemon runs (read again only when the file's
// modification time changes). Shared by every request; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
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

    // Accepts the start-up token without touching the file; else the file's valid token when
    // it differs from the start-up one (INFO "token reread from the file and accepted" each
    // time). A missing, unreadable or invalid file refuses silently.
    bool accepts(std::optional<std::string_view> authorization) const;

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

}  // namespace tolvane::api
