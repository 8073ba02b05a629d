#include "util/file.hpp"

#include "util/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace tolvane::util {

namespace {

std::atomic<int> injected_chmod_error{0};
std::atomic<bool> chmod_ignored{false};

// Every change of mode made here goes through `changed`, so that a test can make them all
// refuse, or all report success and change nothing, as some file systems do.
template <class Call>
int changed(Call call) {
    if (int err = injected_chmod_error.load()) {
        errno = err;
        return -1;
    }
    if (chmod_ignored.load()) return 0;
    return call();
}

int folder_chmod(const char* path, mode_t mode) {
    return changed([&] { return ::chmod(path, mode); });
}

int file_chmod(int fd, mode_t mode) {
    return changed([&] { return ::fchmod(fd, mode); });
}

int chmod_no_follow(const char* path, mode_t mode) {
    return changed([&] { return ::fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW); });
}

// The permission bits that `st` shows; every mode judged here is read through this, so that a
// test can make them all show read bits for group and others, as some file systems do.
unsigned shown_bits(const struct stat& st) {
    return (st.st_mode & 07777) | (chmod_ignored.load() ? 0044u : 0u);
}

class FileCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "tolvane.file"; }
    std::string message(int code) const override {
        return code == 2 ? "the change of mode was reported done, yet the mode stayed"
                         : "not a regular file";
    }
};

const FileCategory& file_category() {
    static const FileCategory category;
    return category;
}

}  // namespace

std::error_code not_a_regular_file() {
    return {1, file_category()};
}

std::error_code mode_not_kept() {
    return {2, file_category()};
}

namespace {

// `path` opened with `flags` (O_NONBLOCK and close-on-exec added) when it is a regular file,
// blocking again; a link at it is followed unless `flags` holds O_NOFOLLOW.
OpenFile open_checked(const std::filesystem::path& path, int flags, unsigned mode) {
    // O_NONBLOCK: a FIFO opened for reading or writing would otherwise wait for its other end,
    // for good. O_NOCTTY: a terminal there never becomes the daemon's.
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    static_cast<mode_t>(mode & 07777));
    if (fd < 0) {
        // A FIFO without a reader, or a socket, when opened for writing.
        if (errno == ENXIO) return {-1, not_a_regular_file()};
        return {-1, {errno, std::generic_category()}};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        std::error_code error(errno, std::generic_category());
        ::close(fd);
        return {-1, error};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return {-1, not_a_regular_file()};
    }
    // Nothing waits on a regular file, but whoever gets the descriptor (a child, as its output)
    // expects the usual blocking one.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {fd, {}};
}

}  // namespace

OpenFile open_regular(const std::filesystem::path& path, int flags, unsigned mode) {
    return open_checked(path, flags | O_NOFOLLOW, mode);
}

OpenFile open_regular_followed(const std::filesystem::path& path, int flags) {
    return open_checked(path, flags, 0);
}

std::optional<std::string> read_to_end(int fd, std::size_t max_bytes) {
    std::string text;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return text;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

std::string not_private_text(std::string_view what, const std::filesystem::path& path,
                             const std::error_code& error) {
    return fmt::format("could not make the {} {} private, it keeps its mode: {}", what,
                       text::to_valid_utf8(path.native()), error.message());
}

void fail_chmod_for_tests(int err) {
    injected_chmod_error.store(err);
}

void ignore_chmod_for_tests(bool ignored) {
    chmod_ignored.store(ignored);
}

ModeChange change_mode(int fd, unsigned mode) {
    mode &= 07777;
    ModeChange result;
    if (file_chmod(fd, static_cast<mode_t>(mode)) != 0)
        result.error = {errno, std::generic_category()};
    // What the file shows now decides: a call that said it was done may have changed nothing.
    result.bits = mode_bits(fd);
    if (!result.error && result.bits != mode) result.error = mode_not_kept();
    return result;
}

unsigned mode_bits(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? shown_bits(st) : 07777;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes) {
    const int fd = open_regular_followed(path, O_RDONLY).fd;
    if (fd < 0) return std::nullopt;
    auto text = read_to_end(fd, max_bytes);
    ::close(fd);
    return text;
}

FileCopy copy_to_new_file(int from, const std::filesystem::path& to, unsigned mode) {
    auto failure = [] { return std::error_code(errno, std::generic_category()); };
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) return {failure(), {}};
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(mode & 07777));
    if (out < 0) return {failure(), {}};
    FileCopy copy;
    std::error_code& ec = copy.error;
    char buf[65536];
    off_t at = 0;
    while (!ec) {
        ssize_t n = ::pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ec = failure();
        if (n <= 0) break;
        for (ssize_t written = 0; !ec && written < n;) {
            ssize_t w = ::write(out, buf + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) ec = failure();
            if (w > 0) written += w;
        }
        at += n;
    }
    // The mode as asked, whatever the creation mask took away.
    if (!ec) copy.mode = change_mode(out, mode);
    if (::close(out) != 0 && !ec) ec = failure();
    return copy;
}

std::error_code make_private(const std::filesystem::path& path) {
    // lstat and AT_SYMLINK_NOFOLLOW: a symbolic link at the path is never followed, so a file
    // elsewhere that the link names keeps its mode, even when the link appears in between.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || is_private(shown_bits(st)))
        return {};
    std::error_code refused;
    if (chmod_no_follow(path.c_str(), st.st_mode & 07700) != 0)
        refused = {errno, std::generic_category()};
    // Judged by what the file shows now, not by what the call said. A file gone meanwhile, or
    // replaced by something else, is no longer one to judge.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refused;
    if (is_private(shown_bits(st))) return {};
    return refused ? refused : mode_not_kept();
}

std::error_code make_private(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || is_private(shown_bits(st))) return {};
    const auto mode = change_mode(fd, st.st_mode & 07700);
    return is_private(mode.bits) ? std::error_code{} : mode.error;
}

PrivateFolder create_private_folder(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return {ec, {}};
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {{errno, std::generic_category()}, {}};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {{errno, std::generic_category()}, {}};
    if (!S_ISDIR(st.st_mode)) return {std::make_error_code(std::errc::not_a_directory), {}};
    // A folder whose mode cannot change (a volume without modes, an immutable flag, some network
    // shares) is still a folder to use: the caller warns and goes on. What the folder shows
    // after the change decides, not what the call said.
    if (st.st_uid != ::geteuid() || is_private(shown_bits(st))) return {};
    std::error_code refused;
    if (folder_chmod(path.c_str(), st.st_mode & 07700) != 0)
        refused = {errno, std::generic_category()};
    if (::stat(path.c_str(), &st) == 0 && is_private(shown_bits(st))) return {};
    return {{}, refused ? refused : mode_not_kept()};
}

}  // namespace tolvane::util
