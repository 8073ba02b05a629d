// The effects of announcements: each notification on a detached thread of its own (showing
// may block), speech and summaries as detached tasks on the daemon's runtime through the job
// runner.
#include "jobs/effects.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <thread>

namespace tolvane::jobs {

namespace asio = boost::asio;

namespace {

constexpr std::string_view module = "tolvane_core::jobs";

// Runs a job-runner coroutine as a detached task; it never throws but for its own abort.
template <class Awaitable>
void start(const asio::any_io_executor& handle, Awaitable task) {
    asio::co_spawn(handle, std::move(task), asio::detached);
}

}  // namespace

SystemEffects::SystemEffects(std::shared_ptr<JobRunner> runner, asio::any_io_executor handle,
                             std::shared_ptr<platform::Notifier> notifier)
    : runner_(std::move(runner)), handle_(std::move(handle)), notifier_(std::move(notifier)) {}

void SystemEffects::notify(const std::string& title, const std::string& body) {
    try {
        std::thread([notifier = notifier_, title, body] {
            if (auto failure = notifier->show(title, body)) {
                log::warn(module, fmt::format("notification failed: {}", *failure));
            }
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(module, fmt::format("notification failed: {}", e.what()));
    }
}

void SystemEffects::speak(const std::string& text) {
    start(handle_, JobRunner::speak(runner_, text));
}

void SystemEffects::session_summary(const std::string& session_id, bool voice) {
    start(handle_, JobRunner::summarize(runner_, session_id, voice));
}

std::string SystemEffects::lang() {
    return i18n::lang(runner_->paths());
}

}  // namespace tolvane::jobs
