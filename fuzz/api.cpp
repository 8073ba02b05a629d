// What the API reads from clients before any store call: hook bodies (POST "/events"), query
// strings with the numeric and real parameters, path segments and job bodies.
#include "api/hook.hpp"
#include "api/params.hpp"
#include "fuzz.hpp"
#include "util/text.hpp"

namespace tolvane::fuzz {

void api_readers(std::string_view input) {
    // Hook bodies: an accepted event has a session id and valid text in every field.
    if (auto hook = api::parse_hook(input, 1000.0)) {
        FUZZ_CHECK(!hook->session_id.empty());
        FUZZ_CHECK(text::is_valid_utf8(hook->session_id) && text::is_valid_utf8(hook->cwd));
        if (hook->prompt) FUZZ_CHECK(text::length(*hook->prompt) <= api::max_prompt_chars);
        if (hook->type == "idle_prompt") FUZZ_CHECK(hook->idle);
    }

    // Query strings and the parameters read from them.
    if (auto query = api::parse_query(input)) {
        for (const auto& [name, value] : *query)
            FUZZ_CHECK(text::is_valid_utf8(name) && text::is_valid_utf8(value));
        auto limit = api::num_param(*query, "limit");
        if (!limit.ok()) FUZZ_CHECK(limit.error().status == 400);
        auto since = api::since_param(*query, 0.0);
        if (!since.ok()) FUZZ_CHECK(since.error().key == "core.api.bad_param");
        if (auto kinds = query->find("kinds"); kinds != query->end()) {
            for (const auto& k : api::split_kinds(kinds->second))
                FUZZ_CHECK(!k.empty());
        }
        if (auto body = query->find("q"); body != query->end()) {
            std::string cut = body->second;
            api::cut_body(cut, 5);
            FUZZ_CHECK(text::is_valid_utf8(cut) && text::length(cut) <= 6);
        }
    }
    (void)api::parse_real(input);
    if (auto segment = api::decode_segment(input)) FUZZ_CHECK(text::is_valid_utf8(*segment));

    // Job bodies and their argument rules.
    auto args = api::job_args_from_body(input);
    for (auto job : {"session-summary", "brisko-refresh", "wa-summarize", "other"})
        (void)api::validate_job_args(job, args);
}

}  // namespace tolvane::fuzz
