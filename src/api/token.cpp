// The API's token check: constant-time bearer comparison and the token file re-read when its
// modification time changes. Called from the server for every guarded route.
#include "api/token.hpp"

#include "config/token.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace tolvane::api {

namespace {

constexpr std::string_view module_name = "tolvane_core::api";

// The whole file (small: a token), or none when it cannot be read. Gives up past 64 KiB.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 65536) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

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

bool TokenCheck::accepts(std::optional<std::string_view> authorization) const {
    // The start-up token never touches the file.
    if (bearer_ok(authorization, token_)) return true;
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
            auto content = read_small_file(*file_);
            if (content && text::is_valid_utf8(*content)) {
                auto trimmed = text::trim(*content);
                if (config::is_valid_token(trimmed)) file_token = std::string(trimmed);
            }
            cache_ = Cache{sec, nsec, file_token};
        }
    }
    if (!file_token || *file_token == token_) return false;
    if (!bearer_ok(authorization, *file_token)) return false;
    log::info(module_name, "token reread from the file and accepted");
    return true;
}

}  // namespace tolvane::api
