// The effects of announcements: desktop notifications (each from a thread of its own), speech
// and session summaries (tasks on the daemon's runtime, through the job runner), and the
// message language. Built by the daemon body; shared as an announce::Effects with the announcer,
// the scheduler and the bridge watchdog. Every operation returns at once; failures are logged.
#pragma once

#include "announce/effects.hpp"
#include "jobs/runner.hpp"
#include "platform/notifier.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace tolvane::jobs {

class SystemEffects final : public announce::Effects {
  public:
    // `handle`: the executor on which speech and summary tasks are started (any thread may
    // call the operations). `notifier`: the platform's by default; tests pass a fake.
    SystemEffects(std::shared_ptr<JobRunner> runner, boost::asio::any_io_executor handle,
                  std::shared_ptr<platform::Notifier> notifier = platform::system_notifier());

    // Shows the notification from a new, detached thread; a failure there logs WARN
    // "notification failed: {}".
    void notify(const std::string& title, const std::string& body) override;
    // Starts a detached task running JobRunner::speak.
    void speak(const std::string& text) override;
    // Starts a detached task running JobRunner::summarize.
    void session_summary(const std::string& session_id, bool voice) override;
    // i18n::lang of the runner's paths, looked up afresh.
    std::string lang() override;

  private:
    std::shared_ptr<JobRunner> runner_;
    boost::asio::any_io_executor handle_;
    std::shared_ptr<platform::Notifier> notifier_;
};

}  // namespace tolvane::jobs
