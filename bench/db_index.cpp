// Batch indexing speed: Db::index_batch of N items (default 200,000, about 300 bytes each)
// into a fresh store, against the sqlite3 shell inserting the same rows into the same schema
// in one transaction (same journal settings). Prints both rates and their ratio.
// Usage: db_index [count] [work folder]
#include "db_corpus.hpp"

#include "util/json.hpp"

#include <filesystem>

using namespace tolvane;

int main(int argc, char** argv) {
    std::size_t count = argc > 1 ? std::stoul(argv[1]) : 200000;
    std::filesystem::path dir =
        argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "tolvane-bench-index";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    auto items = bench::corpus(count);
    std::size_t bytes = 0;
    for (const auto& i : items)
        bytes += i.title.size() + i.body.size() + i.id.size() + 40;
    std::printf("items: %zu, about %zu bytes each\n", count, bytes / count);

    // The store.
    auto start = std::chrono::steady_clock::now();
    {
        auto db = db::Db::open(dir / "store.db");
        db->index_batch(items);
    }
    double ours = bench::seconds_since(start);

    // The shell: the schema the store made (read back from its file), then the rows.
    std::string schema_file = (dir / "schema.sql").string();
    std::string cmd = "sqlite3 '" + (dir / "store.db").string() +
                      "' \".schema --nosys\" | grep -v '^CREATE TABLE .items_fts_' > '" +
                      schema_file + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
    std::string script_file = (dir / "load.sql").string();
    {
        std::ofstream out(script_file);
        out << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n";
        out << std::ifstream(schema_file).rdbuf();
        out << "BEGIN;\n";
        for (const auto& i : items) {
            out << "INSERT INTO items(id, source, kind, title, body, project, at, url, extra) "
                   "VALUES ("
                << bench::quote(i.id) << "," << bench::quote(i.source) << ","
                << bench::quote(i.kind) << "," << bench::quote(i.title) << ","
                << bench::quote(i.body) << "," << bench::quote(*i.project) << ",";
            std::string at;
            json::append_double(at, i.at);
            out << at << ",NULL," << bench::quote(json::write(i.extra)) << ");\n";
        }
        out << "COMMIT;\n";
    }
    double shell = bench::run_shell((dir / "shell.db").string(), script_file);

    double our_rate = static_cast<double>(count) / ours;
    double shell_rate = static_cast<double>(count) / shell;
    std::printf("index_batch:   %8.2f s  %9.0f rows/s\n", ours, our_rate);
    std::printf("sqlite3 shell: %8.2f s  %9.0f rows/s\n", shell, shell_rate);
    std::printf("ratio (index_batch / shell): %.2f\n", our_rate / shell_rate);
    std::filesystem::remove_all(dir);
    return 0;
}
