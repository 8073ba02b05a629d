// The process table: existence, names, SIGKILL.
#include "platform/proc.hpp"

#include "support/support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

using namespace tolvane::platform;
using tolvane::test::Child;
using namespace std::chrono_literals;

TEST(Proc, ExistenceAndNames) {
    EXPECT_TRUE(process_exists(::getpid()));
    EXPECT_TRUE(process_exists(1));  // init: someone else's process still exists
    for (int pid : {0, -1, -42}) {
        EXPECT_FALSE(process_exists(pid)) << pid;
        EXPECT_FALSE(process_name(pid)) << pid;
        EXPECT_FALSE(kill_process(pid)) << pid;
    }

    auto own = process_name(::getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, "test_platform");
    // Each process with its user: this one is ours, init is listed too.
    auto all = processes();
    auto self = std::find_if(all.begin(), all.end(),
                             [](const ProcessEntry& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, all.end());
    EXPECT_EQ(self->name, "test_platform");
    EXPECT_EQ(self->uid, ::getuid());
    EXPECT_TRUE(
        std::any_of(all.begin(), all.end(), [](const ProcessEntry& p) { return p.pid == 1; }));
}

TEST(Proc, LongNamesAreCompletedFromTheExecutable) {
    // The kernel keeps 15 bytes of a name; a longer executable name comes back whole.
    tolvane::test::TempDir dir;
    // Not a name the bridge supervisor counts as a bridge: tests beside this one watch for it.
    auto exe = dir / "a-long-process-name";
    std::filesystem::copy_file("/bin/sleep", exe);
    Child child({exe.string(), "30"});
    ASSERT_TRUE(tolvane::test::eventually([&] {
        auto name = process_name(child.pid());
        return name && *name == "a-long-process-name";
    }));
}

TEST(Proc, KillEndsTheProcess) {
    Child child({"sleep", "30"});
    ASSERT_TRUE(tolvane::test::eventually([&] {
        auto name = process_name(child.pid());
        return name && *name == "sleep";
    }));
    EXPECT_TRUE(kill_process(child.pid()));
    auto status = child.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + 9);
    EXPECT_FALSE(process_exists(child.pid()));  // reaped
}
