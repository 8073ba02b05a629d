// The fuzz target's parts. Each takes the input as it comes and tries it in the readers of its
// area, checking the invariants that must hold whatever the input; a broken invariant aborts,
// so that libFuzzer and the corpus replay both report it with the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tolvane::fuzz {

// Aborts with the broken invariant's text and place.
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (false)

// What the API reads from clients: hook bodies, query strings and their parameters, path
// segments, job bodies.
void api_readers(std::string_view input);

// Stored and outside records: Claude Code registry entries, hook event files and payloads,
// transcript lines, "core.json" settings.
void record_readers(std::string_view input);

// JSON documents and number texts: every number read to its nearest double, and every
// document written and read back unchanged.
void json_numbers(std::string_view input);

}  // namespace tolvane::fuzz
