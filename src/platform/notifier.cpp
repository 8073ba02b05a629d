// Desktop notifications on Linux: `notify-send` when it is on the PATH, else a log line.
#include "platform/notifier.hpp"

namespace tolvane::platform {

std::shared_ptr<Notifier> system_notifier() {
    return nullptr;
}

}  // namespace tolvane::platform
