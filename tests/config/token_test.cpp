// The API token file: creation, validity, safe replacement and the race on a missing file.
#include "config/token.hpp"
#include "support/chmod_failure.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/support.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <thread>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using config::Paths;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

bool lower_hex64(const std::string& s) {
    return std::regex_match(s, std::regex("[0-9a-f]{64}"));
}

// Runs `fn` with the process umask set to `mask`.
template <class Fn>
void with_umask(mode_t mask, Fn fn) {
    mode_t old = ::umask(mask);
    fn();
    ::umask(old);
}

TEST(Token, NewTokensAreRandomLowerHex) {
    auto a = config::new_token(), b = config::new_token();
    EXPECT_TRUE(lower_hex64(a)) << a;
    EXPECT_NE(a, b);
}

// On a file system that refuses every change of mode (some network and FUSE mounts), the token
// keeps the mode it was created with: the umask may have taken bits away, but none for group or
// others can be there, so the token is as private as ever. One that says the change is done
// and shows every file readable by all leaves the token readable whatever was asked: the token
// is used all the same, with a warning naming it.
TEST(Token, CreatedWithFoldersWithoutLineEndAndPrivate) {
    using test::Chmod;
    struct Case {
        mode_t mask;
        Chmod chmod;
        unsigned mode;
        bool warned;
    } cases[] = {
        {022, Chmod::works, 0600, false},  {0, Chmod::works, 0600, false},
        {0277, Chmod::works, 0600, false}, {022, Chmod::refused, 0600, false},
        {0, Chmod::refused, 0600, false},  {0277, Chmod::refused, 0400, false},
        {022, Chmod::ignored, 0600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask << ", chmod " << std::dec
                                        << static_cast<int>(c.chmod));
        test::TempDir tmp;
        Paths paths = Paths::under(tmp / "a" / "b");
        std::string tok;
        test::LogCapture captured;
        {
            test::ChmodAs how(c.chmod);
            with_umask(c.mask, [&] { tok = config::ensure_token(paths); });
        }
        const auto warnings = captured.warnings();
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_NE(warnings[0].find(paths.token_file.string() + " private"), std::string::npos)
                << warnings[0];
        }
        EXPECT_TRUE(lower_hex64(tok));
        EXPECT_EQ(test::read_file(paths.token_file), tok);
        EXPECT_EQ(mode_of(paths.token_file), c.mode);
        EXPECT_EQ(config::read_token(paths), tok);
        EXPECT_EQ(config::token(paths), tok);
        // No temporary file is left behind.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(paths.app_dir))
            ++entries;
        EXPECT_EQ(entries, 1u);
    }
}

// A valid token is adopted as written, whatever its case and the white space around it. A
// file that others can read is made private to its owner, its content untouched; one whose mode
// cannot change (refused, or said changed and kept) is used all the same, with a warning naming
// it.
TEST(Token, ValidFilesAreKeptAsWritten) {
    using test::Chmod;
    const std::string upper(64, 'A');
    const std::string mixed = std::string(32, 'f') + std::string(32, 'E');
    struct Case {
        std::string content, token;
        unsigned before, after;
        Chmod chmod;
        bool warned;
    } cases[] = {
        {std::string(64, 'a') + "\n", std::string(64, 'a'), 0644, 0600, Chmod::works, false},
        {" \t" + upper + "\r\n", upper, 0644, 0600, Chmod::works, false},
        {mixed, mixed, 0644, 0600, Chmod::works, false},
        {mixed, mixed, 0400, 0400, Chmod::works, false},  // private already: left as it is
        {mixed, mixed, 0640, 0640, Chmod::refused, true},
        {mixed, mixed, 0644, 0644, Chmod::ignored, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.before << ", chmod " << std::dec
                                        << static_cast<int>(c.chmod));
        test::TempDir tmp;
        Paths paths = Paths::under(tmp.path());
        test::write_file(paths.token_file, c.content);
        ::chmod(paths.token_file.c_str(), c.before);
        test::LogCapture captured;
        {
            test::ChmodAs how(c.chmod);
            EXPECT_EQ(config::ensure_token(paths), c.token);
        }
        EXPECT_EQ(test::read_file(paths.token_file), c.content);  // untouched
        EXPECT_EQ(mode_of(paths.token_file), c.after);
        const auto warnings = captured.warnings();
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_NE(warnings[0].find(paths.token_file.string() + " private"), std::string::npos)
                << warnings[0];
        }
        EXPECT_EQ(config::read_token(paths), c.token);
    }
}

TEST(Token, InvalidFilesAreReplacedPrivately) {
    const std::string cases[] = {
        std::string(63, 'a'),          std::string(65, 'a'),
        std::string(63, 'a') + "g",    std::string(30, 'a') + " " + std::string(33, 'a'),
        std::string(63, 'a') + "\xff", "",
    };
    for (const auto& content : cases) {
        test::TempDir tmp;
        Paths paths = Paths::under(tmp.path());
        test::write_file(paths.token_file, content);
        ::chmod(paths.token_file.c_str(), 0666);
        EXPECT_EQ(config::read_token(paths), std::nullopt);
        auto tok = config::ensure_token(paths);
        EXPECT_TRUE(lower_hex64(tok));
        EXPECT_EQ(test::read_file(paths.token_file), tok);
        EXPECT_EQ(mode_of(paths.token_file), 0600u);
    }
}

TEST(Token, NotARegularFileReadsAsNone) {
    test::TempDir tmp;
    Paths paths = Paths::under(tmp.path());
    fs::create_directories(paths.app_dir);
    ASSERT_EQ(::mkfifo(paths.token_file.c_str(), 0600), 0);
    EXPECT_EQ(config::read_token(paths), std::nullopt);  // and does not hang
    fs::remove(paths.token_file);
    fs::create_directories(paths.token_file);
    EXPECT_EQ(config::read_token(paths), std::nullopt);
}

TEST(Token, WritingNeverFollowsASymbolicLink) {
    test::TempDir tmp;
    Paths paths = Paths::under(tmp / "home");
    fs::create_directories(paths.app_dir);

    // A link to a file with invalid content: the link is replaced, its target untouched.
    const fs::path victim = tmp / "victim";
    test::write_file(victim, "do not touch");
    ::chmod(victim.c_str(), 0644);
    fs::create_symlink(victim, paths.token_file);
    auto tok = config::ensure_token(paths);
    EXPECT_EQ(test::read_file(victim), "do not touch");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(fs::is_symlink(paths.token_file));
    EXPECT_EQ(test::read_file(paths.token_file), tok);
    EXPECT_EQ(mode_of(paths.token_file), 0600u);

    // A dangling link: its target is never created.
    fs::remove(paths.token_file);
    const fs::path absent = tmp / "absent";
    fs::create_symlink(absent, paths.token_file);
    config::ensure_token(paths);
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_FALSE(fs::is_symlink(paths.token_file));
    EXPECT_EQ(mode_of(paths.token_file), 0600u);

    // A link to a valid token is read through (reading may follow it) and left in place, the
    // file it leads to too: only when others can read that file, a warning names the token.
    const std::string valid(64, 'c');
    for (const unsigned mode : {0600u, 0644u}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        fs::remove(paths.token_file);
        test::write_file(tmp / "valid", valid);
        ::chmod((tmp / "valid").c_str(), mode);
        fs::create_symlink(tmp / "valid", paths.token_file);
        test::LogCapture captured;
        EXPECT_EQ(config::ensure_token(paths), valid);
        EXPECT_EQ(config::read_token(paths), valid);
        EXPECT_TRUE(fs::is_symlink(paths.token_file));
        EXPECT_EQ(mode_of(tmp / "valid"), mode);
        const auto warnings = captured.warnings();
        EXPECT_EQ(warnings.size(), mode == 0600u ? 0u : 2u);  // one per reading
        for (const auto& warning : warnings)
            EXPECT_NE(warning.find(paths.token_file.string() + " is a link"), std::string::npos)
                << warning;
    }
}

TEST(Token, RacingWritersAgreeOnOneToken) {
    for (int round = 0; round < 5; ++round) {
        test::TempDir tmp;
        Paths paths = Paths::under(tmp.path());
        std::vector<std::string> got(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < got.size(); ++i) {
            threads.emplace_back([&, i] { got[i] = config::ensure_token(paths); });
        }
        for (auto& t : threads)
            t.join();
        for (const auto& g : got)
            EXPECT_EQ(g, got[0]);
        EXPECT_EQ(test::read_file(paths.token_file), got[0]);
    }
}

TEST(Token, FailuresCarryTranslatedContexts) {
    test::ScopedEnv env(test::EnvChanges{{"TOLVANE_LANG", "en"}});
    test::TempDir tmp;

    // The folder cannot be created: a file stands in the way.
    test::write_file(tmp / "file", "x");
    Paths blocked = Paths::under(tmp / "file");
    try {
        config::ensure_token(blocked);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(error_chain(e).rfind(
                      "could not create the folder " + blocked.app_dir.string() + ": ", 0),
                  0u)
            << error_chain(e);
    }

    // The token's path is a folder: replacing it fails.
    Paths folder = Paths::under(tmp / "h");
    fs::create_directories(folder.token_file / "inner");
    try {
        config::ensure_token(folder);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(error_chain(e).rfind(
                      "could not write the token " + folder.token_file.string() + ": ", 0),
                  0u)
            << error_chain(e);
    }

    // An unwritable app_dir (permissions do not stop the superuser).
    if (::geteuid() != 0) {
        Paths ro = Paths::under(tmp / "ro");
        fs::create_directories(ro.app_dir);
        ::chmod(ro.app_dir.c_str(), 0500);
        try {
            config::ensure_token(ro);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(error_chain(e), "could not write the token " + ro.token_file.string() +
                                          ": Permission denied");
        }
        ::chmod(ro.app_dir.c_str(), 0700);
    }
}

}  // namespace
}  // namespace tolvane
