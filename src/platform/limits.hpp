// The process's limit on open descriptors. The daemon raises it at start: a launch agent starts
// with a soft limit of 256, which a few hundred connections left open by other programs would
// use up, leaving none for the store, the watchers or the token holder's next request.
#pragma once

#include <cstdint>

namespace tolvane::platform {

// The most open descriptors the daemon asks for: the macOS per-process default maximum
// (OPEN_MAX). More would only be handed down to every child.
inline constexpr std::uint64_t wanted_descriptors = 10240;

// Raises the soft limit on open descriptors towards the hard one, bounded by what the system
// allows per process and by `wanted_descriptors`; a limit already higher is kept. Returns the
// soft limit in effect afterwards (the old one when raising failed).
std::uint64_t raise_descriptor_limit();

// The soft limit on open descriptors in effect; `wanted_descriptors` when it cannot be read or
// is unlimited.
std::uint64_t descriptor_limit();

}  // namespace tolvane::platform
