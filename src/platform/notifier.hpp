// Desktop notifications with a title and a body. On Linux `notify-send` shows them when it is
// on the PATH; without it the notification is written to the log at INFO. Called by the
// effects object from a thread of its own per notification, since showing may block.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tolvane::platform {

class Notifier {
  public:
    virtual ~Notifier() = default;
    // Shows one notification, blocking until the facility has taken it. Absent on success,
    // else the facility's error text. Never throws.
    virtual std::optional<std::string> show(const std::string& title, const std::string& body) = 0;
};

// The platform's notifier: runs `notify-send` with the title and the body as two arguments
// (no shell) when it is on the daemon's PATH at the time of the call; otherwise logs INFO
// "notification" with the fields `title` and `body`. A failing `notify-send` (exit status
// not 0, or not finished within 30 seconds) gives its error output, or a line naming the
// status.
std::shared_ptr<Notifier> system_notifier();

}  // namespace tolvane::platform
