// Benchmark of the Claude Code source's transcript step on a home folder made by
// bench/claude_gen.py: the first pass over every transcript (MB/s, items, peak RSS), then one
// line appended to the largest transcript and the time until a search finds it.
//
//   claude_first_pass <home>            index <home>/.claude/projects into
//   <home>/.claude/tolvane/core.db claude_first_pass --empty-store <f> create an empty store with
//   the daemon's schema (for the
//                                       sqlite3 shell comparison of bench/claude_bench.sh)
#include "db/db.hpp"
#include "sources/claude.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

double peak_rss_mib() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--empty-store") {
        fs::remove(argv[2]);
        db::Db::open(argv[2]);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <home> | --empty-store <file>\n", argv[0]);
        return 2;
    }
    auto paths = config::Paths::under(argv[1]);
    fs::remove(paths.db_file);
    fs::remove(paths.db_file.string() + "-wal");
    fs::remove(paths.db_file.string() + "-shm");

    // The transcripts and their total size.
    std::uintmax_t bytes = 0;
    fs::path largest;
    std::uintmax_t largest_size = 0;
    for (const auto& e : fs::recursive_directory_iterator(paths.claude_dir / "projects")) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        bytes += e.file_size();
        if (e.file_size() > largest_size) {
            largest_size = e.file_size();
            largest = e.path();
        }
    }

    auto store = db::Db::open(paths.db_file);
    sources::claude::ClaudeSource source(paths, std::nullopt);

    // First pass.
    auto t0 = std::chrono::steady_clock::now();
    auto pass = source.index_transcripts(*store);
    double secs = seconds_since(t0);
    double mb = static_cast<double>(bytes) / 1e6;
    std::printf(
        "first pass: %.1f MB in %.2f s = %.1f MB/s, %zu items, %zu transcripts, "
        "peak RSS %.1f MiB\n",
        mb, secs, mb / secs, pass.count, pass.times.size(), peak_rss_mib());

    // One line appended to the largest transcript, then searched for.
    if (!largest.empty()) {
        {
            std::ofstream out(largest, std::ios::app | std::ios::binary);
            out << R"({"type":"user","cwd":"/w","timestamp":"2026-01-01T00:00:00Z",)"
                << R"("message":{"role":"user","content":"zanzibarquokka appended"}})"
                << "\n";
        }
        t0 = std::chrono::steady_clock::now();
        auto again = source.index_transcripts(*store);
        auto hits = store->search("zanzibarquokka", 5);
        double ms = seconds_since(t0) * 1000;
        std::printf(
            "append to %.1f MB transcript: pass of %zu item(s) and search (%zu hit) in "
            "%.1f ms\n",
            static_cast<double>(largest_size) / 1e6, again.count, hits.size(), ms);
    }
    std::printf("peak RSS %.1f MiB\n", peak_rss_mib());
    return 0;
}
