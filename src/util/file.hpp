// Opening files safely: close-on-exec, regular files only (a FIFO or a device at the path must
// neither hang nor flood the daemon), and for the daemon's own files never through a symbolic
// link at their name. Reading a whole small file with a size cap. Making a file or a folder
// readable by its owner only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tolvane::util {

// The error of `open_regular` for something at the path that is not a regular file.
std::error_code not_a_regular_file();

// A descriptor of the daemon's own file at `path`, opened with `flags` (an access mode, with
// O_CREAT, O_TRUNC or O_APPEND as needed; `mode` for a file made here) and close-on-exec,
// without waiting and only when it is a regular file: a FIFO or a device at the path is
// refused at once (`not_a_regular_file`), and so is a symbolic link, which is never followed
// (too_many_symbolic_link_levels). The descriptor is blocking again; -1 with the error on
// failure.
struct OpenFile {
    int fd = -1;
    std::error_code error;
};
OpenFile open_regular(const std::filesystem::path& path, int flags, unsigned mode = 0600);

// The whole content of the regular file at `path`, a symbolic link followed (the files read
// this way are written by the user or the desktop application); absent when it cannot be
// opened or read, is not a regular file, or holds more than `max_bytes`.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes);

// Removes the group and other bits of the regular file at `path` (one that an earlier version
// left readable), by name: the file is never opened, so no lock held on it in this process is
// dropped. Nothing when it is missing or not a regular file, a symbolic link included (its
// target is left alone); a failure leaves the mode as is.
void make_private(const std::filesystem::path& path);

// Copies what the descriptor `from` holds (from its start) to a new file at `to` made with the
// permission bits `mode`, in the place of whatever was there: a symbolic link at `to` is
// replaced, never written through. The error of the step that failed, if any; a failure may
// leave a partial copy.
std::error_code copy_to_new_file(int from, const std::filesystem::path& to, unsigned mode);

// What `create_private_folder` left at its path.
struct PrivateFolder {
    std::error_code error;       // no folder to use: it could not be made, or a non-folder is there
    std::error_code mode_error;  // the folder is there, but keeps its mode: the chmod failed
};

// Creates the folder at `path` (and its missing parents) open to its owner only (0700), and
// removes the group and other bits of one that is there when this user owns it (a folder that
// someone else owns is left as it is). Only `error` is a failure: a folder whose mode cannot
// change is used as it is, and `mode_error` says why, for a warning.
PrivateFolder create_private_folder(const std::filesystem::path& path);

// Tests only: makes the mode change of `create_private_folder` fail with the system error `err`
// (0 restores the real call). A test running as root can rarely make chmod fail for real.
void fail_folder_chmod_for_tests(int err);

}  // namespace tolvane::util
