// Reply helpers and the error layer of the API: translation of error keys into JSON bodies,
// and the 500 answer of unexpected failures. Called by the router and every handler.
#include "api/errors.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "util/json.hpp"

#include <boost/json/object.hpp>

namespace tolvane::api {

namespace {
constexpr std::string_view module_name = "tolvane_core::api";
}

Reply empty_reply(unsigned status) {
    Reply r;
    r.status = status;
    return r;
}

Reply json_reply(std::string body, unsigned status) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "application/json";
    return r;
}

Reply error_reply(const ApiError& error) {
    Reply r;
    r.status = error.status;
    r.error_key = ErrorKey{error.key};
    return r;
}

Reply translate_errors(const config::Paths& paths, Reply reply) {
    if (!reply.error_key) return reply;
    boost::json::object body;
    body["error"] = i18n::t(paths, reply.error_key->key);
    Reply out = json_reply(json::write(body), reply.status);
    out.allow = reply.allow;
    return out;
}

ApiError internal(const std::exception& error) {
    return internal(std::string_view(error.what()));
}

ApiError internal(std::string_view what) {
    log::warn(module_name, std::string("API error: ") + std::string(what));
    return ApiError{500, "core.api.internal"};
}

}  // namespace tolvane::api
