// Opening files safely: close-on-exec, regular files only (a FIFO or a device at the path must
// neither hang nor flood the daemon), and for the daemon's own files never through a symbolic
// link at their name. Reading a whole small file with a size cap. Making a file or a folder
// readable by its owner only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane::util {

// The error of `open_regular` for something at the path that is not a regular file.
std::error_code not_a_regular_file();

// The error of a change of mode that the system reported done while the file kept other bits
// (some CIFS and FUSE mounts accept every chmod and change nothing).
std::error_code mode_not_kept();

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

// The same for a file that is not the daemon's own, a symbolic link at `path` followed.
OpenFile open_regular_followed(const std::filesystem::path& path, int flags);

// What the open file `fd` holds from where it stands to its end; absent when it cannot be read
// or holds more than `max_bytes`.
std::optional<std::string> read_to_end(int fd, std::size_t max_bytes);

// The whole content of the regular file at `path`, a symbolic link followed (the files read
// this way are written by the user or the desktop application); absent when it cannot be
// opened or read, is not a regular file, or holds more than `max_bytes`.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes);

// Some file systems refuse every change of mode (EPERM from some network and FUSE mounts): a
// file made there keeps the bits it was created with, which the umask can only have narrowed.
// Others accept every change and make none, showing each file with bits of their own (CIFS
// without permission support, FUSE mounts with forced permissions). Neither is a failure in
// itself; each caller judges whether the bits the file shows will do. So a change of mode is
// judged by the mode that the file shows afterwards, never by what the call said.

// How a change of mode turned out: the permission bits that the file shows afterwards, read
// back from it (all of them when they cannot be read, so that nothing unknown passes for
// private), and why they are not those asked for: the error of a refused call, or
// `mode_not_kept` for a call that said it was done.
struct ModeChange {
    std::error_code error;
    unsigned bits = 0;
};

// Gives the open file `fd` the permission bits `mode`.
ModeChange change_mode(int fd, unsigned mode);

// The permission bits that the open file `fd` shows; all of them when they cannot be read.
unsigned mode_bits(int fd);

// The warning for a file at `path` that stays readable by others after a change of mode for
// privacy, `what` naming it ("token", "log"): "could not make the <what> <path> private, it
// keeps its mode: <error>".
std::string not_private_text(std::string_view what, const std::filesystem::path& path,
                             const std::error_code& error);

// Whether the permission bits `bits` give nothing to group or others.
constexpr bool is_private(unsigned bits) {
    return (bits & 077) == 0;
}

// Removes the group and other bits of the regular file at `path` (one that an earlier version
// left readable), by name: the file is never opened, so no lock held on it in this process is
// dropped. Nothing when it is missing or not a regular file, a symbolic link included (its
// target is left alone). An error when the file still shows bits for group or others
// afterwards, whether the change was refused (its error) or said to be done (`mode_not_kept`):
// the file stays readable by others, which the caller warns about.
std::error_code make_private(const std::filesystem::path& path);

// The same for the open regular file `fd`; also for one just made, which a file system may
// show readable by others whatever its creation asked.
std::error_code make_private(int fd);

// What `copy_to_new_file` made.
struct FileCopy {
    std::error_code error;  // no whole copy: the step that failed (a partial copy may be left)
    ModeChange mode;        // the copy's mode: `mode.error` when it kept other bits than asked
};

// Copies what the descriptor `from` holds (from its start) to a new file at `to` made with the
// permission bits `mode`, in the place of whatever was there: a symbolic link at `to` is
// replaced, never written through. A copy whose mode could not be set is still a whole copy,
// with the bits its creation gave it; the caller judges whether they will do.
FileCopy copy_to_new_file(int from, const std::filesystem::path& to, unsigned mode);

// What `create_private_folder` left at its path.
struct PrivateFolder {
    std::error_code error;       // no folder to use: it could not be made, or a non-folder is there
    std::error_code mode_error;  // the folder is there, but still shows bits for group or others
};

// Creates the folder at `path` (and its missing parents) open to its owner only (0700), and
// removes the group and other bits of one that is there when this user owns it (a folder that
// someone else owns is left as it is). Only `error` is a failure: a folder of ours that still
// shows bits for group or others afterwards (the change refused, or said to be done) is used
// as it is, and `mode_error` says why, for a warning.
PrivateFolder create_private_folder(const std::filesystem::path& path);

// Tests only: makes every change of mode made through this file (`change_mode`, `make_private`,
// `copy_to_new_file`, `create_private_folder`) fail with the system error `err`, as a file
// system that refuses them does (0 restores the real calls). A test running as root can rarely
// make chmod fail for real.
void fail_chmod_for_tests(int err);

// Tests only: makes every change of mode made through this file report success and change
// nothing, and every file and folder whose mode is looked at here show read bits for group and
// others besides its own, as on a mount that accepts chmod and shows every file readable by all
// (CIFS without permission support, bindfs --chmod-ignore --perms=a+r); false restores the real
// calls.
void ignore_chmod_for_tests(bool ignored);

}  // namespace tolvane::util
