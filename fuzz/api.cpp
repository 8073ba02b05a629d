// libFuzzer target for what the API reads from clients before any store call: hook bodies
// (POST "/events"), query strings with the numeric and real parameters, path segments and
// job bodies. Each input is tried in every reader; invariants that must hold are checked.
#include "api/hook.hpp"
#include "api/params.hpp"
#include "util/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tolvane;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // Hook bodies: an accepted event has a session id and valid text in every field.
    if (auto hook = api::parse_hook(input, 1000.0)) {
        check(!hook->session_id.empty());
        check(text::is_valid_utf8(hook->session_id) && text::is_valid_utf8(hook->cwd));
        if (hook->prompt) check(text::length(*hook->prompt) <= api::max_prompt_chars);
        if (hook->type == "idle_prompt") check(hook->idle);
    }

    // Query strings and the parameters read from them.
    if (auto query = api::parse_query(input)) {
        for (const auto& [name, value] : *query)
            check(text::is_valid_utf8(name) && text::is_valid_utf8(value));
        auto limit = api::num_param(*query, "limit");
        if (!limit.ok()) check(limit.error().status == 400);
        auto since = api::since_param(*query, 0.0);
        if (!since.ok()) check(since.error().key == "core.api.bad_param");
        if (auto kinds = query->find("kinds"); kinds != query->end()) {
            for (const auto& k : api::split_kinds(kinds->second))
                check(!k.empty());
        }
        if (auto body = query->find("q"); body != query->end()) {
            std::string cut = body->second;
            api::cut_body(cut, 5);
            check(text::is_valid_utf8(cut) && text::length(cut) <= 6);
        }
    }
    (void)api::parse_real(input);
    if (auto segment = api::decode_segment(input)) check(text::is_valid_utf8(*segment));

    // Job bodies and their argument rules.
    auto args = api::job_args_from_body(input);
    for (auto job : {"session-summary", "brisko-refresh", "wa-summarize", "other"})
        (void)api::validate_job_args(job, args);
    return 0;
}
