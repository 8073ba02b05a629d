// How announcements and the bridge watchdog reach the user: a desktop notification, speech, a
// session summary, and the language of the messages. Held through std::shared_ptr<Effects>.
// Every operation returns at once (the work happens elsewhere), never throws and reports nothing
// back; failures are logged by the implementation (jobs::SystemEffects in production).
#pragma once

#include <string>

namespace tolvane::announce {

class Effects {
  public:
    virtual ~Effects() = default;

    // Shows a desktop notification with `title` (summary) and `body`.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // Says `text` aloud (dropped when voice is off or a silence cuts it).
    virtual void speak(const std::string& text) = 0;
    // Starts the summary job of `session_id`; with `voice`, the summary is spoken afterwards.
    virtual void session_summary(const std::string& session_id, bool voice) = 0;
    // The language in which to translate messages now: "en" or "fr".
    virtual std::string lang() = 0;
};

}  // namespace tolvane::announce
