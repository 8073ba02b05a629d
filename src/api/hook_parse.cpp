// Reading of Claude Code hook input (the body of POST "/events") into a HookEvent. Pure: no
// store, no clock; called by the hook handler on the blocking pool and by the fuzz target.
#include "api/hook.hpp"

#include "util/json.hpp"
#include "util/text.hpp"

#include <boost/json/object.hpp>

namespace tolvane::api {

std::optional<states::HookEvent> parse_hook(std::string_view body, double at_ms) {
    auto value = json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    const auto& obj = value->get_object();
    auto event = json::get_string(obj, "hook_event_name");
    auto session = json::get_string(obj, "session_id");
    if (!event || !session || session->empty()) return std::nullopt;

    states::HookEvent hook;
    hook.session_id = std::move(*session);
    hook.cwd = json::get_string(obj, "cwd").value_or("");
    hook.event = std::move(*event);
    hook.at = at_ms;
    if (auto prompt = json::get_string(obj, "prompt"))
        hook.prompt = std::string(text::prefix(*prompt, max_prompt_chars));
    hook.message = json::get_string(obj, "message");
    hook.type = json::get_string(obj, "notification_type");
    // The type first; the message is lower-cased and searched only when the type
    // says nothing.
    hook.idle = hook.type == "idle_prompt" ||
                (hook.message &&
                 text::lower(*hook.message).find("waiting for your input") != std::string::npos);
    return hook;
}

}  // namespace tolvane::api
