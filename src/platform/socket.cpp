/*
 * Asks the kernel how many bytes written to a socket are still unacknowledged: SIOCOUTQ on Linux,
 * SO_NWRITE on macOS, and no answer on other systems.
 */
#include "platform/socket.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace tolvane::platform {

std::optional<std::size_t> unacknowledged_bytes(int fd) {
    int bytes = 0;
#if defined(__linux__)
    // TCP: the send sequence less the oldest byte not acknowledged.
    if (::ioctl(fd, SIOCOUTQ, &bytes) != 0) return std::nullopt;
#elif defined(__APPLE__)
    socklen_t size = sizeof bytes;
    if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &bytes, &size) != 0) return std::nullopt;
#else
    return std::nullopt;
#endif
    // A negative count is treated as no answer, since casting it to size_t would give a huge
    // value.
    if (bytes < 0) return std::nullopt;
    return static_cast<std::size_t>(bytes);
}

}  // namespace tolvane::platform
