// What the kernel still holds of what a socket was given to send.
#pragma once

#include <cstddef>
#include <optional>

namespace tolvane::platform {

// The bytes written to the stream socket `fd` that its peer has not acknowledged yet (sent or
// not). While this goes down the peer is taking what was written, however long each write call
// waits for room. Absent when the system cannot tell.
std::optional<std::size_t> unacknowledged_bytes(int fd);

}  // namespace tolvane::platform
