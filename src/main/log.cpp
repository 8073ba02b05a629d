// Placeholder logger: formats lines for the capture sink only; the file writer comes next.
#include "main/log.hpp"

#include <mutex>

namespace tolvane::log {

namespace {
std::mutex capture_mutex;
std::function<void(std::string_view)> capture;
}  // namespace

void write(Level level, std::string_view module, std::string_view message,
           std::initializer_list<Field> fields) {
    // Debug lines are dropped before the lock is taken, so they never wait on a sink.
    if (level == Level::debug) return;
    // The lock is held through formatting and the sink call, so lines reach the sink one at a time
    // and a sink is never swapped mid-call.
    std::lock_guard lock(capture_mutex);
    if (!capture) return;
    static constexpr const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], module, message);
    // Each field is appended as " name=value", e.g. "INFO m: hi port=8080".
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
    capture(line);
}

// Both do nothing, so `end_runtime`'s `log::stop()` flushes nothing here.
void start(const std::filesystem::path&) {}
void stop() {}

void set_capture(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(capture_mutex);
    capture = std::move(sink);
}

}  // namespace tolvane::log
