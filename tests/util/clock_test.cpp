// The clock of in-memory intervals: it is the system's clock that counts the time the machine
// sleeps (CLOCK_BOOTTIME here), never behind the one that stops meanwhile (CLOCK_MONOTONIC).
// No test can suspend the machine; a time namespace whose boot clock is a day ahead stands in
// for a machine that slept a day since it started.
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace tolvane {
namespace {

double read_clock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr double kMargin = 1e-6;  // rounding of the seconds to a double, nothing more

TEST(Clock, SteadyReadsTheBootClock) {
    for (int i = 0; i < 1000; ++i) {
        const double monotonic = read_clock(CLOCK_MONOTONIC);
        const double before = read_clock(CLOCK_BOOTTIME);
        const double now = util::steady_now();
        const double after = read_clock(CLOCK_BOOTTIME);
        ASSERT_GE(now, before - kMargin);
        ASSERT_LE(now, after + kMargin);
        ASSERT_GE(now, monotonic - kMargin);
    }
}

// In a new time namespace, the boot clock is set a day ahead of the monotonic one, as on a
// machine that slept a day: a process started there reads the day on the steady clock.
TEST(Clock, SteadyCountsTheTimeAsleep) {
    constexpr int kSkip = 77, kBehind = 1;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The namespace applies to the children made after it, with the offsets written first.
        if (::unshare(CLONE_NEWTIME) != 0) ::_exit(kSkip);
        const int fd = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
        const char offsets[] = "boottime 86400 0";
        if (fd < 0 || ::write(fd, offsets, std::strlen(offsets)) < 0) ::_exit(kSkip);
        ::close(fd);
        const pid_t inside = ::fork();
        if (inside < 0) ::_exit(kSkip);
        if (inside == 0) {
            const double monotonic = read_clock(CLOCK_MONOTONIC);
            const double now = util::steady_now();
            ::_exit(now - monotonic >= 86400 - 1 ? 0 : kBehind);
        }
        int status = 0;
        if (::waitpid(inside, &status, 0) != inside || !WIFEXITED(status)) ::_exit(kSkip);
        ::_exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no time namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the steady clock did not count the day asleep";
}

}  // namespace
}  // namespace tolvane
