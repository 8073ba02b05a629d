// The fields of one Claude Code transcript record that the transcript step reads, taken by a
// streaming JSON parser: the line is validated in full, but only these few values are kept,
// so a record carrying megabytes of tool output costs no allocation for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::sources::claude {

struct Record {
    // Top-level keys, each present only when a JSON string (a repeated key: the last wins).
    std::optional<std::string> type;
    std::optional<std::string> cwd;
    std::optional<std::string> timestamp;
    std::optional<std::string> custom_title;  // "customTitle"
    std::optional<std::string> ai_title;      // "aiTitle"
    std::optional<std::string> title;
    std::optional<std::string> summary;
    bool is_meta = false;       // "isMeta" is the JSON value true
    bool is_sidechain = false;  // "isSidechain" is the JSON value true
    // `text_of` the "content" of the "message" object (empty when either is missing).
    std::string text;
};

// Reads one transcript line as a JSON document (nesting up to the JSON module's limit).
// Absent when it is not valid JSON (or not UTF-8); a document that is not an object gives a
// record with nothing set.
std::optional<Record> read_record(std::string_view line);

}  // namespace tolvane::sources::claude
