// Search speed: Db::search of two mid-frequency words with limit 20 over a store of N items
// (default 1,000,000; the store is kept between runs in the work folder), against the sqlite3
// shell running the same query on the same file. Prints both mean times and their ratio.
// Usage: db_search [count] [work folder]
#include "db_corpus.hpp"

#include <filesystem>

using namespace tolvane;

int main(int argc, char** argv) {
    std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1000000;
    std::filesystem::path dir =
        argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "tolvane-bench-search";
    std::filesystem::create_directories(dir);
    auto file = dir / ("store-" + std::to_string(count) + ".db");

    auto db = db::Db::open(file);
    if (db->timeline({}, 1, 0).empty()) {
        std::printf("building a store of %zu items...\n", count);
        const std::size_t chunk = 100000;
        for (std::size_t done = 0; done < count; done += chunk) {
            auto items =
                bench::corpus(std::min(chunk, count - done), static_cast<std::uint32_t>(done + 1));
            for (std::size_t k = 0; k < items.size(); ++k) {
                items[k].id = "bench:" + std::to_string(done + k);
            }
            db->index_batch(items);
        }
    }

    // Two frequent words; both must occur (a few thousand matches to rank).
    const std::string query = bench::word(50) + " " + bench::word(120);
    const int rounds = 50;

    // Median time of Db::search, after one call to warm the cache.
    std::size_t hits = db->search(query, 20).size();
    std::vector<double> ours_times;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        hits = db->search(query, 20).size();
        ours_times.push_back(bench::seconds_since(start));
    }
    double ours = bench::median(ours_times);

    // The same statement in the shell, timed by the shell itself (".timer on"), median of the
    // same number of runs after one to warm the cache.
    std::string fts = "\"" + bench::word(50) + "\" \"" + bench::word(120) + "\"";
    std::string script = (dir / "search.sql").string();
    {
        std::ofstream out(script);
        for (int r = 0; r <= rounds; ++r) {
            if (r == 1) out << ".timer on\n";
            out << "SELECT i.id, i.source, i.kind, i.title, i.body, i.project, i.at, i.url, "
                   "i.extra, snippet(items_fts, -1, '[', ']', '…', 12), items_fts.rank "
                   "FROM items_fts JOIN items i ON i.rowid = items_fts.rowid WHERE items_fts "
                   "MATCH "
                << bench::quote(fts) << " ORDER BY items_fts.rank LIMIT 20;\n";
        }
    }
    db.reset();
    double shell = bench::median(bench::shell_timings(file.string(), script));

    std::printf("query: %s (%zu hits)\n", query.c_str(), hits);
    std::printf("Db::search:    %8.3f ms\n", ours * 1000);
    std::printf("sqlite3 shell: %8.3f ms\n", shell * 1000);
    std::printf("ratio (search / shell): %.2f\n", ours / shell);
    return 0;
}
