// The API token file "core.token" in app_dir: 64 hexadecimal digits (written in lower case,
// read in either case after trimming), permissions 0600. Used by the daemon body (ensure at
// start-up), the command line (`token`, `stop`) and the API's token check.
#pragma once

#include "config/config.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::config {

// 32 bytes from the operating system's secure random generator as 64 lower-case hex digits.
// Throws tolvane::Error when the generator cannot be read.
std::string new_token();

// True when `text` is exactly 64 characters of 0-9, a-f, A-F.
bool is_valid_token(std::string_view text);

// The file's valid token, trimmed, in the case in which it is written; absent when the file is
// missing, unreadable, not a regular file, not valid UTF-8 or invalid. A file with a valid token
// that shows bits for group or others is made private to its owner, its content untouched; a
// link at the token's path is read where it leads and left as it is. Either that stays readable
// by others is logged at WARN.
std::optional<std::string> read_token(const Paths& paths);

// `read_token` of the token file at `file`: the API's check reads it again while the daemon
// runs, and adopts a token written there meanwhile the same way.
std::optional<std::string> read_token_at(const fs::path& file);

// The file's valid token (its file kept private as `read_token` does), creating app_dir and the
// file (or replacing an invalid file) when there is none. The written file holds exactly 64
// characters, mode 0600, and a symbolic link at the token's path is never followed. Throws
// tolvane::Error whose first context is the translated "core.config.mkdir_failed",
// "core.config.token_unreadable" or "core.config.token_write_failed", with the system error nested.
std::string ensure_token(const Paths& paths);

// Same as ensure_token (what the `token` subcommand prints).
std::string token(const Paths& paths);

}  // namespace tolvane::config
