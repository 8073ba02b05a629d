// The answers of the API before they meet the wire, and the error layer: `Reply` is what the
// router and handlers produce (no HTTP library in sight), `translate_errors` turns a reply
// carrying an error key into {"error": translated text}, `internal` turns an unexpected
// failure into a 500 with a WARN line.
#pragma once

#include "api/params.hpp"
#include "config/config.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::api {

// A message key riding on a reply: whoever made the reply, the outer layer translates it.
struct ErrorKey {
    std::string key;
};

// One answer of the API.
struct Reply {
    unsigned status = 200;
    std::string body;
    std::string_view content_type;  // empty: no Content-Type header
    std::optional<ErrorKey> error_key;
    std::string_view allow;     // the path's methods, for a 405
    bool event_stream = false;  // GET "/stream": the server turns the connection into a stream
};

// An empty reply with that status.
Reply empty_reply(unsigned status);
// A JSON reply (status 200 unless given).
Reply json_reply(std::string body, unsigned status = 200);
// The reply of an ApiError: its status, an empty body and its key.
Reply error_reply(const ApiError& error);
// Turns a reply that carries an ErrorKey into its status with the JSON body
// {"error": t(key)} in the language of `paths`, looked up now; other replies pass unchanged.
Reply translate_errors(const config::Paths& paths, Reply reply);

// Logs WARN "API error: " with the error's text (its outermost context) and gives
// ApiError{500, "core.api.internal"}.
ApiError internal(const std::exception& error);
ApiError internal(std::string_view what);

}  // namespace tolvane::api
