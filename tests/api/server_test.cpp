// The API served in-process on a free port: route table and errors, token re-read, bodies
// (limit, chunked, 100-continue, draining), keep-alive, the handlers' parameters, jobs,
// hook ingestion, the event stream and the graceful stop.
#include "api_fixture.hpp"

#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "util/json.hpp"

#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace tolvane;
using namespace tolvane::test;
namespace bj = boost::json;

namespace {

bj::value body_json(const http_client::Result& r) {
    auto v = json::parse(r.response->body);
    return v ? *v : bj::value();
}

std::string error_of(const http_client::Result& r) {
    auto v = body_json(r);
    if (!v.is_object()) return "(not an object: " + r.response->body + ")";
    auto e = json::get_string(v.get_object(), "error");
    return e ? *e : "(no error key)";
}

db::Item item(std::string id, std::string kind, double at, std::string title, std::string body) {
    db::Item i;
    i.id = std::move(id);
    i.source = "test";
    i.kind = std::move(kind);
    i.title = std::move(title);
    i.body = std::move(body);
    i.at = at;
    return i;
}

std::string stream_request(const std::string& token) {
    return "GET /stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

}  // namespace

TEST(ApiRoutes, StatusCodesAllowAndTranslatedErrors) {
    ApiServer s;
    struct Case {
        std::string method, target;
        bool token;
        unsigned status;
        std::string error;  // English text of the error body; empty: not an error
        std::string allow;
    };
    std::vector<Case> cases = {
        {"GET", "/health", false, 200, "", ""},
        {"GET", "/ping", false, 401, "invalid or missing token", ""},
        {"GET", "/ping", true, 200, "", ""},
        {"GET", "/sessions", false, 401, "invalid or missing token", ""},
        {"GET", "/nowhere", false, 404, "unknown route", ""},
        {"GET", "/nowhere", true, 404, "unknown route", ""},
        {"GET", "/shutdown", false, 405, "method not allowed", "POST"},
        {"POST", "/ping", false, 405, "method not allowed", "GET,HEAD"},
        {"DELETE", "/events", true, 405, "method not allowed", "POST"},
        {"POST", "/jobs/nope", true, 404, "unknown job", ""},
        {"POST", "/jobs/nope", false, 401, "invalid or missing token", ""},
        {"GET", "/search?limit=-1", true, 400, "invalid query parameter", ""},
        {"GET", "/timeline?since=abc", true, 400, "invalid query parameter", ""},
        {"POST", "/silence", true, 204, "", ""},
    };
    for (const auto& c : cases) {
        http_client::Request req;
        req.method = c.method;
        req.target = c.target;
        if (c.token) req.headers = s.auth();
        auto r = http_client::request(s.port(), req);
        ASSERT_TRUE(r) << c.method << " " << c.target << ": " << r.error;
        EXPECT_EQ(r.response->status, c.status) << c.method << " " << c.target;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.target;
            EXPECT_EQ(r.response->header("content-type"), "application/json");
        }
        EXPECT_EQ(r.response->header("allow").value_or(""), c.allow) << c.target;
    }

    // French: the language of the moment, per answer.
    write_file(s.paths().app_dir / "config.json", R"({"language":"fr"})");
    EXPECT_EQ(error_of(s.get("/ping", false)), "jeton invalide ou absent");
    EXPECT_EQ(error_of(s.get("/nowhere", false)), "route inconnue");
    EXPECT_EQ(error_of(s.post("/ping", {}, false)), "méthode non autorisée");
    write_file(s.paths().app_dir / "config.json", R"({"language":"en"})");
    EXPECT_EQ(error_of(s.get("/ping", false)), "invalid or missing token");
}

TEST(ApiRoutes, HealthPingAndHead) {
    ApiServer s;
    auto h = s.get("/health", false);
    ASSERT_TRUE(h);
    EXPECT_EQ(
        h.response->body,
        R"({"pid":)" + std::to_string(::getpid()) +
            R"(,"service":"tolvane-core","started":"2026-01-01T10:00:00+01:00","version":"0.1.0","voice_ok":true})");
    s.speech().voice_ok = false;
    EXPECT_EQ(s.get("/ping").response->body, R"({"ok":true,"voice_ok":false})");

    // HEAD: the GET answer's head, without its body; the connection stays usable, the event
    // stream's included, and a request pipelined after it is answered. A client that asks for
    // the end of its connection is told so in the head, and the connection ends.
    struct Head {
        std::string target, fields;
        std::string head_has;
        bool usable;
    } heads[] = {
        {"/health", "", "content-length: ", true},
        {"/stream", "", "content-type: text/event-stream", true},
        {"/stream", "Connection: close\r\n", "connection: close\r\n", false},
    };
    const std::string ping =
        "GET /ping HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() + "\r\n\r\n";
    for (const auto& h : heads) {
        SCOPED_TRACE(h.target + " " + h.fields);
        RawClient c(s.port());
        c.send("HEAD " + h.target + " HTTP/1.1\r\nHost: x\r\n" + h.fields +
               "Authorization: Bearer " + s.token() + "\r\n\r\n" + ping);
        if (h.usable) {
            EXPECT_TRUE(c.read_contains("voice_ok")) << c.received();
        } else {
            EXPECT_TRUE(c.read_to_close()) << c.received();
            EXPECT_EQ(c.count("voice_ok"), 0u) << c.received();
        }
        const auto& all = c.received();
        const auto first = all.substr(0, all.find("\r\n\r\n") + 4);
        EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
        EXPECT_NE(first.find(h.head_has), std::string::npos) << first;
        EXPECT_EQ(first.find("connection: close") == std::string::npos, h.usable) << first;
        if (h.usable) {  // the next bytes are the answer to the pipelined request: no body
            EXPECT_EQ(all.find("HTTP/1.1 200 OK\r\n", first.size()), first.size()) << all;
        }
    }

    // Silence: the counter moves with each call.
    EXPECT_EQ(s.post("/silence").response->status, 204u);
    EXPECT_EQ(s.post("/silence").response->status, 204u);
    EXPECT_EQ(s.speech().silence.get(), 2u);
}

TEST(ApiRoutes, TargetsInOriginAndAbsoluteForm) {
    struct Case {
        std::string target, path, query;
    };
    std::vector<Case> cases = {
        {"/search?q=a&limit=2", "/search", "q=a&limit=2"},
        {"/health#top", "/health", ""},
        {"http://127.0.0.1:8765/health", "/health", ""},
        {"http://127.0.0.1:8765/search?q=a#f", "/search", "q=a"},
        {"HTTPS://Host/timeline?since=0", "/timeline", "since=0"},
        {"hTtP://127.0.0.1:8765", "/", ""},
        {"http://127.0.0.1:8765?x=1", "/", "x=1"},
        {"ftp://host/health", "ftp://host/health", ""},
    };
    for (const auto& c : cases) {
        auto t = api::split_target(c.target);
        EXPECT_EQ(t.path, c.path) << c.target;
        EXPECT_EQ(t.query, c.query) << c.target;
    }

    // On the wire: routed by path and query, the token check included.
    ApiServer s;
    std::string auth = "Authorization: Bearer " + s.token() + "\r\n";
    RawClient c(s.port());
    c.send("GET http://127.0.0.1:" + std::to_string(s.port()) + "/health HTTP/1.1\r\nHost: x\r\n" +
           auth +
           "\r\n"
           "GET HTTP://127.0.0.1/search?q=zzz&limit=abc HTTP/1.1\r\nHost: x\r\n" +
           auth +
           "\r\n"
           "GET http://127.0.0.1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(c.read_to_close());
    const auto& got = c.received();
    auto second = got.find("HTTP/1.1 ", 1);
    auto third = got.find("HTTP/1.1 ", second + 1);
    ASSERT_NE(third, std::string::npos) << got;
    EXPECT_EQ(got.find("HTTP/1.1 200"), 0u) << got;
    EXPECT_NE(got.find("tolvane-core"), std::string::npos);
    EXPECT_EQ(got.find("HTTP/1.1 400", second), second) << got;
    EXPECT_NE(got.find("invalid query parameter", second), std::string::npos);
    EXPECT_EQ(got.find("HTTP/1.1 401", third), third) << got;
}

TEST(ApiRoutes, NoContentAnswersCarryNoLength) {
    ApiServer s;
    std::string auth = "Authorization: Bearer " + s.token() + "\r\n";
    std::string hook = R"({"hook_event_name":"Stop","session_id":"no-length"})";
    RawClient c(s.port());
    c.send("POST /silence HTTP/1.1\r\nHost: x\r\n" + auth +
           "\r\nPOST /events HTTP/1.1\r\nHost: x\r\n" + auth +
           fmt::format("Content-Length: {}\r\n\r\n", hook.size()) + hook +
           "GET /ping HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
    // The connection stays usable after each 204: the third answer follows.
    ASSERT_TRUE(c.read_contains("voice_ok"));
    const auto& got = c.received();
    auto ping = got.find("HTTP/1.1 200");
    ASSERT_NE(ping, std::string::npos);
    std::string no_content = got.substr(0, ping);
    EXPECT_EQ(no_content, "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n");
}

TEST(ApiToken, FileTokenIsReadAgainWhenItChanges) {
    ApiServer s;
    LogCapture logs;
    std::string startup = s.token();
    std::string lower_new(64, 'b');
    auto with = [&](const std::string& token) {
        return http_client::get(s.port(), "/ping", std::chrono::seconds(10),
                                {{"Authorization", "Bearer " + token}})
            .response->status;
    };
    auto upper = [](std::string t) {
        for (auto& ch : t)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return t;
    };
    EXPECT_EQ(with(startup), 200u);
    EXPECT_EQ(with(upper(startup)), startup == upper(startup) ? 200u : 401u);
    EXPECT_EQ(with(lower_new), 401u);

    // A new token written while serving: accepted at once, logged each time; the start-up
    // token stays accepted. Written readable by others, it is adopted as at start-up: its file
    // is made private, its content untouched.
    write_file(s.paths().token_file, lower_new + "\n");
    ::chmod(s.paths().token_file.c_str(), 0644);
    EXPECT_EQ(with(lower_new), 200u);
    EXPECT_EQ(mode_of(s.paths().token_file), "600");
    EXPECT_EQ(read_file(s.paths().token_file), lower_new + "\n");
    EXPECT_EQ(with(lower_new), 200u);
    EXPECT_EQ(logs.count("token reread from the file and accepted"), 2u);
    EXPECT_EQ(with(startup), 200u);
    EXPECT_EQ(logs.count("token reread from the file and accepted"), 2u);

    // The start-up token in upper case, written to the file: accepted through the file.
    std::string upper_startup = upper(startup);
    write_file(s.paths().token_file, upper_startup);
    ::utimensat(AT_FDCWD, s.paths().token_file.c_str(), nullptr, 0);
    if (upper_startup != startup) {
        EXPECT_EQ(with(upper_startup), 200u);
    }
    EXPECT_EQ(with(lower_new), 401u);

    // 63 characters: only the start-up token.
    write_file(s.paths().token_file, std::string(63, 'c'));
    struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
    ::utimensat(AT_FDCWD, s.paths().token_file.c_str(), times, 0);
    EXPECT_EQ(with(std::string(63, 'c')), 401u);
    EXPECT_EQ(with(startup), 200u);
}

TEST(ApiToken, NoFileAtTheTokenPathHangsTheCheck) {
    ApiServer s;
    const auto& file = s.paths().token_file;
    std::string wrong(64, '0');
    auto with = [&](const std::string& token) {
        auto r = http_client::get(s.port(), "/ping", std::chrono::seconds(10),
                                  {{"Authorization", "Bearer " + token}});
        return r ? r.response->status : 0u;
    };
    struct Case {
        std::string what;
        std::function<void()> make;
    };
    std::vector<Case> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(file); }},
        {"a dangling link", [&] { fs::create_symlink(file.parent_path() / "gone", file); }},
        {"a 1 GiB file",
         [&] {
             write_file(file, std::string(64, 'a'));
             fs::resize_file(file, 1ull << 30);
         }},
    };
    long stamp = 1000;
    for (const auto& c : cases) {
        fs::remove_all(file);
        c.make();
        // A time of its own, so that the check reads this file rather than its cache.
        struct timespec times[2] = {{0, UTIME_NOW}, {stamp++, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);

        EXPECT_EQ(with(wrong), 401u) << c.what;
        EXPECT_EQ(with(std::string(64, 'a')), 401u) << c.what;
        EXPECT_EQ(with(s.token()), 200u) << c.what;
        EXPECT_EQ(s.get("/health", false).response->status, 200u) << c.what;
    }
    fs::remove_all(file);
}

TEST(ApiBodies, LimitChunkedContinueAndDraining) {
    ApiServer s;
    std::string auth = "Authorization: Bearer " + s.token() + "\r\n";

    // Exactly 1 MiB is read (and refused as a hook body); one byte more is 413.
    std::string mib(1u << 20, ' ');
    auto ok = s.post("/events", mib);
    EXPECT_EQ(ok.response->status, 400u);
    auto big = s.post("/events", mib + " ");
    EXPECT_EQ(big.response->status, 413u);
    EXPECT_EQ(error_of(big), "body too large");
    // Far larger: refused unread, and the answer still reaches the client still sending.
    for (int i = 0; i < 3; ++i) {
        auto huge = s.post("/events", std::string(6u << 20, ' '));
        ASSERT_TRUE(huge) << huge.error;
        EXPECT_EQ(huge.response->status, 413u);
    }

    // A chunked body over the limit: 413 too.
    {
        RawClient c(s.port());
        c.send("POST /events HTTP/1.1\r\nHost: x\r\n" + auth +
               "Transfer-Encoding: chunked\r\n\r\n");
        std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 17; ++i) {
            if (!c.send("10000\r\n" + chunk + "\r\n")) break;
        }
        c.send("0\r\n\r\n");
        EXPECT_TRUE(c.read_contains("body too large"));
    }

    // A chunked hook body is read whole; the next request on the connection is answered.
    {
        RawClient c(s.port());
        std::string body = R"({"hook_event_name":"Stop","session_id":"chunky"})";
        c.send("POST /events HTTP/1.1\r\nHost: x\r\n" + auth +
               "Transfer-Encoding: chunked\r\n\r\n5\r\n" + body.substr(0, 5) + "\r\n" +
               fmt::format("{:x}", body.size() - 5) + "\r\n" + body.substr(5) + "\r\n0\r\n\r\n" +
               "GET /ping HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
        EXPECT_TRUE(c.read_contains("\"ok\":true"));
        EXPECT_EQ(c.received().find("HTTP/1.1 204"), 0u);
        EXPECT_TRUE(s.db().session("chunky"));
    }

    // Expect: 100-continue on a route that reads the body.
    {
        RawClient c(s.port());
        std::string body = R"({"hook_event_name":"Stop","session_id":"cont"})";
        c.send("POST /events HTTP/1.1\r\nHost: x\r\n" + auth + "Expect: 100-continue\r\n" +
               fmt::format("Content-Length: {}\r\n\r\n", body.size()));
        ASSERT_TRUE(c.read_contains("HTTP/1.1 100 Continue\r\n\r\n"));
        c.send(body);
        EXPECT_TRUE(c.read_contains("HTTP/1.1 204"));
    }

    // Bodies a route does not read: drained, so the next request is not corrupted...
    {
        RawClient c(s.port());
        c.send("POST /silence HTTP/1.1\r\nHost: x\r\n" + auth +
               "Content-Length: 20\r\n\r\nGET /ping HTTP/1.1\r\n" +
               "POST /jobs/zzz HTTP/1.1\r\nHost: x\r\n" + auth +
               "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
               "GET /ping HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
        EXPECT_TRUE(c.read_contains("\"ok\":true"));
        EXPECT_EQ(c.count("HTTP/1.1 "), 3u) << c.received();
        EXPECT_NE(c.received().find("unknown job"), std::string::npos);
    }
    // ... or the connection closed when the client waits for 100-continue or the body is big.
    {
        RawClient c(s.port());
        c.send("POST /shutdown HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_TRUE(c.read_to_close());
        EXPECT_EQ(c.received().find("HTTP/1.1 401"), 0u);
        EXPECT_EQ(c.received().find("100 Continue"), std::string::npos);
    }
    {
        RawClient c(s.port());
        c.send("POST /jobs/zzz HTTP/1.1\r\nHost: x\r\n" + auth +
               "Content-Length: 99999999\r\n\r\n");
        EXPECT_TRUE(c.read_to_close());
        EXPECT_NE(c.received().find("unknown job"), std::string::npos);
    }
    EXPECT_FALSE(s.stopped());
}

TEST(ApiBodies, MalformedRequestsGetTheir4xxAndServingGoesOn) {
    ApiServer s;
    struct Case {
        std::string raw;
        std::string status;
        // The connection closes after the one answer: nothing sent after it is answered.
        bool closes = false;
        // When set, `raw` is followed by up to 16 MiB of this byte without a line end: the
        // answer must come, and the connection close, long before all of it is sent.
        char filler = 0;
    };
    // Transfer-Encoding rows: a body that is itself a request, or chunks, then a request that
    // would be answered were the body taken for a request.
    const std::string silence =
        "POST /silence HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() + "\r\n";
    const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<Case> cases = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"GET /ping HTTP/9.9\r\n\r\n", "HTTP/1.1 400"},
        {"GET /ping HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
        {"GET /search?q=%FF HTTP/1.1\r\nAuthorization: Bearer " + s.token() + "\r\n\r\n",
         "HTTP/1.1 400"},
        {"GET /search?q=%zz HTTP/1.1\r\nAuthorization: Bearer " + s.token() + "\r\n\r\n",
         "HTTP/1.1 400"},
        {"POST /jobs/%FF HTTP/1.1\r\n\r\n", "HTTP/1.1 401"},
        {"POST /jobs/%FF HTTP/1.1\r\nAuthorization: Bearer " + s.token() + "\r\n\r\n",
         "HTTP/1.1 400"},
        {"POST /events HTTP/1.1\r\nAuthorization: Bearer " + s.token() +
             "\r\nContent-Length: 10\r\n\r\n[[[[[[[[[[",
         "HTTP/1.1 400"},
        {"POST /events HTTP/1.1\r\nAuthorization: Bearer " + s.token() +
             "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 413"},
        // The final coding is not chunked: the body's length is unknown.
        {silence + "Transfer-Encoding: gzip\r\n\r\n" + next, "HTTP/1.1 400", true},
        {silence + "Transfer-Encoding: identity\r\n\r\n" + next, "HTTP/1.1 400", true},
        {silence +
             fmt::format("Transfer-Encoding: identity\r\nContent-Length: {}\r\n\r\n", next.size()) +
             next,
         "HTTP/1.1 400", true},
        {silence + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + next, "HTTP/1.1 400",
         true},
        // Chunked more than once, in one field or two.
        {silence + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n0\r\n\r\n" + next,
         "HTTP/1.1 400", true},
        {silence + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             next,
         "HTTP/1.1 400", true},
        // A coding the server does not implement before the final chunked.
        {silence + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + next, "HTTP/1.1 501",
         true},
        {silence + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
         "HTTP/1.1 501", true},
        // Framing that only the parser refuses today: the length would be read two ways.
        {silence + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
         "HTTP/1.1 400", true},
        {silence + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + next,
         "HTTP/1.1 400", true},
        {silence + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n" + next, "HTTP/1.1 400", true},
        {silence + "Content-Length: +5\r\n\r\nhello" + next, "HTTP/1.1 400", true},
        {"POST /silence HTTP/1.1\nHost: x\nContent-Length: 0\n\n" + next, "HTTP/1.1 400", true},
        {silence + "Content-Length : 0\r\n\r\n" + next, "HTTP/1.1 400", true},
        // A chunk line or trailer field without end: refused early, token or not.
        {"POST /silence HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a=",
         "HTTP/1.1 400", true, 'a'},
        {silence + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400", true, '0'},
        {"POST /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
             "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Trailer: ",
         "HTTP/1.1 400", true, 'a'},
        // HTTP/1.0 with Transfer-Encoding: answered, then the connection closes.
        {"POST /silence HTTP/1.0\r\nAuthorization: Bearer " + s.token() +
             "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
         "HTTP/1.1 204", true},
    };
    for (const auto& c : cases) {
        RawClient client(s.port());
        client.send(c.raw);
        if (c.filler) {
            // Sent in pieces while no answer has come; the server may also cut the connection.
            const std::string piece(64u << 10, c.filler);
            const std::size_t total = 16u << 20;
            std::size_t sent = 0;
            while (sent < total && client.send(piece) &&
                   !client.read_contains("\r\n\r\n", std::chrono::milliseconds(1)))
                sent += piece.size();
            EXPECT_LT(sent, total) << c.raw;
            client.close_write();
        }
        EXPECT_TRUE(client.read_contains("\r\n\r\n")) << c.raw.substr(0, 40);
        EXPECT_EQ(client.received().substr(0, c.status.size()), c.status) << c.raw;
        if (c.closes) {
            EXPECT_TRUE(client.read_to_close()) << c.raw;
            EXPECT_EQ(client.count("HTTP/1.1 "), 1u) << c.raw << "\n" << client.received();
        }
        EXPECT_EQ(s.get("/health", false).response->status, 200u) << c.raw;
    }
    // Served, and the request after it too: chunked as the one coding, in any case and with a
    // parameter (framed as chunked by the parser as well); empty lines before a request line.
    std::vector<std::string> served = {
        silence + "Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n",
        silence + "Transfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n",
        "\r\n\r\n" + silence + "\r\n\r\n",
        silence + "Content-Length: 2\r\n\r\nab\r\n",
    };
    for (const auto& raw : served) {
        RawClient client(s.port());
        client.send(raw + next);
        EXPECT_TRUE(client.read_contains("tolvane-core")) << raw << "\n" << client.received();
        EXPECT_EQ(client.received().find("HTTP/1.1 204"), 0u) << raw;
    }
    // A stray line end sent on its own, after the answer, before the next request.
    {
        RawClient client(s.port());
        client.send(silence + "Content-Length: 0\r\n\r\n");
        ASSERT_TRUE(client.read_contains("HTTP/1.1 204"));
        client.send("\r");
        client.send("\n" + next);
        EXPECT_TRUE(client.read_contains("tolvane-core")) << client.received();
    }
    // A nesting bomb in a hook body.
    std::string bomb = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(s.post("/events", bomb).response->status, 400u);
    EXPECT_EQ(s.get("/health", false).response->status, 200u);
}

TEST(ApiBodies, KeepAliveAndPipelining) {
    ApiServer s;
    RawClient c(s.port());
    std::string ping =
        "GET /ping HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() + "\r\n\r\n";
    c.send(ping + ping + ping);
    EXPECT_TRUE(c.read_until([](const std::string& r) {
        std::size_t n = 0;
        for (auto p = r.find("voice_ok"); p != std::string::npos; p = r.find("voice_ok", p + 1))
            ++n;
        return n == 3;
    }));
    c.send(ping);
    EXPECT_TRUE(c.read_until([](const std::string& r) {
        std::size_t n = 0;
        for (auto p = r.find("voice_ok"); p != std::string::npos; p = r.find("voice_ok", p + 1))
            ++n;
        return n == 4;
    }));
    // "Connection: close" ends it after the answer.
    c.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.read_to_close());
}

TEST(ApiHandlers, SessionsOrderAndFields) {
    ApiServer s;
    auto row = [](std::string id, std::string state, double updated,
                  std::optional<std::int64_t> pid) {
        db::SessionRow r;
        r.id = std::move(id);
        r.cwd = "/w/" + r.id + "/";
        r.title = "t";
        r.state = std::move(state);
        r.pid = pid;
        r.updated = updated;
        r.cost = 1.5;
        r.prompts = 3;
        return r;
    };
    for (auto r : {row("c", "closed", 9, std::nullopt), row("i", "idle", 8, 1),
                   row("w1", "waiting", 1, 2), row("d", "done", 7, 3), row("k", "working", 6, 4),
                   row("w2", "waiting", 5, 5), row("x", "", 10, std::nullopt)})
        s.db().upsert_session(r);
    auto r = s.get("/sessions");
    ASSERT_EQ(r.response->status, 200u);
    std::vector<std::string> ids;
    auto list = body_json(r);
    for (const auto& v : list.as_array())
        ids.push_back(std::string(v.as_object().at("id").as_string()));
    EXPECT_EQ(ids, (std::vector<std::string>{"w2", "w1", "k", "d", "i", "x", "c"}));
    auto first = body_json(r).as_array()[0].as_object();
    EXPECT_EQ(
        json::write(first),
        R"({"cost":1.5,"cwd":"/w/w2/","id":"w2","live":true,"note":"","pid":5,"project":"w2","prompts":3,"state":"waiting","title":"t","updated":5.0})");
    auto last = body_json(r).as_array()[6].as_object();
    EXPECT_FALSE(last.at("live").as_bool());
    EXPECT_TRUE(last.at("pid").is_null());
}

TEST(ApiHandlers, SearchAndTimelineParameters) {
    ApiServer s;
    std::vector<db::Item> items;
    for (int i = 0; i < 120; ++i)
        items.push_back(item(fmt::format("i{:03}", i), i % 2 ? "odd" : "even", 1000.0 + i,
                             "apple pie", "body of " + std::to_string(i)));
    items.push_back(item("long", "text", 5000, "other", "abcdef"));
    items.push_back(item("five", "text", 5001, "other", "abcde"));
    s.db().index_batch(items);

    struct Search {
        std::string target;
        unsigned status;
        std::size_t count;
    };
    std::vector<Search> searches = {
        {"/search", 200, 0},
        {"/search?q=", 200, 0},
        {"/search?q=apple", 200, 20},
        {"/search?q=apple&limit=0", 200, 1},
        {"/search?q=apple&limit=1000", 200, 100},
        {"/search?q=apple+pie&limit=%2B7", 200, 7},
        {"/search?q=apple&limit=", 200, 20},
        {"/search?q=apple&limit=1.5", 400, 0},
        {"/search?q=apple&limit=abc", 400, 0},
        {"/search?q=%22apple&limit=5", 200, 5},  // a quote is text, not syntax
    };
    for (const auto& c : searches) {
        auto r = s.get(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r.response->status, c.status) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(body_json(r).as_array().size(), c.count) << c.target;
        }
    }
    auto hit = body_json(s.get("/search?q=apple&limit=1")).as_array()[0].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : hit)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "id", "kind", "project", "snippet", "source",
                                              "title", "url"}));

    struct Timeline {
        std::string target;
        unsigned status;
        std::size_t count;
    };
    std::vector<Timeline> timelines = {
        {"/timeline?since=0", 200, 100},
        {"/timeline?since=0&limit=0", 200, 1},
        {"/timeline?since=0&limit=1000", 200, 122},
        {"/timeline?since=0&kinds=odd,%20text%20", 200, 62},
        {"/timeline?since=0&kinds=,,,&limit=500", 200, 122},
        {"/timeline?since=1100&limit=500", 200, 22},
        {"/timeline?since=1.1e3&limit=500", 200, 22},
        {"/timeline?since=0." + std::string(400, '0') + "1&limit=500", 200, 122},  // 0
        {"/timeline?since=1" + std::string(500, '0') + "e-100", 200, 0},           // infinity
        {"/timeline", 200, 0},  // the last 24 hours: all items are older
        {"/timeline?since=", 200, 0},
        {"/timeline?since=abc", 400, 0},
        {"/timeline?since=0&body_max=-1", 400, 0},
        {"/timeline?since=x&limit=y", 400, 0},
    };
    for (const auto& c : timelines) {
        auto r = s.get(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r.response->status, c.status) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(body_json(r).as_array().size(), c.count) << c.target;
        }
    }
    auto bodies = [&](std::string_view target) {
        std::map<std::string, std::string> out;
        auto list = body_json(s.get(target));
        for (const auto& v : list.as_array())
            out[std::string(v.as_object().at("id").as_string())] =
                std::string(v.as_object().at("body").as_string());
        return out;
    };
    auto cut = bodies("/timeline?since=0&kinds=text&body_max=5");
    EXPECT_EQ(cut["long"], "abcde…");
    EXPECT_EQ(cut["five"], "abcde");
    EXPECT_EQ(bodies("/timeline?since=0&kinds=text&body_max=0")["long"], "abcdef");
    auto first = body_json(s.get("/timeline?since=0&limit=1")).as_array()[0];
    EXPECT_EQ(
        json::write(first),
        R"({"at":5001.0,"body":"abcde","extra":null,"id":"five","kind":"text","project":null,"source":"test","title":"other","url":null})");
}

TEST(ApiHandlers, JobsQueueRulesAndFullQueue) {
    ApiServer s;
    EXPECT_EQ(s.post("/jobs/wa-summarize").response->status, 202u);
    auto refused = s.post("/jobs/wa-summarize", R"({"args":["--max",50]})");
    EXPECT_EQ(refused.response->status, 400u);
    EXPECT_EQ(error_of(refused), "arguments refused for this job");
    EXPECT_EQ(s.post("/jobs/wa-summarize", "not json").response->status, 202u);
    auto got = s.job_queue().try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (api::JobRequest{"wa-summarize", {}}));
    s.job_queue().try_recv();

    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(s.post("/jobs/session-summary", R"({"args":["abc-1"]})").response->status, 202u);
    auto full = s.post("/jobs/session-summary", R"({"args":["abc-1"]})");
    EXPECT_EQ(full.response->status, 503u);
    EXPECT_EQ(error_of(full), "job queue full");
    EXPECT_EQ(*s.job_queue().try_recv(), (api::JobRequest{"session-summary", {"abc-1"}}));
}

TEST(ApiHook, StoresEventRowAndPublishesSessionState) {
    ApiServer s;
    // A live registry entry: this process, with a name.
    write_file(
        s.paths().claude_dir / "sessions" / "1.json",
        fmt::format(
            R"({{"pid":{},"sessionId":"live-session-1","cwd":"/w/proj","name":"My title","statusUpdatedAt":0}})",
            ::getpid()));
    auto rx = s.state().events.subscribe();

    std::string prompt;
    for (int i = 0; i < 600; ++i)
        prompt += "x";
    auto r = s.post(
        "/events",
        R"({"hook_event_name":"UserPromptSubmit","session_id":"live-session-1","cwd":"/other","prompt":")" +
            prompt + R"(","extra":[1,2]})");
    EXPECT_EQ(r.response->status, 204u);
    auto hook = s.db().last_hook_event("live-session-1");
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->prompt, prompt.substr(0, 500));
    EXPECT_EQ(hook->event, "UserPromptSubmit");
    auto row = s.db().session("live-session-1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->cwd, "/w/proj");  // the entry's folder for a new row
    EXPECT_EQ(row->title, "My title");
    EXPECT_EQ(row->state, "idle");
    EXPECT_EQ(row->pid, ::getpid());
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<events::CoreEvent>(*ev), events::CoreEvent(events::SessionState{
                                                    "live-session-1", "idle", "My title", "proj"}));

    // A waiting notification: state and note change, one more publication.
    s.post(
        "/events",
        R"({"hook_event_name":"Notification","session_id":"live-session-1","message":"Claude needs your permission"})");
    row = s.db().session("live-session-1");
    EXPECT_EQ(row->state, "waiting");
    EXPECT_EQ(row->note, "Claude needs your permission");
    ASSERT_TRUE(rx.try_recv());

    // Two identical Stop events: "done" once, then nothing; the kept row keeps its folder.
    for (int i = 0; i < 2; ++i)
        s.post("/events",
               R"({"hook_event_name":"Stop","session_id":"live-session-1","cwd":"/elsewhere"})");
    auto done = rx.try_recv();
    ASSERT_TRUE(done);
    EXPECT_EQ(std::get<events::SessionState>(std::get<events::CoreEvent>(*done)).state, "done");
    EXPECT_FALSE(rx.try_recv());
    EXPECT_EQ(s.db().session("live-session-1")->cwd, "/w/proj");

    // No registry entry: closed, title from the id, no pid.
    s.post("/events", R"({"hook_event_name":"Stop","session_id":"0123456789abcdef"})");
    row = s.db().session("0123456789abcdef");
    EXPECT_EQ(row->state, "closed");
    EXPECT_EQ(row->title, "01234567");
    EXPECT_FALSE(row->pid);
    EXPECT_EQ(row->note, "");

    // The stored payload: the compact HookEvent with its keys in declaration order.
    auto payload = states::write_hook_event(*s.db().last_hook_event("0123456789abcdef"));
    EXPECT_EQ(payload.rfind(R"({"session_id":"0123456789abcdef","cwd":"","event":"Stop","at":)", 0),
              0u)
        << payload;
    EXPECT_NE(payload.find(R"(,"prompt":null,"message":null,"type":null,"idle":false})"),
              std::string::npos)
        << payload;
}

TEST(ApiHook, OwnSessionsAreDropped) {
    TempDir admin;
    ApiServer s({}, admin.path() / "Admin");
    auto rx = s.state().events.subscribe();
    std::string upper = (admin.path() / "ADMIN").string() + "//";
    struct Case {
        std::string cwd;
        bool stored;
    };
    std::vector<Case> cases = {
        {upper, false},
        {(admin.path() / "Admin").string(), false},
        {(s.paths().app_dir / "internal" / "run-1").string(), false},
        {(admin.path() / "Admin" / "sub").string(), true},
        {"", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "own-" + std::to_string(n++);
        bj::object body{{"hook_event_name", "Stop"}, {"session_id", id}};
        if (!c.cwd.empty()) body["cwd"] = c.cwd;
        EXPECT_EQ(s.post("/events", json::write(body)).response->status, 204u) << c.cwd;
        EXPECT_EQ(s.db().last_hook_event(id).has_value(), c.stored) << c.cwd;
        EXPECT_EQ(s.db().session(id).has_value(), c.stored) << c.cwd;
        EXPECT_EQ(rx.try_recv().has_value(), c.stored) << c.cwd;
    }
}

TEST(ApiStream, SessionStateEventsReachEveryOpenStream) {
    ApiServer s;
    RawClient a(s.port()), b(s.port());
    a.send(stream_request(s.token()));
    b.send(stream_request(s.token()));
    ASSERT_TRUE(a.read_contains("\r\n\r\n"));
    ASSERT_TRUE(b.read_contains("\r\n\r\n"));
    EXPECT_EQ(a.received().find("HTTP/1.1 200 OK\r\n"), 0u);
    EXPECT_NE(a.received().find("content-type: text/event-stream"), std::string::npos);
    EXPECT_NE(a.received().find("cache-control: no-cache"), std::string::npos);

    s.post("/events", R"({"hook_event_name":"Stop","session_id":"sess-a","cwd":"/w/proj"})");
    std::string want =
        "event: session_state\ndata: "
        R"({"id":"sess-a","project":"proj","state":"closed","title":"sess-a","type":"session_state"})"
        "\n\n";
    EXPECT_TRUE(a.read_contains(want));
    EXPECT_TRUE(b.read_contains(want));

    // Each event as published, named by its type.
    s.state().events.send(events::JobFinished{"brisko-refresh", true, std::nullopt});
    EXPECT_TRUE(
        a.read_contains("event: job_finished\ndata: "
                        "{\"job\":\"brisko-refresh\",\"ok\":true,\"type\":\"job_finished\"}\n\n"));
    // A stream without the token is refused.
    RawClient c(s.port());
    c.send("GET /stream HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c.read_contains("invalid or missing token"));
}

TEST(ApiStream, KeepAliveCommentAfterQuietPeriods) {
    ApiServer s(api::ServeOptions{std::chrono::milliseconds(300)});
    RawClient c(s.port());
    c.send(stream_request(s.token()));
    EXPECT_TRUE(c.read_until([](const std::string& r) {
        std::size_t n = 0;
        for (auto p = r.find("\r\n:\n\n\r\n"); p != std::string::npos;
             p = r.find("\r\n:\n\n\r\n", p + 1))
            ++n;
        return n >= 2;
    }));
    // HTTP/1.0: no chunks, the comment as is.
    RawClient old(s.port());
    old.send("GET /stream HTTP/1.0\r\nAuthorization: Bearer " + s.token() + "\r\n\r\n");
    EXPECT_TRUE(old.read_contains("\r\n\r\n:\n\n"));
}

TEST(ApiStream, LaggingStreamWarnsAndGoesOn) {
    ApiServer s;
    LogCapture logs;
    RawClient c(s.port());
    c.send(stream_request(s.token()));
    ASSERT_TRUE(c.read_contains("\r\n\r\n"));
    // Bursts far beyond the channel's capacity, published faster than one stream forwards.
    for (int burst = 0; burst < 50 && logs.count("stream subscriber lagging") == 0; ++burst) {
        for (int i = 0; i < 5000; ++i)
            s.state().events.send(events::Announcement{std::string(200, 'x')});
        eventually([&] { return logs.count("stream subscriber lagging") > 0; },
                   std::chrono::milliseconds(200));
    }
    EXPECT_GE(logs.count("stream subscriber lagging: "), 1u);
    EXPECT_TRUE(eventually([&] {
        s.state().events.send(events::Announcement{"after the lag"});
        return c.read_contains("after the lag", std::chrono::milliseconds(100));
    }));
}

TEST(ApiStream, ShutdownEndsStreamsAndClosesIdleConnections) {
    ApiServer s;
    RawClient stream(s.port());
    stream.send(stream_request(s.token()));
    ASSERT_TRUE(stream.read_contains("\r\n\r\n"));
    RawClient idle(s.port());
    idle.send("GET /ping HTTP/1.1\r\nAuthorization: Bearer " + s.token() + "\r\n\r\n");
    ASSERT_TRUE(idle.read_contains("voice_ok"));

    auto r = s.post("/shutdown");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.response->status, 200u);
    EXPECT_EQ(r.response->body, "");
    // The stream's body ends with its last chunk, and the connection closes.
    EXPECT_TRUE(stream.read_to_close());
    EXPECT_NE(stream.received().find("0\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(idle.read_to_close());
    EXPECT_TRUE(eventually([&] { return s.stopped(); }));
    EXPECT_FALSE(http_client::get(s.port(), "/health", std::chrono::seconds(1)));
}

TEST(ApiStream, AStreamWhoseWriteWasCancelledEndsAtOnce) {
    // A grace far longer than the test waits: the stop must not need it.
    ApiServer s(api::ServeOptions{std::chrono::seconds(15), std::chrono::seconds(300)});
    RawClient stream(s.port(), 1024);
    stream.send(stream_request(s.token()));
    ASSERT_TRUE(stream.read_contains("\r\n\r\n"));

    // Far more than the socket buffers hold: the client reads no more, the stream's write stalls.
    for (int i = 0; i < 300; ++i)
        s.state().events.send(events::Announcement{std::string(64 * 1024, 'x')});
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the stream writes till it stalls

    // The stop cancels the stalled write; the stream ends there, its connection closes, and
    // the server stops without waiting for the client.
    EXPECT_TRUE(s.stop(std::chrono::seconds(60)));
}

TEST(ApiStream, StreamOpenedAfterTheFlagEndsAtOnce) {
    ApiServer s;
    auto flag = s.state().shutdown;
    flag.set(true);
    RawClient c(s.port());
    c.send(stream_request(s.token()));
    EXPECT_TRUE(c.read_to_close());
    EXPECT_NE(c.received().find("200 OK"), std::string::npos);
    EXPECT_EQ(c.received().find("event:"), std::string::npos);
}

TEST(ApiShutdown, RequestInProgressFinishesWithinTheGrace) {
    ApiServer s;
    std::string body = R"({"hook_event_name":"Stop","session_id":"late"})";
    RawClient c(s.port());
    c.send("POST /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
           "\r\nExpect: 100-continue\r\n" + fmt::format("Content-Length: {}\r\n\r\n", body.size()));
    ASSERT_TRUE(c.read_contains("100 Continue"));

    // The body comes after the shutdown began: still read, handled and answered.
    auto notify = s.state().shutdown_notify;
    notify.notify();
    c.send(body);
    EXPECT_TRUE(c.read_to_close());
    EXPECT_NE(c.received().find("HTTP/1.1 204"), std::string::npos) << c.received();
    EXPECT_TRUE(s.stop());
    EXPECT_TRUE(s.db().session("late"));
}

TEST(ApiShutdown, GivesUpOnAConnectionHeldByABlockingCall) {
    ApiServer s(api::ServeOptions{std::chrono::seconds(15), std::chrono::milliseconds(200)});
    LogCapture logs;
    // Every blocking thread held until the end of the test (also when it fails).
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } release_at_end{release};
    for (int i = 0; i < 4; ++i)
        boost::asio::post(s.runtime().blocking_executor(), [released] { released.wait(); });

    // A hook event whose handler now waits for a blocking thread.
    std::string body = R"({"hook_event_name":"Stop","session_id":"held"})";
    RawClient c(s.port());
    const std::string auth = "Authorization: Bearer " + s.token() + "\r\n";
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n" + auth +
           "\r\nPOST /events HTTP/1.1\r\nHost: x\r\n" + auth +
           fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body);
    ASSERT_TRUE(c.read_contains("tolvane-core"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the hook reaches its handler

    // `serve` returns while the call still waits; the client's connection is closed.
    EXPECT_TRUE(s.stop(std::chrono::seconds(10)));
    EXPECT_TRUE(c.read_to_close());
    EXPECT_EQ(logs.count("connections still busy at shutdown, given up count=1"), 1u);
}
