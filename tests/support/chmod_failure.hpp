// Two ways to make a change of mode fail in a test, where running as root it rarely does: in
// this process, for files and folders alike, through the seam of `util` that every change of
// mode goes through; for real, also in a child such as the daemon, with a folder's immutable
// flag.
#pragma once

#include "util/file.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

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

// The folder at `path` is immutable for the scope: nobody, root included, changes its mode or
// adds or removes an entry, while the files already in it stay writable. Needs a file system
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
