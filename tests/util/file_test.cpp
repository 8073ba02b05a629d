// Making files and folders private to their owner: what is changed, what is left alone (a
// symbolic link's target, a folder whose mode cannot be changed), and what counts as a failure.
#include "util/file.hpp"
#include "support/chmod_failure.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// A file outside the folder under test, readable by everyone.
fs::path readable_file(const TempDir& dir, const std::string& name) {
    const fs::path path = dir / "outside" / name;
    test::write_file(path, "not ours");
    ::chmod(path.c_str(), 0644);
    return path;
}

TEST(MakePrivate, ChangesOnlyARegularFileAtThePathNeverALinksTarget) {
    TempDir dir;
    const fs::path target = readable_file(dir, "target");
    test::write_file(dir / "file", "x");
    ::chmod((dir / "file").c_str(), 0644);
    fs::create_symlink(target, dir / "link");
    fs::create_directories(dir / "folder");
    ::chmod((dir / "folder").c_str(), 0755);

    for (const char* name : {"file", "link", "folder", "missing"})
        util::make_private(dir / name);

    EXPECT_EQ(test::mode_of(dir / "file"), "600");
    EXPECT_EQ(test::mode_of(target), "644");
    EXPECT_EQ(test::read_file(target), "not ours");
    EXPECT_EQ(test::mode_of(dir / "folder"), "755");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A file left readable that stays so is told, for a warning, whether the file system refused
// the change or said it was done and changed nothing: what the file shows afterwards decides. A
// file already private needs no change, so nothing is refused. By name and by descriptor alike.
TEST(MakePrivate, TellsWhenAFileStaysReadable) {
    using test::Chmod;
    struct Case {
        const char* name;
        unsigned before;
        Chmod chmod;
        std::error_code told;
        const char* after;
    } cases[] = {
        {"readable, made private", 0644, Chmod::works, {}, "600"},
        {"readable, refused", 0644, Chmod::refused, {EPERM, std::generic_category()}, "644"},
        {"private, refused", 0600, Chmod::refused, {}, "600"},
        {"readable, said done but kept", 0644, Chmod::ignored, util::mode_not_kept(), "644"},
    };
    for (const auto& c : cases) {
        for (const bool by_descriptor : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (by_descriptor ? ", by descriptor" : ""));
            TempDir dir;
            test::write_file(dir / "file", "x");
            ::chmod((dir / "file").c_str(), c.before);
            const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            std::error_code told;
            {
                test::ChmodAs how(c.chmod);
                told = by_descriptor ? util::make_private(fd) : util::make_private(dir / "file");
            }
            ::close(fd);
            EXPECT_EQ(told, c.told) << told.message();
            EXPECT_EQ(test::mode_of(dir / "file"), c.after);
        }
    }
}

TEST(CreatePrivateFolder, OnlyAMissingFolderIsAFailureNotAModeThatStays) {
    using test::Chmod;
    const std::error_code refused(EPERM, std::generic_category());
    struct Case {
        const char* name;
        const char* setup;  // "none", "folder 755" or "file"
        Chmod chmod;
        bool fails;                  // no folder to use
        std::error_code mode_error;  // the folder still shows bits for group or others
        const char* mode;            // the folder's mode afterwards
    } cases[] = {
        {"a new folder", "none", Chmod::works, false, {}, "700"},
        {"an open folder is closed", "folder 755", Chmod::works, false, {}, "700"},
        {"a folder whose mode cannot change is kept as it is", "folder 755", Chmod::refused, false,
         refused, "755"},
        {"a new folder needs no mode change", "none", Chmod::refused, false, {}, "700"},
        {"a folder whose change is said done but kept is told", "folder 755", Chmod::ignored, false,
         util::mode_not_kept(), "755"},
        {"a file at the path", "file", Chmod::works, true, {}, "644"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "a/logs";
        if (std::string_view(c.setup) == "folder 755") {
            fs::create_directories(folder);
            ::chmod(folder.c_str(), 0755);
        } else if (std::string_view(c.setup) == "file") {
            test::write_file(folder, "x");
            ::chmod(folder.c_str(), 0644);
        }
        util::PrivateFolder made;
        {
            test::ChmodAs how(c.chmod);
            made = util::create_private_folder(folder);
        }
        EXPECT_EQ(bool(made.error), c.fails) << made.error.message();
        EXPECT_EQ(made.mode_error, c.mode_error) << made.mode_error.message();
        EXPECT_EQ(test::mode_of(folder), c.mode);
    }
}

TEST(CreatePrivateFolder, AParentThatCannotBeMadeIsAFailure) {
    TempDir dir;
    test::write_file(dir / "a", "a file where a folder should be");
    const auto made = util::create_private_folder(dir / "a/logs");
    EXPECT_TRUE(made.error);
    EXPECT_FALSE(made.mode_error);
}

}  // namespace
}  // namespace tolvane
