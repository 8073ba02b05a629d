// The daemon body.
#include "main/daemon.hpp"

namespace tolvane::daemon {

int run(const config::Paths&, std::uint16_t) {
    return 1;
}

}  // namespace tolvane::daemon
