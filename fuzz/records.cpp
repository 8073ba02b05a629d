// Stored and outside records read by strict readers: Claude Code registry entries, hook event
// files and the payloads stored for them, transcript lines, and "core.json". Each reader is
// checked against the whole document read by json::parse, and written records read back equal.
#include "config/config.hpp"
#include "fuzz.hpp"
#include "sources/claude.hpp"
#include "sources/claude_record.hpp"
#include "states/states.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::fuzz {

namespace {

namespace bj = boost::json;

// Comparing bits makes -0.0 differ from 0.0, and makes a NaN equal to itself.
bool same_number(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A strictly read record came from one JSON object with no key given twice.
const bj::object& strict_object(const std::optional<bj::value>& doc, std::string_view input) {
    // Whenever a strict reader accepts the input, json::parse must also read it as an object and
    // find no top-level key given twice.
    FUZZ_CHECK(doc && doc->is_object());
    FUZZ_CHECK(json::repeated_top_level_keys(input).empty());
    return doc->get_object();
}

void registry_entry(std::string_view input, const std::optional<bj::value>& doc,
                    const std::optional<states::HookEvent>& hook) {
    auto entry = states::parse_registry_entry(input);
    if (entry) {
        const auto& obj = strict_object(doc, input);
        // A missing sessionId or cwd compares as "", and a missing pid or statusUpdatedAt as 0;
        // status and name are compared as optionals, so absence must match absence.
        FUZZ_CHECK(entry->session_id == json::get_string(obj, "sessionId").value_or(""));
        FUZZ_CHECK(entry->cwd == json::get_string(obj, "cwd").value_or(""));
        FUZZ_CHECK(entry->status == json::get_string(obj, "status"));
        FUZZ_CHECK(entry->name == json::get_string(obj, "name"));
        FUZZ_CHECK(entry->pid == json::get_number(obj, "pid").value_or(0));
        FUZZ_CHECK(same_number(entry->status_updated_at,
                               json::get_number(obj, "statusUpdatedAt").value_or(0)));
    }
    // The state rules take any pair of records.
    auto status = states::derive(entry, hook);
    // These rules are checked for any pair of records, absent ones included: a non-empty waiting
    // note implies Waiting, and no registry entry implies Closed.
    if (!states::waiting_note(entry, hook).empty())
        FUZZ_CHECK(status == db::SessionStatus::Waiting);
    if (!entry) FUZZ_CHECK(status == db::SessionStatus::Closed);
}

std::optional<states::HookEvent> hook_event(std::string_view input,
                                            const std::optional<bj::value>& doc) {
    auto hook = states::parse_hook_event(input);
    // A rejected event returns empty, and registry_entry still runs with no hook.
    if (!hook) return hook;
    const auto& obj = strict_object(doc, input);
    FUZZ_CHECK(hook->session_id == json::get_string(obj, "session_id").value_or(""));
    FUZZ_CHECK(hook->event == json::get_string(obj, "event").value_or(""));
    FUZZ_CHECK(hook->prompt == json::get_string(obj, "prompt"));
    FUZZ_CHECK(same_number(hook->at, json::get_number(obj, "at").value_or(0)));

    // The stored payload is JSON and reads back to the same event; "at" without a JSON
    // text (infinite) is stored as 0.
    std::string payload = states::write_hook_event(*hook);
    FUZZ_CHECK(json::parse(payload));
    auto back = states::parse_hook_event(payload);
    FUZZ_CHECK(back);
    states::HookEvent want = *hook;
    // NaN is also not finite, so it too is expected to come back as 0.
    if (!std::isfinite(want.at)) want.at = 0;
    FUZZ_CHECK(*back == want);
    return hook;
}

// What a transcript line gives, read from the whole document.
std::optional<sources::claude::Record> reference_record(const std::optional<bj::value>& doc) {
    // Unparsable input must also be rejected by read_record; a parsed document that is not an
    // object must be accepted, yielding a default Record.
    if (!doc) return std::nullopt;
    sources::claude::Record r;
    const auto* obj = doc->if_object();
    if (!obj) return r;
    r.type = json::get_string(*obj, "type");
    r.cwd = json::get_string(*obj, "cwd");
    r.timestamp = json::get_string(*obj, "timestamp");
    r.custom_title = json::get_string(*obj, "customTitle");
    r.ai_title = json::get_string(*obj, "aiTitle");
    r.title = json::get_string(*obj, "title");
    r.summary = json::get_string(*obj, "summary");
    r.is_meta = json::get_bool(*obj, "isMeta").value_or(false);
    r.is_sidechain = json::get_bool(*obj, "isSidechain").value_or(false);
    // Text is taken only when "message" is an object with a "content" key, and that content is
    // read through text_of.
    if (const auto* m = obj->if_contains("message"); m && m->is_object())
        if (const auto* c = m->get_object().if_contains("content"))
            r.text = sources::claude::text_of(*c);
    return r;
}

void transcript_line(std::string_view input, const std::optional<bj::value>& doc) {
    auto got = sources::claude::read_record(input);
    auto want = reference_record(doc);
    // Both readers must agree on acceptance before any field is compared.
    FUZZ_CHECK(got.has_value() == want.has_value());
    if (!got) return;
    FUZZ_CHECK(got->type == want->type && got->cwd == want->cwd);
    FUZZ_CHECK(got->timestamp == want->timestamp);
    FUZZ_CHECK(got->custom_title == want->custom_title && got->ai_title == want->ai_title);
    FUZZ_CHECK(got->title == want->title && got->summary == want->summary);
    FUZZ_CHECK(got->is_meta == want->is_meta && got->is_sidechain == want->is_sidechain);
    FUZZ_CHECK(got->text == want->text);
}

void core_json(std::string_view input, const std::optional<bj::value>& doc) {
    // The three optional fields are checked in turn; each one that is set must be non-blank and
    // equal the string at the same key of the parsed object.
    auto local = config::Local::parse(input);
    const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> fields = {
        {{"admin_dir", &local.admin_dir}, {"python", &local.python}, {"path", &local.path}}};
    for (const auto& [key, value] : fields) {
        if (!*value) continue;
        FUZZ_CHECK(!text::is_blank(**value));
        FUZZ_CHECK(doc && doc->is_object());
        FUZZ_CHECK(json::get_string(doc->get_object(), key) == **value);
    }
}

}  // namespace

void record_readers(std::string_view input) {
    // The input is parsed once and the result shared; hook_event runs first because
    // registry_entry's state rules take its result.
    const auto doc = json::parse(input);
    auto hook = hook_event(input, doc);
    registry_entry(input, doc, hook);
    transcript_line(input, doc);
    core_json(input, doc);
}

}  // namespace tolvane::fuzz
