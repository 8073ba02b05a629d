// Making files and folders private to their owner: what is changed, what is left alone (a
// symbolic link's target, a folder whose mode cannot be changed), and what counts as a failure.
#include "util/file.hpp"
#include "support/chmod_failure.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// On a file system that refuses changes of mode, a file left readable stays so and the refusal
// is told, for a warning; a file already private needs no change, so nothing is refused.
TEST(MakePrivate, TellsWhenAFileStaysReadable) {
    struct Case {
        const char* name;
        unsigned before;
        int chmod_error;  // every change of mode refused with this error; 0 for none
        bool told;
        const char* after;
    } cases[] = {
        {"readable, made private", 0644, 0, false, "600"},
        {"readable, refused", 0644, EPERM, true, "644"},
        {"private, refused", 0600, EPERM, false, "600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::write_file(dir / "file", "x");
        ::chmod((dir / "file").c_str(), c.before);
        test::FailingChmod refused(c.chmod_error);
        const std::error_code told = util::make_private(dir / "file");
        EXPECT_EQ(bool(told), c.told) << told.message();
        if (c.told) {
            EXPECT_EQ(told, std::error_code(c.chmod_error, std::generic_category()));
        }
        EXPECT_EQ(test::mode_of(dir / "file"), c.after);
    }
}

TEST(CreatePrivateFolder, OnlyAMissingFolderIsAFailureNotAModeThatStays) {
    struct Case {
        const char* name;
        const char* setup;  // "none", "folder 755" or "file"
        int chmod_error;    // injected failure of the mode change, 0 for none
        bool fails;         // no folder to use
        bool mode_fails;
        const char* mode;  // the folder's mode afterwards
    } cases[] = {
        {"a new folder", "none", 0, false, false, "700"},
        {"an open folder is closed", "folder 755", 0, false, false, "700"},
        {"a folder whose mode cannot change is kept as it is", "folder 755", EPERM, false, true,
         "755"},
        {"a new folder needs no mode change", "none", EPERM, false, false, "700"},
        {"a file at the path", "file", 0, true, false, "644"},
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
        test::FailingChmod failing(c.chmod_error);
        const auto made = util::create_private_folder(folder);
        EXPECT_EQ(bool(made.error), c.fails) << made.error.message();
        EXPECT_EQ(bool(made.mode_error), c.mode_fails) << made.mode_error.message();
        if (c.mode_fails) {
            EXPECT_EQ(made.mode_error, std::error_code(c.chmod_error, std::generic_category()));
        }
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
