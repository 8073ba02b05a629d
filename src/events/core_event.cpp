// Core events (stub while the real one is written).
#include "events/core_event.hpp"

namespace tolvane::events {

std::string_view type_name(const CoreEvent&) {
    return {};
}
boost::json::value to_json(const CoreEvent&) {
    return {};
}

}  // namespace tolvane::events
