// The API token file. Reading follows the file wherever it is, and makes a valid token file
// that others can read private, never through a link; writing never goes through a symbolic
// link at the token's path: the token is written to a private temporary file (mode 0600,
// exclusive creation) and then linked into place (a missing file: exclusive, so the first of
// two racing writers wins and the other adopts its token) or renamed over an invalid one. The
// file thus never appears half written, and ends 0600 (or narrower, on a file system that
// refuses changes of mode).
#include "config/token.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <variant>

namespace tolvane::config {

namespace {

constexpr std::size_t token_length = 64;
constexpr std::string_view kModule = "tolvane_core::config";

std::system_error os_error(int err) {
    return std::system_error(err, std::generic_category());
}

// Throws Error(context) with the system error `err` nested.
[[noreturn]] void fail(const std::string& context, int err) {
    try {
        throw os_error(err);
    } catch (...) {
        rethrow_with_context(context);
    }
}

// Writes all of `data`; false with errno set on failure.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A token file that stays readable by others: a warning, and the token is used all the same.
void warn_not_private(const fs::path& file, const std::error_code& error) {
    log::warn(kModule, util::not_private_text("token", file, error));
}

// Gives the token file `fd`, just created 0600, that mode exactly: the umask may have taken bits
// away. A file system that refuses changes of mode leaves the file as it was created, narrower
// than 0600 at most, which keeps the token as private as ever: no failure. Only one that shows
// bits for group or others whatever the creation and the change asked (also after a change said
// to be done) leaves the token readable by them, which no mode change here can mend.
void settle_mode(int fd, const Paths& paths) {
    const auto mode = util::change_mode(fd, 0600);
    if (!util::is_private(mode.bits)) warn_not_private(paths.token_file, mode.error);
}

// The valid token that the open file `fd` holds, trimmed; absent when it holds more than 4096
// bytes, cannot be read, is not valid UTF-8 or is invalid.
std::optional<std::string> token_in(int fd) {
    auto content = util::read_to_end(fd, 4096);
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    std::string_view trimmed = text::trim(*content);
    if (!is_valid_token(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

// The token opens every route of the API to whoever can read its file: /search over what the
// user's sessions and messages said, /shutdown. A valid token file that shows bits for group or
// others (written by another program or by a shell under the usual 022 mask, restored from a
// backup) is made private to its owner through `fd`, the descriptor it was read from, so that
// the file changed is the one read; its content stays as written. A token file that is a link
// is the user's own arrangement, left as it is, with a warning when the file it leads to is
// readable by others. A mode that cannot change, or that the file system keeps whatever it
// says, gets a warning too; the token is used all the same.
void keep_adopted_private(int fd, bool linked, const fs::path& file) {
    if (linked) {
        if (!util::is_private(util::mode_bits(fd)))
            log::warn(kModule, fmt::format("the token {} is a link to a file that others can read, "
                                           "left as it is",
                                           text::to_valid_utf8(file.native())));
        return;
    }
    if (auto error = util::make_private(fd)) warn_not_private(file, error);
}

// The valid token of the token file `file`; with `adopt`, the file is kept private
// (`keep_adopted_private`).
std::optional<std::string> read_token_file(const fs::path& file, bool adopt) {
    // Regular files only, opened without waiting, so that a FIFO at the path cannot hang us; first
    // without following a link at its name, so that a mode is changed only on the token file
    // itself; a link is then read where it leads.
    auto opened = util::open_regular(file, O_RDONLY);
    const bool linked = opened.error == std::errc::too_many_symbolic_link_levels;
    if (linked) opened = util::open_regular_followed(file, O_RDONLY);
    if (opened.fd < 0) return std::nullopt;
    auto token = token_in(opened.fd);
    if (token && adopt) keep_adopted_private(opened.fd, linked, file);
    ::close(opened.fd);
    return token;
}

// A new file next to the token file ("core." names are ignored by the daemon's watcher),
// holding `token`, mode 0600. Returns its path, or the errno of the failure.
std::variant<fs::path, int> write_temporary(const Paths& paths, const std::string& token) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path tmp = paths.app_dir / ("core.token.tmp-" + std::to_string(::getpid()) + "-" +
                                        new_token().substr(0, 12));
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        settle_mode(fd, paths);
        bool ok = write_all(fd, token) && ::fsync(fd) == 0;
        int err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlink(tmp.c_str());
            return err;
        }
        return tmp;
    }
    return EEXIST;
}

}  // namespace

std::string new_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("secure random generator", errno);
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(token_length);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

bool is_valid_token(std::string_view text) {
    if (text.size() != token_length) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::optional<std::string> read_token(const Paths& paths) {
    return read_token_file(paths.token_file, true);
}

std::optional<std::string> read_token_at(const fs::path& file) {
    return read_token_file(file, true);
}

std::string ensure_token(const Paths& paths) {
    // 1. A valid token already there: nothing is written.
    if (auto existing = read_token(paths)) return *existing;

    // 2. The folder, with its parents.
    std::error_code ec;
    fs::create_directories(paths.app_dir, ec);
    if (ec) fail(i18n::t(paths, "core.config.mkdir_failed", {{"path", paths.app_dir}}), ec.value());

    // 3. A new token, complete in a private file before it takes the token's name.
    std::string token = new_token();
    const std::string write_failed =
        i18n::t(paths, "core.config.token_write_failed", {{"path", paths.token_file}});
    auto tmp = write_temporary(paths, token);
    if (auto* err = std::get_if<int>(&tmp)) fail(write_failed, *err);
    const fs::path& tmp_path = std::get<fs::path>(tmp);

    // 4. Missing file: link exclusively (fails when another process got there first).
    //    Existing (hence invalid) file or link: replace the entry itself by renaming.
    struct stat st {};
    bool exists = ::lstat(paths.token_file.c_str(), &st) == 0;
    int err = 0;
    if (!exists) {
        if (::link(tmp_path.c_str(), paths.token_file.c_str()) != 0) err = errno;
        ::unlink(tmp_path.c_str());
        if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP) {
            // A file system without hard links: plain exclusive creation.
            err = 0;
            int fd = ::open(paths.token_file.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                err = errno;
            } else {
                settle_mode(fd, paths);
                bool ok = write_all(fd, token);
                if (!ok) err = errno;
                if (::close(fd) != 0 && ok) err = errno;
            }
        }
    } else {
        // It may have just been written by another process: adopt a valid token now there.
        if (auto theirs = read_token(paths)) {
            ::unlink(tmp_path.c_str());
            return *theirs;
        }
        if (::rename(tmp_path.c_str(), paths.token_file.c_str()) != 0) {
            err = errno;
            ::unlink(tmp_path.c_str());
        } else {
            // Two processes replacing one invalid file: the last rename wins, so both return
            // what the file now holds (private already: written here, or by the other process).
            return read_token_file(paths.token_file, false).value_or(token);
        }
    }
    if (err == 0) return token;

    // 5. Another process created the file meanwhile: adopt its token.
    if (err == EEXIST) {
        if (auto theirs = read_token(paths)) return *theirs;
        fail(i18n::t(paths, "core.config.token_unreadable", {{"path", paths.token_file}}), err);
    }
    fail(write_failed, err);
}

std::string token(const Paths& paths) {
    return ensure_token(paths);
}

}  // namespace tolvane::config
