// Shared by the store benchmarks: a deterministic corpus of items of about 300 bytes, words
// drawn with a skewed frequency, and helpers to time things and to run the sqlite3 shell.
#pragma once

#include "db/db.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tolvane::bench {

// Word i of the vocabulary: pronounceable, distinct.
inline std::string word(std::size_t i) {
    static const char* syll[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi",
                                 "de", "fa", "gu", "ho", "ji", "be", "po", "ze"};
    std::string w;
    do {
        w += syll[i % 16];
        i /= 16;
    } while (i > 0);
    w += 'r';
    return w;
}

// `count` items; words of rank r appear with probability ~ 1/(r+10).
inline std::vector<db::Item> corpus(std::size_t count, std::uint32_t seed = 42) {
    std::mt19937 rng(seed);
    const std::size_t vocab = 20000;
    std::vector<double> weights(vocab);
    for (std::size_t r = 0; r < vocab; ++r)
        weights[r] = 1.0 / static_cast<double>(r + 10);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::vector<db::Item> items;
    items.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        db::Item item;
        item.id = "bench:" + std::to_string(n);
        item.source = "bench";
        item.kind = n % 3 == 0 ? "message" : "note";
        for (int w = 0; w < 5; ++w) {
            if (w) item.title += ' ';
            item.title += word(pick(rng));
        }
        while (item.body.size() < 200) {
            item.body += word(pick(rng));
            item.body += ' ';
        }
        item.project = "project" + std::to_string(n % 10);
        item.at = 1.7e9 + static_cast<double>(n);
        item.extra = boost::json::object{{"chat", "c" + std::to_string(n % 50)}, {"n", n}};
        items.push_back(std::move(item));
    }
    return items;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// SQL text literal.
inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Runs the sqlite3 shell on `db_file` with `script` as input; returns the wall time.
inline double run_shell(const std::string& db_file, const std::string& script_file) {
    std::string cmd = "sqlite3 '" + db_file + "' < '" + script_file + "' > /dev/null";
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double t = seconds_since(start);
    if (rc != 0) {
        std::fprintf(stderr, "sqlite3 shell failed (%d)\n", rc);
        std::exit(1);
    }
    return t;
}

// Runs the sqlite3 shell with a script that turns ".timer on"; returns the "real" times it
// prints, in seconds.
inline std::vector<double> shell_timings(const std::string& db_file,
                                         const std::string& script_file) {
    std::string cmd = "sqlite3 '" + db_file + "' < '" + script_file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) std::exit(1);
    std::vector<double> times;
    char line[65536];
    while (std::fgets(line, sizeof line, p)) {
        double t = 0;
        if (std::sscanf(line, "Run Time: real %lf", &t) == 1) times.push_back(t);
    }
    if (pclose(p) != 0 || times.empty()) {
        std::fprintf(stderr, "sqlite3 shell failed\n");
        std::exit(1);
    }
    return times;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace tolvane::bench
