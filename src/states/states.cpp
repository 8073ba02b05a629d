// Session-state rules (stub while the real one is written).
#include "states/states.hpp"

namespace tolvane::states {

std::optional<RegistryEntry> parse_registry_entry(std::string_view) {
    return std::nullopt;
}
std::optional<HookEvent> parse_hook_event(std::string_view) {
    return std::nullopt;
}
std::string write_hook_event(const HookEvent&) {
    return {};
}
template <class Record>
std::optional<Record> read_json(const std::filesystem::path&) {
    return std::nullopt;
}
template std::optional<RegistryEntry> read_json<RegistryEntry>(const std::filesystem::path&);
template std::optional<HookEvent> read_json<HookEvent>(const std::filesystem::path&);
bool is_waiting(const RegistryEntry&, const std::optional<HookEvent>&) {
    return false;
}
SessionStatus derive(const std::optional<RegistryEntry>&, const std::optional<HookEvent>&) {
    return SessionStatus::Closed;
}
std::string waiting_note(const std::optional<RegistryEntry>&, const std::optional<HookEvent>&) {
    return {};
}
bool pid_alive(std::uint32_t) {
    return false;
}

}  // namespace tolvane::states
