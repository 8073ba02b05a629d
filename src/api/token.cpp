// The API's token check: constant-time bearer comparison and the token file re-read when its
// modification time changes. Called from the server for every guarded route.
#include "api/token.hpp"

#include "config/token.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

#include <sys/stat.h>

#include <cstdint>

namespace tolvane::api {

namespace {

constexpr std::string_view module_name = "tolvane_core::api";

}  // namespace

bool bearer_ok(std::optional<std::string_view> authorization, std::string_view token) {
    if (!authorization) return false;
    constexpr std::string_view prefix = "Bearer ";
    std::string_view got = *authorization;
    if (got.size() != prefix.size() + token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        char want = i < prefix.size() ? prefix[i] : token[i - prefix.size()];
        diff |= static_cast<unsigned char>(got[i] ^ want);
    }
    return diff == 0;
}

TokenCheck::TokenCheck(std::string token, std::optional<std::filesystem::path> file)
    : token_(std::move(token)), file_(std::move(file)) {}

bool TokenCheck::accepts_startup(std::optional<std::string_view> authorization) const {
    return bearer_ok(authorization, token_);
}

bool TokenCheck::accepts_from_file(std::optional<std::string_view> authorization) const {
    if (!file_) return false;

    // One metadata call per request; the file itself only when its time changed.
    struct stat st {};
    if (::stat(file_->c_str(), &st) != 0) return false;
    std::int64_t sec = st.st_mtim.tv_sec;
    std::int64_t nsec = st.st_mtim.tv_nsec;

    std::optional<std::string> file_token;
    {
        std::lock_guard lock(mutex_);
        if (cache_ && cache_->seconds == sec && cache_->nanoseconds == nsec) {
            file_token = cache_->token;
        } else {
            // Regular files only, opened without waiting: a FIFO or a device here neither
            // hangs nor floods the check. A valid token is adopted as at start-up: its file is
            // made private when others can read it.
            file_token = config::read_token_at(*file_);
            cache_ = Cache{sec, nsec, file_token};
        }
    }
    if (!file_token || *file_token == token_) return false;
    if (!bearer_ok(authorization, *file_token)) return false;
    log::info(module_name, "token reread from the file and accepted");
    return true;
}

boost::asio::awaitable<bool> check_token(std::shared_ptr<const TokenCheck> check,
                                         std::optional<std::string_view> authorization) {
    // The start-up token never touches the file.
    if (check->accepts_startup(authorization)) co_return true;
    if (!check->consults_file()) co_return false;

    // The file on the blocking pool, with its own copy of the header.
    std::optional<std::string> header;
    if (authorization) header.emplace(*authorization);
    auto from_file = [check, header = std::move(header)] {
        return check->accepts_from_file(header);
    };
    co_return co_await runtime::blocking(std::move(from_file));
}

}  // namespace tolvane::api
