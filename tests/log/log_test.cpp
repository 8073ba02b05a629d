// The log writer: line format, level filter, rotation, dropping when the queue is full, a
// symbolic link at its name, and logs left readable by an earlier version.
#include "log/log.hpp"
#include "support/chmod_failure.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <regex>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The number at the end of "... n=<number>".
int number_of(const std::string& line) {
    return std::stoi(line.substr(line.rfind("n=") + 2));
}

TEST(Log, LineFormatAndLevels) {
    test::TempDir tmp;
    std::vector<std::string> captured;
    log::set_capture([&](std::string_view l) { captured.emplace_back(l); });
    log::start(tmp.path());
    log::debug("tolvane_core::t", "hidden");
    log::info("tolvane_core::t", "hello world", {{"port", 8765}, {"path", "/a b"}});
    log::warn("tolvane_core::t", "two\nlines", {{"x", std::string("a\rb")}});
    log::error("tolvane_core::t", "bad");
    log::stop();
    log::set_capture({});

    auto lines = lines_of(tmp / "core.log");
    ASSERT_EQ(lines.size(), 3u);
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +)");
    EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("INFO tolvane_core::t: hello world port=8765 path=/a b"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("WARN tolvane_core::t: two\\nlines x=a\\rb")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("ERROR tolvane_core::t: bad")) << lines[2];
    EXPECT_EQ(captured.size(), 3u);

    struct stat st {};
    ASSERT_EQ(::stat((tmp / "core.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Nothing reaches the file once stopped.
    log::info("tolvane_core::t", "after");
    EXPECT_EQ(lines_of(tmp / "core.log").size(), 3u);
}

TEST(Log, RotatesToTwoOlderFiles) {
    test::TempDir tmp;
    log::start(tmp.path(), {.max_file_bytes = 1000, .max_queued_lines = 128000});
    const int total = 200;
    for (int i = 0; i < total; ++i)
        log::info("m", std::string(40, 'x'), {{"n", i}});
    log::stop();

    EXPECT_FALSE(fs::exists(tmp / "core.log.3"));
    std::vector<std::string> all;
    for (const char* name : {"core.log.2", "core.log.1", "core.log"}) {
        ASSERT_TRUE(fs::exists(tmp / name)) << name;
        EXPECT_LE(fs::file_size(tmp / name), 1000u) << name;
        for (auto& l : lines_of(tmp / name))
            all.push_back(l);
    }
    // The three files hold the newest lines, in order, without a gap.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(number_of(all.back()), total - 1);
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(number_of(all[i]), number_of(all[i - 1]) + 1);
    }
    EXPECT_LT(all.size(), std::size_t(total));  // older files were deleted

    // A restart appends to the existing file.
    auto before = fs::file_size(tmp / "core.log");
    log::start(tmp.path(), {.max_file_bytes = 1u << 20, .max_queued_lines = 10});
    log::info("m", "again");
    log::stop();
    EXPECT_GT(fs::file_size(tmp / "core.log"), before);
}

TEST(Log, DropsNewLinesWhenTheQueueIsFull) {
    test::TempDir tmp;
    log::start(tmp.path(), {.max_file_bytes = 5u << 20, .max_queued_lines = 10});
    log::pause_writer(true);
    for (int i = 0; i < 25; ++i)
        log::info("m", "line", {{"n", i}});
    EXPECT_EQ(log::dropped(), 15u);
    log::pause_writer(false);
    log::stop();  // drains what was queued
    auto lines = lines_of(tmp / "core.log");
    ASSERT_EQ(lines.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(number_of(lines[i]), i);  // the oldest are kept
}

// A symbolic link at "core.log", to a file outside the logs folder: the log never writes
// through it; a file of its own takes the link's place.
TEST(Log, NeverWritesThroughALinkAtItsName) {
    test::TempDir tmp;
    const fs::path outside = tmp / "outside";
    test::write_file(outside, "not a log\n");
    fs::create_directories(tmp / "logs");
    fs::create_symlink(outside, tmp / "logs/core.log");
    log::start(tmp / "logs");
    log::info("m", "line");
    log::stop();
    EXPECT_EQ(test::read_file(outside), "not a log\n");
    EXPECT_FALSE(fs::is_symlink(tmp / "logs/core.log"));
    EXPECT_EQ(lines_of(tmp / "logs/core.log").size(), 1u);
}

// A log and its older copies that an earlier version left readable by everyone: the start makes
// them private to their owner and keeps what they hold. On a file system that refuses changes of
// mode, or says they are done and changes nothing, the log runs all the same, and says which
// files keep their mode.
TEST(Log, MakesTheLogsLeftReadablePrivate) {
    using test::Chmod;
    const char* const names[] = {"core.log", "core.log.1", "core.log.2"};
    for (const Chmod chmod : {Chmod::works, Chmod::refused, Chmod::ignored}) {
        const bool kept = chmod != Chmod::works;
        SCOPED_TRACE(testing::Message() << "chmod " << static_cast<int>(chmod));
        test::TempDir tmp;
        for (const char* name : names) {
            test::write_file(tmp / name, std::string(name) + "\n");
            ::chmod((tmp / name).c_str(), 0644);
        }
        {
            test::ChmodAs how(chmod);
            log::start(tmp.path());
        }
        log::info("m", "line");
        log::stop();
        for (const char* name : names) {
            EXPECT_EQ(test::mode_of(tmp / name), kept ? "644" : "600") << name;
            EXPECT_EQ(test::read_file(tmp / name).rfind(std::string(name) + "\n", 0), 0u) << name;
        }
        // The log's own first line, then its warnings, one per file left readable.
        const auto lines = lines_of(tmp / "core.log");
        ASSERT_EQ(lines.size(), kept ? 5u : 2u);
        if (kept) {
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_NE(lines[1 + i].find(" WARN "), std::string::npos) << lines[1 + i];
                EXPECT_NE(lines[1 + i].find((tmp / names[i]).string()), std::string::npos)
                    << lines[1 + i];
            }
        }
    }
}

TEST(Log, StartFailsOnAnUnusableFolder) {
    test::TempDir tmp;
    test::write_file(tmp / "file", "x");
    EXPECT_THROW(log::start(tmp / "file"), std::system_error);
    log::info("m", "no writer running");  // harmless
    log::stop();

    // A FIFO at the log's name is no log: refused at once, and left as it is.
    fs::create_directories(tmp / "logs");
    const fs::path fifo = tmp / "logs/core.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    bool refused = false;
    EXPECT_TRUE(test::ends_at_once(fifo, [&] {
        try {
            log::start(tmp / "logs");
        } catch (const std::system_error&) {
            refused = true;
        }
    }));
    log::stop();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
}  // namespace tolvane
