// Desktop notifications on Linux: `notify-send` when it is on the PATH, else a log line.
#include "platform/notifier.hpp"

#include "log/log.hpp"
#include "platform/child.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace tolvane::platform {

namespace {

constexpr std::string_view module = "tolvane_core::platform";
constexpr auto show_limit = std::chrono::seconds(30);

class LinuxNotifier final : public Notifier {
  public:
    std::optional<std::string> show(const std::string& title, const std::string& body) override {
        const char* path = std::getenv("PATH");
        auto program = find_program("notify-send", path != nullptr ? path : "/bin:/usr/bin");
        if (!program) {
            log::info(module, "notification", {{"title", title}, {"body", body}});
            return std::nullopt;
        }

        // "--" ends the options, so a title or body beginning with "-" is shown as written.
        ChildCommand command;
        command.program = program->string();
        command.args = {"--", title, body};
        command.out = Stdio::null();
        // A notification shown while the daemon shuts down is still shown: only the time
        // limit below ends notify-send early.
        command.kill_on_drop = false;
        auto run = run_sync(command, show_limit);
        if (run.timed_out) return std::string("notify-send did not finish within 30 s");
        if (!run.output) return run.error;
        if (run.output->exit.success()) return std::nullopt;
        std::string err(text::trim(text::to_valid_utf8(run.output->err)));
        if (!err.empty()) return err;
        if (!run.output->exit.exited) {
            return fmt::format("notify-send killed by signal {}", run.output->exit.signal);
        }
        return fmt::format("notify-send exited with status {}", run.output->exit.code);
    }
};

}  // namespace

std::shared_ptr<Notifier> system_notifier() {
    return std::make_shared<LinuxNotifier>();
}

}  // namespace tolvane::platform
