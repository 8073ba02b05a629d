// The process table from /proc.
#include "platform/proc.hpp"

namespace tolvane::platform {

bool process_exists(int) {
    return false;
}
std::optional<std::string> process_name(int) {
    return std::nullopt;
}
std::vector<std::string> process_names() {
    return {};
}
bool kill_process(int) {
    return false;
}

}  // namespace tolvane::platform
