// The transcript step: which lines become items, the session summary, read positions across
// partial lines, appends and truncation, the three-day window, the folders passed over, and
// chunked, batched reading giving the same result as one read.
#include "sources/claude_fixture.hpp"

#include "log/log.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace tolvane::sources::claude {
namespace {

using test::write_file;

// Writes `lines` as one transcript and gives the offset of each line.
std::vector<std::uint64_t> write_lines(const fs::path& file,
                                       const std::vector<std::string>& lines) {
    // Exercises index_transcripts, which reads each projects/<folder>/<session>.jsonl file and
    // turns qualifying user and assistant lines into items with the id "claude:<session>:<byte
    // offset of the line>". For each session it keeps a Meta summary of title, first prompt,
    // folder, cost and prompt count. It stores a read position with the file's mtime in the
    // database, so a later pass reads only complete lines appended since then. The helpers below
    // build transcripts and the ids to expect. The last tests shrink ReadLimits to show that
    // chunking, batching, over-long lines and a failed batch write change neither the items, the
    // position nor the summary.
    std::vector<std::uint64_t> offsets;
    std::string all;
    for (const auto& l : lines) {
        // The offset is taken before the line is appended, so each entry is the byte where that
        // line starts. Lines must already end in their newline, as the raw line at index 13 of the
        // first test does.
        offsets.push_back(all.size());
        all += l;
    }
    write_file(file, all);
    return offsets;
}

std::vector<std::string> ids_of(const std::vector<db::Item>& items) {
    std::vector<std::string> ids;
    for (const auto& i : items)
        ids.push_back(i.id);
    return ids;
}

std::string item_id(std::string_view session, std::uint64_t offset) {
    // Builds the same id scheme parse_line uses, so expected ids can come straight from byte
    // offsets.
    return "claude:" + std::string(session) + ":" + std::to_string(offset);
}

TEST_F(ClaudeFixture, PromptsAndAnswersPassTheFilters) {
    bj::array tool_only{bj::object{{"type", "tool_result"}, {"content", "output"}}};
    // The numbered comments mark the lines that become items. Dropped lines include user messages
    // with isMeta true, anything with isSidechain, command markup found after leading whitespace,
    // the interrupt notice, a capitalised "Caveat:" prefix, tool-result-only or blank content, an
    // empty answer, broken JSON and progress records. The lower-case caveat still counts, and so
    // does a meta answer.
    std::vector<std::string> lines = {
        user("  First prompt\nwith a second line  "),                   // 0 prompt
        user("meta text", {{"isMeta", true}}),                          // 1
        user("side text", {{"isSidechain", true}}),                     // 2
        user("  \n<command-name>/clear</command-name>"),                // 3
        user("[Request interrupted by user]"),                          // 4
        user("Caveat: the messages below"),                             // 5
        user("caveat: lower case counts", {{"cwd", "/home/u/other"}}),  // 6 prompt
        message("user", tool_only),                                     // 7
        user(" \t "),                                                   // 8
        answer("Answer one"),                                           // 9 answer
        answer("side answer", {{"isSidechain", true}}),                 // 10
        answer("meta answer", {{"isMeta", true}}),                      // 11 answer
        answer(""),                                                     // 12
        R"({"type":"user" broken json "message":{"content":"x"}})"
        "\n",                                                                        // 13
        user("isMeta false counts", {{"isMeta", false}}),                            // 14 prompt
        record("progress", {{"message", bj::object{{"content", "not a prompt"}}}}),  // 15
    };
    auto off = write_lines(transcript("s1"), lines);
    auto src = source();
    auto pass = src.index_transcripts(*db);

    EXPECT_EQ(pass.count, 5u);
    auto items = all_items();
    std::vector<std::string> want{item_id("s1", off[0]), item_id("s1", off[11]),
                                  item_id("s1", off[14]), item_id("s1", off[6]),
                                  item_id("s1", off[9])};
    // all_items gives ids in sorted order, so the expected list is sorted the same way before
    // comparing.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids_of(items), want);

    auto first = db->item(item_id("s1", off[0]));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "claude_prompt");
    EXPECT_EQ(first->title, "First prompt");
    EXPECT_EQ(first->body, "First prompt\nwith a second line");
    EXPECT_EQ(first->project, "proj");
    EXPECT_DOUBLE_EQ(first->at, 1797483600.25);
    EXPECT_EQ(json::write(first->extra), R"({"cwd":"/home/u/proj","session_id":"s1"})");
    // An item takes its project from its own line's folder, while the session summary keeps the
    // first folder seen.
    EXPECT_EQ(db->item(item_id("s1", off[6]))->project, "other");
    EXPECT_EQ(db->item(item_id("s1", off[9]))->kind, "claude_answer");

    const Meta& meta = src.meta().at("s1");
    EXPECT_EQ(meta.prompts, 3);
    EXPECT_EQ(meta.first_prompt, "First prompt\nwith a second line");
    EXPECT_EQ(meta.cwd, "/home/u/proj");
    auto pos = db->get_offset(transcript("s1").string());
    ASSERT_TRUE(pos);
    // The last line is complete, so the position reaches the end of the file.
    EXPECT_EQ(static_cast<std::uint64_t>(pos->offset), fs::file_size(transcript("s1")));
    EXPECT_EQ(pass.times.size(), 1u);
    // The mtime stored with the position is the same time the pass reports for the session.
    EXPECT_DOUBLE_EQ(pos->mtime, pass.times.at("s1"));
}

TEST_F(ClaudeFixture, WorkingFolderAndTime) {
    auto off = write_lines(
        transcript("s1"),
        {record("system", {{"cwd", "/not/parsed"}}),
         record("progress", {{"cwd", ""}, {"data", bj::object{{"type", "user"}}}}),
         record("progress", {{"cwd", "/first/folder"}, {"data", bj::object{{"type", "user"}}}}),
         user("no folder", {{"cwd", ""}, {"timestamp", "yesterday"}}),
         user("own folder", {{"cwd", "/own"}, {"timestamp", 12}})});
    auto src = source();
    src.index_transcripts(*db);
    // The system record is not read for its folder, and the empty folder on the first progress
    // record is skipped. The session folder is therefore the first non-empty one, taken from a
    // progress record whose data type is user.
    EXPECT_EQ(src.meta().at("s1").cwd, "/first/folder");
    auto a = db->item(item_id("s1", off[3]));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->project, "folder");
    // The line with an empty folder falls back to the session folder, and its unreadable timestamp
    // gives the time 0.
    EXPECT_EQ(a->at, 0);
    EXPECT_EQ(json::write(a->extra), R"({"cwd":"/first/folder","session_id":"s1"})");
    EXPECT_EQ(db->item(item_id("s1", off[4]))->project, "own");
}

TEST_F(ClaudeFixture, TitleRecords) {
    struct Case {
        std::vector<std::string> lines;
        std::string title;
        bool custom;
    };
    // A custom title beats an AI title in either order and sets the custom flag, and a later AI
    // title replaces an earlier one. An empty customTitle falls back to the same record's aiTitle
    // but stays custom, and a non-string aiTitle is ignored.
    const Case cases[] = {
        {{record("custom-title", {{"customTitle", "Mine"}}),
          record("ai-title", {{"aiTitle", "Generated"}})},
         "Mine",
         true},
        {{record("ai-title", {{"aiTitle", "Generated"}}),
          record("custom-title", {{"customTitle", "Mine"}})},
         "Mine",
         true},
        {{record("ai-title", {{"aiTitle", "One"}}), record("ai-title", {{"aiTitle", "Two"}})},
         "Two",
         false},
        {{record("custom-title", {{"customTitle", ""}, {"aiTitle", "Fallback"}})},
         "Fallback",
         true},
        // A summary counts only when its line passes the pre-filter.
        {{record("summary", {{"summary", "Plain summary"}})}, "", false},
        {{record("summary", {{"summary", "Summary"}, {"leaf", "x-title"}})}, "Summary", false},
        {{record("ai-title", {{"aiTitle", 5}})}, "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new session id and a new source for each case keep summaries from carrying over
        // between cases.
        std::string id = "t" + std::to_string(n++);
        write_lines(transcript(id), c.lines);
        auto src = source();
        src.index_transcripts(*db);
        EXPECT_EQ(src.meta().at(id).title, c.title) << id;
        EXPECT_EQ(src.meta().at(id).title_custom, c.custom) << id;
        EXPECT_EQ(src.meta().at(id).prompts, 0) << id;
    }
    EXPECT_TRUE(all_items().empty());
}

TEST_F(ClaudeFixture, CostRecords) {
    struct Case {
        std::vector<std::string> lines;
        double cost;
    };
    const std::string cost1 = record("cost-state", {{"totalCostUSD", 1.25}});
    // The latest cost-state record decides the cost: a missing or string total sets it to 0, while
    // an integer is taken as is. A broken line is ignored. An overflowing total leaves the old
    // value unchanged, but 1e-400 parses to 0, which then replaces 1.25.
    const Case cases[] = {
        {{cost1}, 1.25},
        {{cost1, record("cost-state", {{"other", 1}})}, 0},
        {{cost1, record("cost-state", {{"totalCostUSD", "3"}})}, 0},
        {{cost1, record("cost-state", {{"totalCostUSD", 7}})}, 7},
        {{cost1, R"({"type":"cost-state","totalCostUSD":9)"
                 "\n"},
         1.25},
        // Beyond the range of double: no value, so no change.
        {{cost1, R"({"type":"cost-state","totalCostUSD":1e400})"
                 "\n"},
         1.25},
        {{R"({"type":"cost-state","totalCostUSD":-1e400})"
          "\n"},
         0},
        {{cost1, R"({"type":"cost-state","totalCostUSD":1e-400})"
                 "\n"},
         0},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "c" + std::to_string(n++);
        write_lines(transcript(id), c.lines);
        auto src = source();
        src.index_transcripts(*db);
        EXPECT_EQ(src.meta().at(id).cost, c.cost) << id;
    }
}

TEST_F(ClaudeFixture, PartialLastLineAndAppend) {
    const fs::path file = transcript("s1");
    const std::string l1 = user("one"), l2 = user("two");
    auto src = source();

    // No complete line: nothing is written, not even the position.
    write_file(file, l1.substr(0, 10));
    EXPECT_EQ(src.index_transcripts(*db).count, 0u);
    EXPECT_FALSE(db->get_offset(file.string()));

    // The complete line is taken; the unfinished one waits.
    write_file(file, l1 + l2.substr(0, l2.size() - 5));
    EXPECT_EQ(src.index_transcripts(*db).count, 1u);
    // The position stops at the start of the unfinished line, which is where it resumes next time.
    EXPECT_EQ(db->get_offset(file.string())->offset, static_cast<std::int64_t>(l1.size()));

    // Finished later, it is read whole with its own offset.
    append(file, l2.substr(l2.size() - 5));
    EXPECT_EQ(src.index_transcripts(*db).count, 1u);
    EXPECT_EQ(ids_of(all_items()),
              (std::vector<std::string>{item_id("s1", 0), item_id("s1", l1.size())}));
    EXPECT_EQ(db->get_offset(file.string())->offset,
              static_cast<std::int64_t>(l1.size() + l2.size()));
    // The summary lives on the source, so prompt counts add up across passes.
    EXPECT_EQ(src.meta().at("s1").prompts, 2);

    // Lines without items still move the position; nothing new means nothing read.
    append(file, record("system", {{"cwd", "/x"}}));
    EXPECT_EQ(src.index_transcripts(*db).count, 0u);
    EXPECT_EQ(static_cast<std::uintmax_t>(db->get_offset(file.string())->offset),
              fs::file_size(file));
    // A second pass with no growth in the file reads nothing.
    EXPECT_EQ(src.index_transcripts(*db).count, 0u);
}

TEST_F(ClaudeFixture, SameLengthIsNotReadAgain) {
    const fs::path file = transcript("s1");
    write_file(file, user("aaaa"));
    auto src = source();
    src.index_transcripts(*db);
    write_file(file, user("bbbb"));  // same length, other text
    // Reading is driven only by size against the stored position, so a rewrite to the same length
    // goes unseen and the old body stays.
    EXPECT_EQ(src.index_transcripts(*db).count, 0u);
    EXPECT_EQ(db->item(item_id("s1", 0))->body, "aaaa");
}

TEST_F(ClaudeFixture, Truncation) {
    const fs::path file = transcript("s1");
    write_lines(file, {user("one"), user("two"), record("cost-state", {{"totalCostUSD", 2}})});
    auto src = source();
    src.index_transcripts(*db);
    const auto full = db->get_offset(file.string())->offset;

    // Emptied: the stored position stays and nothing is read.
    write_file(file, "");
    EXPECT_EQ(src.index_transcripts(*db).count, 0u);
    // An empty file is not treated as truncated, so the position and summary survive, for instance
    // a file that is being rewritten.
    EXPECT_EQ(db->get_offset(file.string())->offset, full);
    EXPECT_EQ(src.meta().at("s1").prompts, 2);

    // Shorter than the position: read again from 0 with a fresh summary, same ids.
    write_file(file, user("new one"));
    EXPECT_EQ(src.index_transcripts(*db).count, 1u);
    EXPECT_EQ(db->item(item_id("s1", 0))->body, "new one");
    EXPECT_EQ(db->get_offset(file.string())->offset,
              static_cast<std::int64_t>(fs::file_size(file)));
    // After the restart from 0 the summary is rebuilt from scratch, so the cost of 2 and the count
    // of 2 are gone. Item 0 is overwritten under the same id.
    EXPECT_EQ(src.meta().at("s1"), (Meta{"", "new one", "/home/u/proj", 0, 1, false}));
}

TEST_F(ClaudeFixture, GoesOnFromTheStoredSummaryAfterARestart) {
    const fs::path file = transcript("s1");
    write_file(file, user("one"));
    source().index_transcripts(*db);
    // The stored row supplies a title, a folder, a cost of 0.5, 4 prompts, an empty first prompt
    // and the custom flag.
    db::SessionRow row{"s1", "/stored", "Stored title", "idle", std::nullopt, 0, 0.5, 4, "", true};
    db->upsert_session(row);

    append(file, user("two"));
    auto fresh = source();
    EXPECT_EQ(fresh.index_transcripts(*db).count, 1u);
    // The new source starts from the stored summary: the prompt count goes 4 + 1 = 5, the stored
    // folder and title stay, and the empty first prompt is filled by "two".
    EXPECT_EQ(fresh.meta().at("s1"), (Meta{"Stored title", "two", "/stored", 0.5, 5, true}));
}

TEST_F(ClaudeFixture, ThreeDayWindow) {
    write_file(transcript("old"), user("old prompt"));
    write_file(transcript("recent"), user("recent prompt"));
    // 259200 s is three days, so one file falls a second outside the window and the other a minute
    // inside it.
    age(transcript("old"), 259200 + 1);
    age(transcript("recent"), 259200 - 60);
    auto pass = source().index_transcripts(*db);
    EXPECT_EQ(pass.count, 1u);
    EXPECT_TRUE(pass.times.contains("recent"));
    // A file outside the window is skipped entirely and gets no time entry, not only no items.
    EXPECT_FALSE(pass.times.contains("old"));
    EXPECT_EQ(ids_of(all_items()), std::vector<std::string>{item_id("recent", 0)});
}

TEST_F(ClaudeFixture, FoldersPassedOver) {
    const fs::path admin = "/Users/me/Admin App";
    const std::string admin_folder = mangle(admin.string());
    // Upper-cased with a "-run1" suffix to show that internal folders are matched by prefix and
    // without regard to case.
    const std::string internal_folder = text::upper(mangle((paths.app_dir / "internal").string()));
    write_file(transcript("admin", admin_folder), user("x"));
    write_file(transcript("admin-sub", admin_folder + "-sub"), user("x"));
    write_file(transcript("internal", internal_folder + "-run1"), user("x"));
    write_file(transcript("temp", "C--Users-me-AppData-Local-Temp-x"), user("x"));
    write_file(transcript("plain"), user("x"));
    write_file(paths.claude_dir / "projects" / "-p" / "notes.json", user("x"));
    write_file(paths.claude_dir / "projects" / "-p" / "deeper" / "deep.jsonl", user("x"));
    write_file(paths.claude_dir / "projects" / "loose.jsonl", user("x"));

    auto pass = source(admin).index_transcripts(*db);
    std::vector<std::string> seen;
    for (const auto& [id, t] : pass.times)
        seen.push_back(id);
    // The admin folder is skipped only under its exact mangled name, so "-sub" still counts.
    // Internal and temp-path folders are skipped. Only .jsonl files lying directly in a project
    // folder are read, so the .json file, the deeper file and the loose top-level file are
    // ignored.
    EXPECT_EQ(seen, (std::vector<std::string>{"admin-sub", "plain"}));
    EXPECT_EQ(pass.count, 2u);
}

TEST_F(ClaudeFixture, MissingProjectsFolder) {
    auto pass = source().index_transcripts(*db);
    EXPECT_EQ(pass.count, 0u);
    EXPECT_TRUE(pass.times.empty());
}

// A transcript with a line far longer than the chunk, many items, records of every kind and an
// unfinished last line.
std::string mixed_transcript() {
    // Forty rounds give 40 prompts and 40 answers, the 80 items expected below. Every seventh
    // answer is 5000 bytes, blobs grow by 13 bytes a round so line ends fall at many chunk
    // positions, and titles and costs appear at varied steps.
    std::string all;
    std::string huge(5000, 'x');
    for (int i = 0; i < 40; ++i) {
        all += user("prompt " + std::to_string(i));
        all += record("system", {{"cwd", "/w"}, {"blob", std::string(i * 13, 'b')}});
        all += answer(i % 7 == 0 ? huge : "answer " + std::to_string(i));
        if (i % 9 == 0) all += record("ai-title", {{"aiTitle", "Title " + std::to_string(i)}});
        if (i % 11 == 0) all += record("cost-state", {{"totalCostUSD", i * 0.5}});
    }
    // Only 20 bytes of the last prompt are written, so the position must stop 20 bytes before the
    // end.
    return all + user("unfinished").substr(0, 20);
}

struct Outcome {
    // Everything a run leaves behind is gathered here to compare against the reference run.
    std::vector<db::Item> items;
    std::optional<db::Offset> offset;
    Meta meta;
};

TEST_F(ClaudeFixture, ChunkedBatchedReadEqualsOneRead) {
    const std::string content = mixed_transcript();

    auto run = [&](const ReadLimits& limits) {
        // Each run gets its own home and database, so no run sees positions or items left by
        // another.
        test::TempDir home;
        auto p = config::Paths::under(home.path());
        auto store = db::Db::open(p.db_file);
        fs::path file = p.claude_dir / "projects" / "-w" / "s1.jsonl";
        write_file(file, content);
        auto src = ClaudeSource::with_admin_dir(p, std::nullopt);
        src.set_read_limits(limits);
        src.index_transcripts(*store);
        // A very large limit and a very old lower time bound fetch every item. Sorting by id pairs
        // the items up across runs.
        auto items = store->timeline({}, 100000, -1e18);
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return a.id < b.id; });
        return Outcome{items, store->get_offset(file.string()), src.meta().at("s1")};
    };

    ReadLimits one;
    // The chunk is larger than the content and the batches are never full, so this run reads and
    // commits everything in one go.
    one.chunk_bytes = content.size() * 2;
    one.batch_items = 1000000;
    one.batch_bytes = std::size_t{1} << 30;
    auto reference = run(one);
    ASSERT_EQ(reference.items.size(), 80u);
    ASSERT_TRUE(reference.offset);
    EXPECT_EQ(static_cast<std::size_t>(reference.offset->offset), content.size() - 20);

    for (std::size_t chunk : {1u, 7u, 100u, 4096u}) {
        for (std::size_t batch : {1u, 3u, 1000u}) {
            ReadLimits small;
            // A 1-byte chunk makes every line span chunks, and batch_items 1 commits after each
            // item. batch_bytes keeps its default here.
            small.chunk_bytes = chunk;
            small.batch_items = batch;
            auto got = run(small);
            SCOPED_TRACE("chunk " + std::to_string(chunk) + " batch " + std::to_string(batch));
            ASSERT_EQ(got.items.size(), reference.items.size());
            for (std::size_t i = 0; i < got.items.size(); ++i) {
                EXPECT_EQ(json::write(db::to_json(got.items[i])),
                          json::write(db::to_json(reference.items[i])));
            }
            ASSERT_TRUE(got.offset);
            EXPECT_EQ(got.offset->offset, reference.offset->offset);
            EXPECT_EQ(got.meta, reference.meta);
        }
    }
}

TEST_F(ClaudeFixture, FailedBatchLosesNothingAndRepeatsNothing) {
    const fs::path file = transcript("s1");
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i)
        lines.push_back(user("prompt " + std::to_string(i)));
    auto off = write_lines(file, lines);

    // Make the store refuse the seventh item, as a crash in the middle would leave it.
    auto exec = [&](const std::string& sql) {
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open(paths.db_file.c_str(), &conn), SQLITE_OK);
        // This runs on its own connection, so a lock held by the fixture's database would
        // otherwise fail it at once. The ASSERT inside the lambda only leaves the lambda, not the
        // test.
        sqlite3_busy_timeout(conn, 5000);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(conn);
    };
    exec("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.id = '" + item_id("s1", off[6]) +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END");

    std::vector<std::string> logged;
    log::set_capture([&](std::string_view line) { logged.emplace_back(line); });
    auto src = source();
    ReadLimits limits;
    limits.batch_items = 3;
    src.set_read_limits(limits);
    // The failed batch adds nothing to the count: 2 batches × 3 items = 6.
    EXPECT_EQ(src.index_transcripts(*db).count, 6u);
    log::set_capture({});

    // Two batches stayed, with the position after their last line and the matching summary.
    EXPECT_EQ(all_items().size(), 6u);
    // The position stays at off[6], where the failed batch began, and the prompt count of 6
    // matches, so the summary does not run ahead of what was stored.
    EXPECT_EQ(static_cast<std::uint64_t>(db->get_offset(file.string())->offset), off[6]);
    EXPECT_EQ(src.meta().at("s1").prompts, 6);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("index " + file.string() + ": "), std::string::npos)
        << logged.back();

    // The next pass goes on from there.
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(src.index_transcripts(*db).count, 4u);
    EXPECT_EQ(all_items().size(), 10u);
    EXPECT_EQ(static_cast<std::uintmax_t>(db->get_offset(file.string())->offset),
              fs::file_size(file));
    EXPECT_EQ(src.meta().at("s1").prompts, 10);
}

TEST_F(ClaudeFixture, OverLongLineIsSkipped) {
    const fs::path file = transcript("s1");
    auto off = write_lines(file, {user("before"), user(std::string(500, 'y')), user("after")});
    std::vector<std::string> logged;
    log::set_capture([&](std::string_view line) { logged.emplace_back(line); });
    auto src = source();
    ReadLimits limits;
    limits.chunk_bytes = 64;
    // With a 64-byte chunk and a 200-byte cap, the 500-byte line spans many chunks and is over the
    // limit.
    limits.max_line_bytes = 200;
    src.set_read_limits(limits);
    EXPECT_EQ(src.index_transcripts(*db).count, 2u);
    log::set_capture({});
    EXPECT_EQ(ids_of(all_items()),
              (std::vector<std::string>{item_id("s1", off[0]), item_id("s1", off[2])}));
    EXPECT_EQ(static_cast<std::uintmax_t>(db->get_offset(file.string())->offset),
              fs::file_size(file));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("transcript " + file.string() + ": line of "), std::string::npos)
        << logged[0];

    // An over-long line still being written waits, like any unfinished line.
    const auto before = fs::file_size(file);
    const std::string long_line = user(std::string(300, 'z'));
    append(file, long_line.substr(0, 250));
    EXPECT_EQ(src.index_transcripts(*db).count, 0u);
    // The 250 bytes written so far already pass the cap, yet the line is not skipped while it
    // lacks its newline.
    EXPECT_EQ(static_cast<std::uintmax_t>(db->get_offset(file.string())->offset), before);
    append(file, long_line.substr(250) + user("last"));
    EXPECT_EQ(src.index_transcripts(*db).count, 1u);
    // Once complete, the long line is dropped, and the next line gets the item at the offset just
    // past it.
    EXPECT_TRUE(db->item(item_id("s1", before + long_line.size())));
    EXPECT_EQ(static_cast<std::uintmax_t>(db->get_offset(file.string())->offset),
              fs::file_size(file));
}

TEST_F(ClaudeFixture, UnreadableTranscriptIsSkippedWithAWarning) {
    // A folder named like a transcript cannot be read as one.
    fs::create_directories(transcript("dir"));
    write_file(transcript("dir") / "x", "y");
    write_file(transcript("ok"), user("fine"));
    std::vector<std::string> logged;
    log::set_capture([&](std::string_view line) { logged.emplace_back(line); });
    // The directory cannot be read, which gives a warning naming it, while the other transcript is
    // still indexed.
    auto pass = source().index_transcripts(*db);
    log::set_capture({});
    EXPECT_EQ(pass.count, 1u);
    bool warned = false;
    for (const auto& l : logged)
        warned |= l.find("transcript " + transcript("dir").string()) != std::string::npos;
    EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tolvane::sources::claude
