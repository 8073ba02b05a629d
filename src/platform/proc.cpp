// The process table, read from /proc. Each call reads afresh; nothing is cached. Files are
// opened with open(2) and O_CLOEXEC.
#include "platform/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tolvane::platform {

namespace {

// The whole content of a small /proc file, or none.
std::optional<std::string> read_small(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() < 65536) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The kernel keeps at most 15 bytes of a process's name.
constexpr std::size_t comm_limit = 15;

std::optional<std::string> name_of(const std::string& dir) {
    auto comm = read_small(dir + "/comm");
    if (!comm || comm->empty()) return std::nullopt;
    if (comm->back() == '\n') comm->pop_back();
    if (comm->size() < comm_limit) return comm;
    // Possibly cut short: the executable's file name completes it when it agrees.
    char target[PATH_MAX];
    ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string exe(target, static_cast<std::size_t>(n));
        constexpr std::string_view deleted = " (deleted)";
        if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
        auto base = exe.substr(exe.rfind('/') + 1);
        if (base.starts_with(*comm)) return base;
    }
    return comm;
}

// The real user id of the process, from the "Uid:" line of its status (real, effective, saved,
// file system).
std::optional<unsigned> uid_of(const std::string& dir) {
    auto status = read_small(dir + "/status");
    if (!status) return std::nullopt;
    constexpr std::string_view key = "\nUid:";
    auto at = status->find(key);
    if (at == std::string::npos) return std::nullopt;
    const char* p = status->c_str() + at + key.size();
    char* end = nullptr;
    errno = 0;
    unsigned long uid = std::strtoul(p, &end, 10);
    if (end == p || errno != 0 || uid > UINT_MAX) return std::nullopt;
    return static_cast<unsigned>(uid);
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

bool process_exists(int pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM;  // exists, but belongs to someone else
}

std::optional<std::string> process_name(int pid) {
    if (pid <= 0) return std::nullopt;
    return name_of("/proc/" + std::to_string(pid));
}

std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> table;
    DIR* dir = ::opendir("/proc");
    if (!dir) return table;
    while (auto* entry = ::readdir(dir)) {
        if (!all_digits(entry->d_name)) continue;
        const std::string path = std::string("/proc/") + entry->d_name;
        auto uid = uid_of(path);
        if (!uid) continue;  // gone meanwhile
        if (auto name = name_of(path))
            table.push_back({std::atoi(entry->d_name), *uid, std::move(*name)});
    }
    ::closedir(dir);
    return table;
}

bool kill_process(int pid) {
    if (pid <= 0) return false;
    return ::kill(pid, SIGKILL) == 0;
}

}  // namespace tolvane::platform
