// The Claude Code source's shared helpers: project names, folder names, message texts, times,
// the admin and internal folder tests, the admin folder lookup and the live session registry.
#include "sources/claude_fixture.hpp"

#include "util/json.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

namespace tolvane::sources::claude {
namespace {

using test::write_file;

// Exercises the Claude source's free helpers with fixed tables, then the ClaudeSource members that
// depend on the fixture's temporary folders. The helper tests need no files. The fixture tests
// build a source, write files into its Claude and app folders, and compare what the source
// reports. The folder tests check admin and internal matching, the watched folders, where the
// admin folder comes from, and the live session registry read from the sessions folder. ScopedEnv
// puts the environment variable back after each block, so no case leaks into the next one.
TEST(ClaudeHelpers, ProjectName) {
    // Slashes and backslashes both count as separators, and trailing ones are dropped before the
    // last component is taken. When no component is left, as with "///", "\\/" or "", the result
    // is "?".
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/proj", "proj"},
        {"/home/u/proj///", "proj"},
        {"C:\\Users\\u\\app\\", "app"},
        {"/home/u\\mixed/x\\", "x"},
        {"plain", "plain"},
        {"///", "?"},
        {"\\/", "?"},
        {"", "?"},
    };
    for (const auto& [cwd, want] : cases)
        EXPECT_EQ(project_name(cwd), want) << cwd;
}

TEST(ClaudeHelpers, Mangle) {
    // Slash, underscore, dot and space each become one "-", so "/home/u" gives "-home-u" and no
    // runs of separators are merged.
    EXPECT_EQ(mangle("/home/u/my_proj.v2 x"), "-home-u-my-proj-v2-x");
    // Non-ASCII characters pass through whole, so multi-byte UTF-8 text is never replaced byte by
    // byte.
    EXPECT_EQ(mangle("/tmp/Été/日本"), "-tmp-Été-日本");
    EXPECT_EQ(mangle(""), "");
}

TEST(ClaudeHelpers, TextOf) {
    // Dereferences the parse result without a check, which holds only because every literal below
    // is valid JSON.
    auto v = [](std::string_view s) { return *json::parse(s); };
    EXPECT_EQ(text_of(v(R"("hello")")), "hello");
    // Only array elements that are objects with type "text" and a string "text" are kept, joined
    // by newlines. The tool_use block, the bare string and the numeric text are all dropped, which
    // leaves "a\nb".
    EXPECT_EQ(text_of(v(R"([{"type":"text","text":"a"},{"type":"tool_use","text":"x"},
                             {"type":"text","text":"b"},"str",{"type":"text","text":3}])")),
              "a\nb");
    EXPECT_EQ(text_of(v(R"([{"type":"tool_result","content":"x"}])")), "");
    EXPECT_EQ(text_of(v("null")), "");
    EXPECT_EQ(text_of(v("42")), "");
    // A lone text object outside an array gives nothing, so only a string or an array yields text.
    EXPECT_EQ(text_of(v(R"({"type":"text","text":"a"})")), "");
}

TEST(ClaudeHelpers, Rfc3339) {
    // The fraction is cut to milliseconds rather than rounded. For example, .123999999 gives .123,
    // and 23:59:59.9995 gives -1 + 0.999 = -0.001. An offset needs its colon, and a missing zone,
    // a trailing space or an impossible date such as 2023-02-29 gives no value.
    const std::pair<std::string, std::optional<double>> cases[] = {
        {"1970-01-01T00:00:00Z", 0.0},
        {"2026-12-17T05:00:00.123Z", 1797483600.123},
        {"2026-12-17T05:00:00.123999999Z", 1797483600.123},
        {"2026-12-17T07:00:00+02:00", 1797483600.0},
        {"2026-12-17t05:00:00z", 1797483600.0},
        {"1969-12-31T23:59:59.9995Z", -0.001},
        {"2024-02-29T00:00:00Z", 1709164800.0},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-12-17T05:00:00", std::nullopt},
        {"2026-12-17", std::nullopt},
        {"2026-12-17T05:00:00+0200", std::nullopt},
        {"2026-12-17T05:00:00Z ", std::nullopt},
        {"1797483600", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        auto got = rfc3339_seconds(text);
        // ASSERT ends the whole test on the first mismatch, which also keeps the dereference of
        // got below from running on an empty optional.
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (want) {
            EXPECT_DOUBLE_EQ(*got, *want) << text;
        }
    }
}

TEST(ClaudeHelpers, ParseLineBuildsTheItem) {
    // The arguments are the session, the byte offset, the folder, the time, the kind and the raw
    // text. The body is trimmed only at its ends, so the inner "\r\n" stays, and the title is the
    // body's first line.
    auto item = parse_line("s1", 1234, "/home/u/proj", 17.5, "claude_prompt",
                           "  \n Fix the \"bug\"\r\nsecond line  ");
    EXPECT_EQ(item.id, "claude:s1:1234");
    EXPECT_EQ(item.source, "claude");
    EXPECT_EQ(item.kind, "claude_prompt");
    EXPECT_EQ(item.title, "Fix the \"bug\"");
    EXPECT_EQ(item.body, "Fix the \"bug\"\r\nsecond line");
    EXPECT_EQ(item.project, "proj");
    EXPECT_EQ(item.at, 17.5);
    EXPECT_FALSE(item.url);
    // extra carries exactly the folder and the session, written with keys in this order.
    EXPECT_EQ(json::write(item.extra), R"({"cwd":"/home/u/proj","session_id":"s1"})");

    // Titles are cut to 80 characters, not bytes; an empty folder gives the project "?".
    std::string long_text;
    for (int i = 0; i < 100; ++i)
        long_text += "é";
    auto cut = parse_line("s", 0, "", 0, "claude_answer", long_text);
    // A hundred "é" take 200 bytes, and 80 characters of them take 160 bytes, so the cut never
    // splits a UTF-8 sequence.
    EXPECT_EQ(cut.title.size(), 160u);
    EXPECT_EQ(cut.project, "?");
}

TEST_F(ClaudeFixture, AdminFolderComparison) {
    // Matching ignores case, treats backslashes as slashes and drops trailing separators. It still
    // requires the whole path, so a subfolder, a shorter prefix or a path without its leading
    // slash does not match.
    auto src = source(fs::path("/Users/Me/Admin/"));
    for (const char* same :
         {"/Users/Me/Admin", "/users/me/admin///", "\\Users\\Me\\Admin\\", "/USERS/ME/ADMIN"})
        EXPECT_TRUE(src.is_admin_cwd(same)) << same;
    for (const char* other : {"", "/Users/Me/Admin/sub", "/Users/Me/Admi", "Users/Me/Admin"})
        EXPECT_FALSE(src.is_admin_cwd(other)) << other;
    // With no admin folder configured, no folder is ever the admin one.
    EXPECT_FALSE(source(std::nullopt).is_admin_cwd("/Users/Me/Admin"));
}

TEST_F(ClaudeFixture, InternalFolderComparison) {
    auto src = source();
    std::string internal = (paths.app_dir / "internal").string();
    EXPECT_TRUE(src.is_internal_cwd(internal));
    // Unlike the admin test, anything at any depth below the internal folder also matches.
    EXPECT_TRUE(src.is_internal_cwd(internal + "/run-1/deeper"));
    EXPECT_TRUE(src.is_internal_cwd(text::upper(internal)));
    // A sibling whose name is only a prefix of "internal" does not match, so matching is by path
    // component rather than by string prefix.
    EXPECT_FALSE(src.is_internal_cwd((paths.app_dir / "intern").string()));
    EXPECT_FALSE(src.is_internal_cwd(""));
}

TEST_F(ClaudeFixture, WatchPathsAndName) {
    auto src = source();
    EXPECT_EQ(src.name(), "claude");
    std::vector<fs::path> want{paths.claude_dir / "projects", paths.claude_dir / "sessions",
                               paths.app_dir / "state"};
    // The order is part of the result: projects, then sessions, then the app's state folder.
    EXPECT_EQ(src.watch_paths(), want);
}

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The previous value is saved before it is overwritten, so the destructor can put it back.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Keeps the caller's pointer rather than a copy, so the name must outlive the object; only
    // string literals are passed here.
    const char* name_;
    // Empty when the variable was unset beforehand, which makes the destructor unset it instead of
    // restoring a value.
    std::optional<std::string> old_;
};

// A non-blank value in the environment wins and is kept exactly as given, spaces included. A blank
// value, or one that is not valid UTF-8, falls back to admin_dir in core.json, and a blank value
// there gives no admin folder at all.
TEST_F(ClaudeFixture, DefaultAdminDir) {
    write_file(paths.app_dir / "core.json", R"({"admin_dir":"/from/core"})");
    {
        ScopedEnv env("TOLVANE_ADMIN_DIR", " /from/env ");
        EXPECT_EQ(ClaudeSource::default_admin_dir(paths), fs::path(" /from/env "));
    }
    {
        ScopedEnv env("TOLVANE_ADMIN_DIR", "   ");
        EXPECT_EQ(ClaudeSource::default_admin_dir(paths), fs::path("/from/core"));
    }
    {
        ScopedEnv env("TOLVANE_ADMIN_DIR", "\xff/bad");
        EXPECT_EQ(ClaudeSource::default_admin_dir(paths), fs::path("/from/core"));
    }
    // Stays in scope until the test ends, so every later call runs with the variable unset.
    ScopedEnv env("TOLVANE_ADMIN_DIR", nullptr);
    EXPECT_EQ(ClaudeSource::default_admin_dir(paths), fs::path("/from/core"));
    EXPECT_EQ(ClaudeSource(paths).admin_dir(), fs::path("/from/core"));
    write_file(paths.app_dir / "core.json", R"({"admin_dir":"  "})");
    EXPECT_EQ(ClaudeSource::default_admin_dir(paths), std::nullopt);
}

TEST_F(ClaudeFixture, LiveRegistry) {
    // The test's own process id is surely alive, which gives every "live" entry a running pid.
    const auto live = static_cast<std::uint32_t>(::getpid());
    const auto dead = dead_pid();
    // Upper-cased to show that the internal-folder exclusion in the registry ignores case.
    std::string internal = text::upper((paths.app_dir / "internal").string());
    write_registry("a.json", live, "live-plain", "/p/a");
    write_registry("b.json", live, "live-bg", "/p/b", R"("kind":"bg")");
    write_registry("c.json", live, "live-interactive", "/p/c", R"("kind":"interactive")");
    write_registry("d.json", live, "other-kind", "/p/d", R"("kind":"sdk")");
    write_registry("e.json", 0, "pid-zero", "/p/e");
    write_registry("f.json", live, "", "/p/f");
    write_registry("g.json", dead, "dead", "/p/g");
    // Kept out because its folder lies below the internal folder.
    write_registry("h.json", live, "internal", internal + "/run");
    write_registry("i.txt", live, "not-json-ext", "/p/i");
    // A pid given as a string is not accepted, and neither is the malformed JSON in the next file.
    write_file(paths.claude_dir / "sessions" / "j.json", R"({"pid":"42","sessionId":"bad"})");
    write_file(paths.claude_dir / "sessions" / "k.json", "{not json");

    auto src = source();
    auto reg = src.live_registry();
    std::vector<std::string> ids;
    for (const auto& [id, entry] : reg)
        ids.push_back(id);
    // Only entries with a live nonzero pid, a non-empty id, a kind that is absent, "bg" or
    // "interactive", and a .json name survive. They come out ordered by session id.
    EXPECT_EQ(ids, (std::vector<std::string>{"live-bg", "live-interactive", "live-plain"}));
    EXPECT_EQ(reg.at("live-bg").cwd, "/p/b");

    auto entry = src.registry_entry("live-plain");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->pid, live);
    EXPECT_FALSE(src.registry_entry("dead"));
    EXPECT_FALSE(src.registry_entry("unknown"));

    // The registry is read again at every call.
    fs::remove(paths.claude_dir / "sessions" / "a.json");
    EXPECT_FALSE(src.registry_entry("live-plain"));
}

TEST_F(ClaudeFixture, LiveRegistryWithoutFolder) {
    EXPECT_TRUE(source().live_registry().empty());
}

TEST_F(ClaudeFixture, MetaFromDb) {
    // An unknown session gives a default Meta rather than an error.
    EXPECT_EQ(meta_from_db(*db, "none"), Meta{});
    db::SessionRow row;
    row.id = "s1";
    row.cwd = "/p";
    row.title = "T";
    row.state = "idle";
    row.cost = 1.5;
    row.prompts = 3;
    row.title_custom = true;
    db->upsert_session(row);
    // The fields are in the order title, first prompt, folder, cost, prompts, custom flag. The
    // stored state has no field here, and the first prompt comes back empty.
    EXPECT_EQ(meta_from_db(*db, "s1"), (Meta{"T", "", "/p", 1.5, 3, true}));
    // A cost that is not finite, as an older version could store it, counts as none.
    row.cost = std::numeric_limits<double>::infinity();
    db->upsert_session(row);
    EXPECT_EQ(meta_from_db(*db, "s1"), (Meta{"T", "", "/p", 0, 3, true}));
}

}  // namespace
}  // namespace tolvane::sources::claude
