// Shared fixture of the Claude Code source tests: a temporary home with its store, builders of
// compact transcript lines, registry and hook-event files, and a pid that is surely dead.
#pragma once

#include "sources/claude.hpp"
#include "support/support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace tolvane::sources::claude {

namespace bj = boost::json;

// One transcript record: `type` with the given extra keys ("cwd" and "timestamp" added for
// message records unless given).
inline std::string record(std::string_view type, bj::object keys = {}) {
    keys["type"] = type;
    return json::write(keys) + "\n";
}

inline std::string message(std::string_view type, bj::value content, bj::object keys = {}) {
    if (!keys.contains("cwd")) keys["cwd"] = "/home/u/proj";
    if (!keys.contains("timestamp")) keys["timestamp"] = "2026-12-17T05:00:00.250Z";
    keys["message"] = bj::object{{"role", type}, {"content", std::move(content)}};
    return record(type, std::move(keys));
}

inline std::string user(std::string_view text, bj::object keys = {}) {
    return message("user", bj::string(text), std::move(keys));
}

inline std::string answer(std::string_view text, bj::object keys = {}) {
    return message("assistant", bj::array{bj::object{{"type", "text"}, {"text", text}}},
                   std::move(keys));
}

inline void PrintTo(const Meta& m, std::ostream* os) {
    *os << "{title=" << m.title << ", first_prompt=" << m.first_prompt << ", cwd=" << m.cwd
        << ", cost=" << m.cost << ", prompts=" << m.prompts << ", custom=" << m.title_custom << "}";
}

class ClaudeFixture : public ::testing::Test {
  protected:
    test::TempDir tmp;
    config::Paths paths = config::Paths::under(tmp.path() / "home");
    std::shared_ptr<db::Db> db = db::Db::open(paths.db_file);

    ClaudeSource source(std::optional<fs::path> admin = std::nullopt) {
        return ClaudeSource::with_admin_dir(paths, std::move(admin));
    }

    fs::path transcript(std::string_view session, std::string_view folder = "-home-u-proj") {
        return paths.claude_dir / "projects" / std::string(folder) /
               (std::string(session) + ".jsonl");
    }

    static void append(const fs::path& file, const std::string& text) {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << text;
    }

    // Sets the file's modification time to `age` seconds ago.
    static void age(const fs::path& file, double seconds) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        double t = std::chrono::duration<double>(now).count() - seconds;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    void write_registry(const std::string& file, std::uint32_t pid, std::string_view session,
                        std::string_view cwd, std::string_view more = "") {
        bj::object o{{"pid", pid}, {"sessionId", session}, {"cwd", cwd}};
        std::string text = json::write(o);
        if (!more.empty()) text = text.substr(0, text.size() - 1) + "," + std::string(more) + "}";
        test::write_file(paths.claude_dir / "sessions" / file, text);
    }

    void write_hook_file(const std::string& file, const states::HookEvent& hook) {
        test::write_file(paths.app_dir / "state" / file, states::write_hook_event(hook));
    }

    // Every item of the store, by id order.
    std::vector<db::Item> all_items() {
        auto items = db->timeline({}, 1000000, -1e18);
        std::sort(items.begin(), items.end(),
                  [](const db::Item& a, const db::Item& b) { return a.id < b.id; });
        return items;
    }

    // A process id that was just used and has been reaped.
    static std::uint32_t dead_pid() {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return static_cast<std::uint32_t>(pid);
    }
};

}  // namespace tolvane::sources::claude
