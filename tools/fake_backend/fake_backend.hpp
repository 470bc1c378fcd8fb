#pragma once
// A fake of the maker's backend on 127.0.0.1, over TLS with a throw-away
// certificate, for tests of the backend client, the account and content
// commands and the front end. It records every request and answers from a
// table of canned answers keyed by method and path.
//
//     fake_backend::FakeBackend backend;
//     backend.answer("POST", "/api/v1/login", {.status = 200, .body = R"({"code":0,...})"});
//     settings.api_host = backend.host();             // "127.0.0.1:PORT"
//     settings.ca_file = backend.ca_file();           // trust its certificate
//     ... run the code under test ...
//     auto r = backend.last_request();                // method, path, query, headers, body
//
// Paths are matched against the raw path of the request line, so that an
// encoded "%2F" stays inside its segment. A path may hold "*" for one whole
// segment ("/api/v1/profile/*"). A request
// without an answer gets 404 with {"error_code":0,"message":"no canned answer for GET /x"}.
// "GET /_fake/requests" answers the recorded requests as a JSON array (for a
// test in another process than the program form).
//
// Table text (load_table, and the program form's --table file):
//
//     {"answers": [
//       {"method": "GET", "path": "/api/v1/carousel", "status": 200,
//        "body": {"code": 0, "message": "ok", "song_providers": []}},
//       {"method": "POST", "path": "/api/v1/login", "status": 200,
//        "headers": {"Authorization": "Bearer t0k3n"}, "body": {...}},
//       {"method": "GET", "path": "/api/v1/top-votes", "body_text": "<html>", "content_type": "text/html"},
//       {"method": "GET", "path": "/api/v1/my-votes", "delay_ms": 5000, "body_text": ""}
//     ]}
//
// "body" is any JSON value, sent compact; "body_text" is sent as it is
// (garbage, an empty body). "status" defaults to 200, "content_type" to
// application/json.

#include "platform/http/headers.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_backend {

struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    http::HeaderMap headers{};
    // Waited before the answer head goes out.
    std::chrono::milliseconds delay{0};
};

struct RecordedRequest {
    std::string method;
    std::string path;    // decoded, without the query
    std::string target;  // as on the request line: raw path, "?", raw query
    std::string query;   // raw, without "?"
    http::HeaderMap headers;
    std::string body;

    // The query's pairs in order, "+" and %XX decoded.
    std::vector<std::pair<std::string, std::string>> query_pairs() const;
    // The values of one query name, in order.
    std::vector<std::string> query_values(std::string_view name) const;
};

struct Options {
    std::uint16_t port = 0;  // 0: any free port
    // Where the certificate goes; a temporary folder, removed with the backend, when unset.
    std::optional<std::filesystem::path> certificate_dir;
};

class FakeBackend {
public:
    explicit FakeBackend(Options options = {});
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // Answers `method` (or "*" for any) on `path` with `answer` from now on,
    // replacing an earlier answer of the same method and path.
    void answer(std::string method, std::string path, Answer answer);
    // Adds the answers of a table text (see above); throws base::Error.
    void load_table(std::string_view table);
    void load_table_file(const std::filesystem::path& path);
    void clear_answers();

    // "127.0.0.1:PORT", the API host to give the client.
    std::string host() const;
    std::uint16_t port() const;
    // "https://127.0.0.1:PORT" + path.
    std::string url(std::string_view path = "") const;
    // The PEM file a client must trust to reach this backend.
    std::filesystem::path ca_file() const;

    std::vector<RecordedRequest> requests() const;
    std::optional<RecordedRequest> last_request() const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fake_backend
