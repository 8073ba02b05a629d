// The sources through the real daemon, seen as a user sees them over the API: Claude Code
// sessions that end are listed closed, whether their registry entry goes while the daemon runs
// or while it is stopped; a cost beyond the range of a double leaves the cost a number; a
// brisko record holding such a number keeps its time when fetched again unchanged, and so does
// a record the export lists twice; a stored session cost beyond a double is listed as 0; a
// WhatsApp message store made anew is read from its start, and one that is a link is read when
// what it leads to changes; the SQLite sources' stores kept open in WAL mode are read at each
// commit; a Claude Code projects folder removed and made again is watched again, and what was
// written there before it was watched again is indexed.
#include "db/raw_db.hpp"
#include "fixture.hpp"
#include "main/http_client.hpp"
#include "support/support.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tolvane::test {
namespace {

namespace bj = boost::json;
namespace http = http_client;
using namespace std::chrono_literals;

// The daemon of a temporary home, started and stopped on demand on one port.
class Daemon {
  public:
    Daemon() : port_(free_port()), env_(daemon_env(home, port_)) {}
    ~Daemon() { stop(); }

    fs::path claude_dir() const { return home / ".claude"; }
    fs::path app_dir() const { return claude_dir() / "tolvane"; }

    void start() {
        child_ =
            std::make_unique<Child>(std::vector<std::string>{core_binary.string(), "run"}, env_);
        ASSERT_TRUE(answers_health(port_)) << child_->err();
    }
    void stop() {
        if (!child_) return;
        auto stopped = run({core_binary.string(), "stop"}, env_, 30s);
        EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
        EXPECT_EQ(child_->wait(20s), 0) << child_->err();
        child_.reset();
    }

    // The JSON answer of an authorised GET, or null when there is none.
    bj::value get(const std::string& target) {
        auto r = http::get(port_, target, 10s, bearer(app_dir()));
        if (!r || r.response->status != 200) return nullptr;
        return json::parse(r.response->body).value_or(nullptr);
    }
    // The listed sessions by id.
    std::map<std::string, bj::object> sessions() {
        std::map<std::string, bj::object> out;
        auto list = get("/sessions");
        if (list.is_array())
            for (auto& s : list.as_array())
                out[std::string(s.as_object().at("id").as_string())] = s.as_object();
        return out;
    }
    // The items of the timeline by id.
    std::map<std::string, bj::object> items(const std::string& kinds) {
        std::map<std::string, bj::object> out;
        auto list = get("/timeline?since=0&limit=500&kinds=" + kinds);
        if (list.is_array())
            for (auto& i : list.as_array())
                out[std::string(i.as_object().at("id").as_string())] = i.as_object();
        return out;
    }

    TempDir home;

  private:
    unsigned short port_;
    EnvChanges env_;
    std::unique_ptr<Child> child_;
};

// A Claude Code session of the test: a live process (a sleeping child) with its registry entry,
// and optionally a transcript.
struct Session {
    std::string id;
    std::string transcript = {};  // lines; none when empty
    double transcript_age = 0;    // seconds
};

// The Claude Code of the test: the processes of its live sessions.
class ClaudeCode {
  public:
    explicit ClaudeCode(const Daemon& d) : dir_(d.claude_dir()) {}

    void begin(const Session& s) {
        auto& process = live_[s.id];
        process = std::make_unique<Child>(std::vector<std::string>{"sleep", "600"});
        write_file(dir_ / "sessions" / (s.id + ".json"),
                   "{\"pid\":" + std::to_string(process->pid()) + ",\"sessionId\":\"" + s.id +
                       "\",\"cwd\":\"/w/" + s.id + "\",\"kind\":\"interactive\"}");
        if (s.transcript.empty()) return;
        auto file = dir_ / "projects" / ("-w-" + s.id) / (s.id + ".jsonl");
        write_file(file, s.transcript);
        if (s.transcript_age > 0) {
            auto now = std::chrono::system_clock::now().time_since_epoch();
            timespec times[2];
            times[0].tv_sec = times[1].tv_sec =
                static_cast<time_t>(std::chrono::duration<double>(now).count() - s.transcript_age);
            times[0].tv_nsec = times[1].tv_nsec = 0;
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }
    }

    // The session ends as Claude Code ends it: the process exits, its registry entry goes.
    void end(const Session& s) {
        live_.erase(s.id);
        fs::remove(dir_ / "sessions" / (s.id + ".json"));
    }

    // Whether the daemon lists the session live with its process, or closed without one.
    bool listed(Daemon& d, const Session& s, bool live) {
        auto all = d.sessions();
        auto it = all.find(s.id);
        if (it == all.end()) return false;
        const auto& row = it->second;
        if (!live) {
            return row.at("live") == false && row.at("state") == "closed" &&
                   row.at("pid").is_null() && row.at("note") == "";
        }
        return row.at("live") == true && live_.contains(s.id) &&
               row.at("pid") == live_.at(s.id)->pid();
    }

  private:
    fs::path dir_;
    std::map<std::string, std::unique_ptr<Child>> live_;
};

const std::string answer_only =
    R"({"type":"assistant","cwd":"/w/answer","timestamp":"2026-12-17T05:00:00Z",)"
    R"("message":{"role":"assistant","content":[{"type":"text","text":"Hello"}]}})"
    "\n"
    R"({"type":"cost-state","totalCostUSD":0.5})"
    "\n"
    R"({"type":"cost-state","totalCostUSD":1e400})"
    "\n";
const std::string prompt = R"({"type":"user","cwd":"/w/old","timestamp":"2026-12-10T05:00:00Z",)"
                           R"("message":{"role":"user","content":"An old question"}})"
                           "\n";
constexpr double four_days = 4 * 86400.0;

TEST(DaemonSources, EndedSessionsAreListedClosedAfterTheirEntryGoesAndAfterARestart) {
    Daemon d;
    ClaudeCode claude(d);
    // Live without a counted prompt (no transcript, or only an answer), and live with prompts
    // in a transcript older than three days.
    const std::vector<Session> running = {
        {"bare"}, {"answer", answer_only}, {"old", prompt, four_days}};
    for (const auto& s : running)
        claude.begin(s);
    d.start();
    for (const auto& s : running)
        ASSERT_TRUE(eventually([&] { return claude.listed(d, s, true); }, 30s)) << s.id;
    // A cost beyond the range of a double left the cost as it was.
    EXPECT_EQ(d.sessions()["answer"].at("cost"), 0.5);

    // A folder change: Claude Code removes the entries of the sessions that end.
    for (const auto& s : running)
        claude.end(s);
    for (const auto& s : running)
        EXPECT_TRUE(eventually([&] { return claude.listed(d, s, false); }, 30s)) << s.id;
    EXPECT_EQ(d.sessions()["answer"].at("cost"), 0.5);
    EXPECT_EQ(d.sessions()["answer"].at("project"), "answer");

    // A restart: sessions live when the daemon stops end while it is stopped.
    const std::vector<Session> stopped = {{"bare-2"}, {"old-2", prompt, four_days}};
    for (const auto& s : stopped) {
        claude.begin(s);
        ASSERT_TRUE(eventually([&] { return claude.listed(d, s, true); }, 30s)) << s.id;
    }
    d.stop();
    for (const auto& s : stopped)
        claude.end(s);
    d.start();
    for (const auto& s : stopped)
        EXPECT_TRUE(eventually([&] { return claude.listed(d, s, false); }, 30s)) << s.id;
    for (const auto& s : running)
        EXPECT_TRUE(claude.listed(d, s, false)) << s.id;
    EXPECT_EQ(d.sessions()["answer"].at("cost"), 0.5);
}

TEST(DaemonSources, ABriskoRecordBeyondTheRangeOfADoubleKeepsItsTimeWhenFetchedAgain) {
    Daemon d;
    const std::string big = R"({"id": "big", "title": "Huge", "cost": 1e400})";
    write_file(d.app_dir() / "brisko.json",
               R"({"fetched_at": 1750000000.5, "items": [)" + big + "]}");
    d.start();
    ASSERT_TRUE(eventually([&] { return d.items("brisko_item").contains("brisko:big"); }, 30s));
    EXPECT_EQ(d.items("brisko_item")["brisko:big"].at("extra").at("cost"), nullptr);

    // Fetched again with one new record: the new one takes the new time, the other keeps its own.
    write_file(d.app_dir() / "brisko.json", R"({"fetched_at": 1750009999, "items": [)" + big +
                                                R"(, {"id": "new", "title": "New"}]})");
    ASSERT_TRUE(eventually([&] { return d.items("brisko_item").contains("brisko:new"); }, 30s));
    auto items = d.items("brisko_item");
    EXPECT_EQ(items["brisko:new"].at("at"), 1750009999.0);
    EXPECT_EQ(items["brisko:big"].at("at"), 1750000000.5);
}

// An export listing a record twice, fetched again and again with only a new time: the last
// copy stands, with the time it was first stored at.
TEST(DaemonSources, ABriskoRecordListedTwiceKeepsItsLastCopyAndItsTime) {
    Daemon d;
    auto export_file = [&](double fetched_at, const std::string& more) {
        write_file(d.app_dir() / "brisko.json",
                   R"({"fetched_at": )" + std::to_string(fetched_at) +
                       R"(, "items": [{"id": "same", "title": "first"}, )"
                       R"({"id": "same", "title": "second"})" +
                       more + "]}");
    };
    const double first_time = 1750000000;
    export_file(first_time, "");
    d.start();
    ASSERT_TRUE(eventually([&] { return d.items("brisko_item").contains("brisko:same"); }, 30s));

    // Each fetch adds one record, so that its pass is known to be over.
    for (int fetch = 1; fetch <= 3; ++fetch) {
        SCOPED_TRACE(fetch);
        const std::string id = "new-" + std::to_string(fetch);
        export_file(first_time + fetch * 3600.0, R"(, {"id": ")" + id + R"(", "title": "n"})");
        ASSERT_TRUE(
            eventually([&] { return d.items("brisko_item").contains("brisko:" + id); }, 30s));
        auto same = d.items("brisko_item")["brisko:same"];
        EXPECT_EQ(same.at("title"), "second");
        EXPECT_EQ(same.at("at"), first_time);
    }
}

// A session row stored with a cost and a time beyond a double, as an earlier version could
// write them, is listed with numbers.
TEST(DaemonSources, AStoredCostBeyondADoubleIsListedAsZero) {
    Daemon d;
    fs::create_directories(d.app_dir());
    db::Db::open(d.app_dir() / "core.db");
    RawDb(d.app_dir() / "core.db")
        .exec(
            "INSERT INTO sessions(id, cwd, title, state, updated, cost, prompts, note, "
            "title_custom) VALUES ('ended', '/w/ended', 'Ended', 'closed', 9e999, 9e999, 2, "
            "'', 0)");
    d.start();
    auto sessions = d.sessions();
    ASSERT_TRUE(sessions.contains("ended"));
    EXPECT_EQ(sessions["ended"].at("cost"), 0.0);
    EXPECT_EQ(sessions["ended"].at("updated"), 0.0);
}

// The bridge's message store, as the bridge makes it, with messages (id, text) in one chat.
void make_message_store(const fs::path& file,
                        const std::vector<std::pair<std::string, std::string>>& messages) {
    SqliteFile store(file);
    store.exec(
        "CREATE TABLE chats (jid TEXT PRIMARY KEY, name TEXT, last_message_time TIMESTAMP);"
        "CREATE TABLE messages (id TEXT, chat_jid TEXT, sender TEXT, content TEXT, "
        "timestamp TIMESTAMP, is_from_me BOOLEAN, media_type TEXT, filename TEXT, url TEXT, "
        "media_key BLOB, file_sha256 BLOB, file_enc_sha256 BLOB, file_length INTEGER, "
        "PRIMARY KEY (id, chat_jid));");
    for (const auto& [id, text] : messages)
        store.run(
            "INSERT INTO messages(id, chat_jid, sender, content, timestamp, is_from_me) "
            "VALUES (?1, '33622222222@s.whatsapp.net', '33622222222', ?2, "
            "'2026-12-17 08:00:00Z', 0)",
            {id, text});
}

// The bridge linked again after a logout makes its message store anew, its rows numbered from
// 1 again, below the row the daemon had read up to.
TEST(DaemonSources, AWhatsAppStoreMadeAnewIsReadFromItsStart) {
    Daemon d;
    const auto store = d.home / "bridge" / "store";
    make_message_store(store / "messages.db",
                       {{"M1", "one"}, {"M2", "two"}, {"M3", "three"}, {"M4", "four"}});
    d.start();
    const std::string chat = "wa:33622222222@s.whatsapp.net:";
    ASSERT_TRUE(eventually([&] { return d.items("whatsapp_message").size() == 4; }, 30s));

    // The new store is made aside and moved into place whole.
    make_message_store(d.home / "new.db", {{"N1", "after the new link"}});
    fs::rename(d.home / "new.db", store / "messages.db");
    ASSERT_TRUE(eventually([&] { return d.items("whatsapp_message").contains(chat + "N1"); }, 30s));
    auto items = d.items("whatsapp_message");
    EXPECT_EQ(items[chat + "N1"].at("body"), "after the new link");
    EXPECT_EQ(items.size(), 5u);
}

// The message store kept elsewhere and linked into the bridge's store folder: a message added
// behind the link is indexed at once, not only by the next full pass (every 300 s).
TEST(DaemonSources, AWhatsAppStoreThatIsALinkIsReadWhenWhatItLeadsToChanges) {
    Daemon d;
    const auto target = d.home / "elsewhere" / "messages.db";
    make_message_store(target, {{"M1", "one"}});
    fs::create_directories(d.home / "bridge" / "store");
    fs::create_symlink(target, d.home / "bridge" / "store" / "messages.db");
    d.start();
    const std::string chat = "wa:33622222222@s.whatsapp.net:";
    ASSERT_TRUE(eventually([&] { return d.items("whatsapp_message").contains(chat + "M1"); }, 30s));

    SqliteFile(target).run(
        "INSERT INTO messages(id, chat_jid, sender, content, timestamp, is_from_me) "
        "VALUES ('M2', '33622222222@s.whatsapp.net', '33622222222', 'two', "
        "'2026-12-17 08:01:00Z', 0)",
        {});
    EXPECT_TRUE(eventually([&] { return d.items("whatsapp_message").contains(chat + "M2"); }, 30s));
}

// The stores of the SQLite sources kept open in WAL mode by their tools, which never
// checkpoint: what they commit is read at once, not only by the next full pass (every 300 s),
// though the store files themselves are not written.
TEST(DaemonSources, StoresKeptOpenInWalModeAreReadAtEachCommit) {
    Daemon d;
    std::vector<std::unique_ptr<SqliteFile>> held;
    for (const auto& store : tool_stores) {
        held.push_back(held_in_wal_mode(d.home / store.file));
        held.back()->exec(store.schema);
    }
    d.start();
    auto items = [&] {
        return d.items("whatsapp_message,quillmere_video,wendril_run,dorvik_action");
    };
    for (const auto& store : tool_stores)
        ASSERT_TRUE(eventually([&] { return items().contains(store.first_item); }, 30s))
            << store.source;

    for (std::size_t i = 0; i < tool_stores.size(); ++i)
        held[i]->exec(tool_stores[i].commit);
    for (const auto& store : tool_stores)
        EXPECT_TRUE(eventually([&] { return items().contains(store.committed_item); }, 30s))
            << store.source;
}

// A line of a prompt that /search finds by `word`.
std::string prompt_line(const std::string& word) {
    return R"({"type":"user","cwd":"/w/again","timestamp":"2026-12-17T05:00:00Z",)"
           R"("message":{"role":"user","content":"A question about )" +
           word + "\"}}\n";
}

TEST(DaemonSources, AProjectsFolderMadeAgainIsWatchedAgain) {
    Daemon d;
    const auto projects = d.claude_dir() / "projects";
    write_file(projects / "-w-again" / "first.jsonl", prompt_line("zebra"));
    d.start();
    auto found = [&](const std::string& word) {
        auto hits = d.get("/search?q=" + word);
        return hits.is_array() && !hits.as_array().empty();
    };
    ASSERT_TRUE(eventually([&] { return found("zebra"); }, 30s));

    // Removed and made again, as a restore or a move away and back would.
    // The pass that the removal itself starts is over before the folder is back, so that
    // only the watch can index what is written there next.
    fs::remove_all(projects);
    std::this_thread::sleep_for(5s);

    // Written once, before the next re-arm of watch paths (every 30 s), and nothing after: the
    // re-arm reports what it finds, so the line is indexed then, long before the next full pass
    // (every 300 s).
    write_file(projects / "-w-again" / "second.jsonl", prompt_line("start"));
    EXPECT_TRUE(eventually([&] { return found("start"); }, 150s));
}

}  // namespace
}  // namespace tolvane::test
