// UTF-8 text helpers: validation and lossy repair, lengths and cuts in Unicode scalar values,
// Unicode lower/upper casing, Unicode white space. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::text {

bool is_valid_utf8(std::string_view s);

// Invalid byte sequences replaced by U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view s);

// Number of Unicode scalar values (the text is assumed valid UTF-8).
std::size_t length(std::string_view s);

// The first / last `n` scalar values of a valid UTF-8 text.
std::string_view prefix(std::string_view s, std::size_t n);
std::string_view suffix(std::string_view s, std::size_t n);

// Unicode lower-casing and upper-casing of a valid UTF-8 text.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// The first scalar value upper-cased, the rest unchanged.
std::string upper_first(std::string_view s);

bool is_space(char32_t c);  // Unicode White_Space
bool is_alnum(char32_t c);  // a Unicode letter or digit
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);  // empty or white space only
std::vector<std::string_view> split_whitespace(std::string_view s);

// Decodes one scalar value at `i` (advancing it); U+FFFD for an invalid sequence.
char32_t decode(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

}  // namespace tolvane::text
