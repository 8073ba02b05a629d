#include "platform/limits.hpp"

#include "util/file.hpp"

#include <sys/resource.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/syslimits.h>
#endif

#include <algorithm>
#include <charconv>
#include <string>

namespace tolvane::platform {

namespace {

// The most descriptors the system lets one process have, when it says.
std::uint64_t system_ceiling() {
#if defined(__APPLE__)
    // setrlimit refuses RLIM_INFINITY and anything above kern.maxfilesperproc or OPEN_MAX.
    std::uint64_t ceiling = OPEN_MAX;
    int per_process = 0;
    std::size_t size = sizeof per_process;
    if (::sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) == 0 &&
        per_process > 0)
        ceiling = std::min<std::uint64_t>(ceiling, static_cast<std::uint64_t>(per_process));
    return ceiling;
#else
    // Linux: no process may have more than fs.nr_open.
    std::uint64_t ceiling = RLIM_INFINITY;
    if (auto text = util::read_regular_file("/proc/sys/fs/nr_open", 64)) {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec == std::errc() && value > 0) ceiling = value;
    }
    return ceiling;
#endif
}

}  // namespace

std::uint64_t descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return wanted_descriptors;
    return rl.rlim_cur;
}

std::uint64_t raise_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return descriptor_limit();
    std::uint64_t target = std::min<std::uint64_t>(wanted_descriptors, system_ceiling());
    if (rl.rlim_max != RLIM_INFINITY) target = std::min<std::uint64_t>(target, rl.rlim_max);
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < target) {
        rlimit raised = rl;
        raised.rlim_cur = static_cast<rlim_t>(target);
        ::setrlimit(RLIMIT_NOFILE, &raised);  // refused: the old limit stays, and serves
    }
    return descriptor_limit();
}

}  // namespace tolvane::platform
