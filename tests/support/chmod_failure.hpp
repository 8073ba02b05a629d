// Ways to make a change of mode fail in a test, where running as root it rarely does: in this
// process, for files and folders alike, through the seam of `util` that every change of mode
// goes through (refused, or reported done while nothing changed); for real, also in a child
// such as the daemon, with an immutable flag.
#pragma once

#include "util/file.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <filesystem>

namespace tolvane::test {

// Every change of mode made through `util` fails with the system error `err` for the scope, as
// on a file system that refuses them (0: none fails).
class FailingChmod {
  public:
    explicit FailingChmod(int err) { util::fail_chmod_for_tests(err); }
    ~FailingChmod() { util::fail_chmod_for_tests(0); }
    FailingChmod(const FailingChmod&) = delete;
    FailingChmod& operator=(const FailingChmod&) = delete;
};

// Every change of mode made through `util` reports success and changes nothing for the scope,
// and every mode it looks at shows read bits for group and others, as on a mount that accepts
// chmod and shows every file readable by all.
class IgnoredChmod {
  public:
    IgnoredChmod() { util::ignore_chmod_for_tests(true); }
    ~IgnoredChmod() { util::ignore_chmod_for_tests(false); }
    IgnoredChmod(const IgnoredChmod&) = delete;
    IgnoredChmod& operator=(const IgnoredChmod&) = delete;
};

// How the file system takes the changes of mode, for the rows of a table.
enum class Chmod { works, refused, ignored };

// The changes of mode made through `util` behave as `how` says for the scope (refused: EPERM).
class ChmodAs {
  public:
    explicit ChmodAs(Chmod how) {
        util::fail_chmod_for_tests(how == Chmod::refused ? EPERM : 0);
        util::ignore_chmod_for_tests(how == Chmod::ignored);
    }
    ~ChmodAs() {
        util::fail_chmod_for_tests(0);
        util::ignore_chmod_for_tests(false);
    }
    ChmodAs(const ChmodAs&) = delete;
    ChmodAs& operator=(const ChmodAs&) = delete;
};

// The file or folder at `path` is immutable for the scope: nobody, root included, changes its
// mode; a folder gets no entry added or removed, while the files already in it stay writable; a
// file can still be read, not written. Needs a file system
// with the flag (ext4, not tmpfs) and the right to set it (CAP_LINUX_IMMUTABLE, often missing in
// containers); `held` tells whether it worked.
class Immutable {
  public:
    explicit Immutable(const std::filesystem::path& path) : path_(path) { held_ = set(true); }
    ~Immutable() {
        if (held_) set(false);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool held() const { return held_; }

  private:
    bool set(bool on) {
#ifdef __linux__
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        int flags = 0;  // the kernel reads and writes an int, whatever the ioctl's declared type
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
#else
        (void)on;
        return false;
#endif
    }

    std::filesystem::path path_;
    bool held_ = false;
};

}  // namespace tolvane::test
