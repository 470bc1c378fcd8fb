#pragma once
// The HTTP client: HTTP/1.1 and HTTP/2 (where the server offers it), TLS over
// the system's root certificates.
//
//     http::Client client;                       // default settings
//     http::Response r = client.post(url)
//                            .bearer_auth(token)
//                            .json(R"({"a":1})")
//                            .send();            // waits for the answer head
//     if (r.status() == 200) use(r.text());      // or r.bytes(), or r.read_chunk()
//
// Every call blocks the calling thread; run it on a task (runtime::spawn) to
// overlap requests. A request whose preparation failed (bad URL, invalid
// header) keeps that failure and throws it from send(). All failures are
// http::Error, whose message never holds the URL or the headers.

#include "platform/http/error.hpp"
#include "platform/http/headers.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

enum class Method { Get, Head, Post, Put, Patch, Delete, Options };

std::string_view method_name(Method method);

struct ClientOptions {
    // Limit on each whole exchange, from connecting until the body has been
    // read; none by default.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Fails an exchange whose body stops arriving (no byte) for this long.
    std::optional<std::chrono::seconds> stall_timeout;
    // No User-Agent header is sent unless one is set here or on the request.
    std::optional<std::string> user_agent;
    // Sent with every request that does not set a header of the same name.
    HeaderMap default_headers = accept_anything();
    bool follow_redirects = true;
    int max_redirects = 10;
    // Trust only the certificates of this PEM file instead of the system's
    // roots (for test servers with throw-away certificates).
    std::optional<std::filesystem::path> ca_file;
    // An answer whose body grows past this many bytes fails (ErrorKind::Body);
    // what arrived before is not handed out as the whole body.
    std::optional<std::size_t> max_body_bytes;
    // Sends the URL's path as written, "." and ".." segments included.
    bool path_as_is = false;

    static HeaderMap accept_anything();
};

// The defaults of the blocking client: as above, with 30 seconds for each
// whole exchange.
ClientOptions blocking_client_options();

namespace detail {
struct ClientCore;
struct Transfer;
}  // namespace detail

// A prepared request. `failure` holds what went wrong while it was prepared;
// sending it throws that failure.
struct Request {
    Method method = Method::Get;
    std::string url;
    HeaderMap headers;
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> timeout;  // overrides the client's
    std::optional<Error> failure;
};

class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    // Dropping a response whose body was not read to the end stops the transfer.
    ~Response();

    int status() const;
    const HeaderMap& headers() const;
    std::optional<std::string_view> header(std::string_view name) const { return headers().get(name); }
    // The URL of the answer, after redirects.
    std::string url() const;
    std::optional<std::uint64_t> content_length() const;

    // The next piece of the body as it arrives; nullopt at its end.
    std::optional<std::string> read_chunk();
    // The rest of the body.
    std::string bytes();
    // The rest of the body decoded as decode_text() does (byte-order mark,
    // then the Content-Type's charset, else UTF-8; invalid sequences replaced).
    std::string text();

private:
    friend class Client;
    explicit Response(std::shared_ptr<detail::Transfer> transfer);
    void cancel() noexcept;
    std::shared_ptr<detail::Transfer> transfer_;
};

class Client;

class RequestBuilder {
public:
    // Adds a header; a header already there with that name stays (both are sent).
    RequestBuilder& header(std::string_view name, std::string_view value);
    RequestBuilder& headers(const HeaderMap& headers);
    // Adds "Authorization: Bearer <token>".
    RequestBuilder& bearer_auth(std::string_view token);
    RequestBuilder& body(std::string bytes);
    // Sets the body to JSON text and Content-Type to application/json.
    RequestBuilder& json(std::string json_text);
    // Like json(), with the text made by `writer`; a throw from it becomes the
    // request's preparation failure.
    RequestBuilder& json_from(const std::function<std::string()>& writer);
    RequestBuilder& timeout(std::chrono::milliseconds limit);

    // Both leave the builder empty.
    Request build();
    Response send();

private:
    friend class Client;
    RequestBuilder(std::shared_ptr<detail::ClientCore> core, Method method, std::string url);
    void keep_failure(std::string cause);
    std::shared_ptr<detail::ClientCore> core_;
    Request request_;
};

// Cheap to copy: copies share settings and the connection pool. Safe to use
// from several threads at once.
class Client {
public:
    explicit Client(ClientOptions options = {});

    RequestBuilder request(Method method, std::string url) const;
    RequestBuilder get(std::string url) const { return request(Method::Get, std::move(url)); }
    RequestBuilder head(std::string url) const { return request(Method::Head, std::move(url)); }
    RequestBuilder post(std::string url) const { return request(Method::Post, std::move(url)); }
    RequestBuilder put(std::string url) const { return request(Method::Put, std::move(url)); }
    RequestBuilder del(std::string url) const { return request(Method::Delete, std::move(url)); }

    // Sends the request and waits for the answer head (status and headers);
    // the body is read from the response afterwards.
    Response execute(Request request) const;

    const ClientOptions& options() const;

private:
    friend class RequestBuilder;
    static Response execute_with(const std::shared_ptr<detail::ClientCore>& core, Request request);
    std::shared_ptr<detail::ClientCore> core_;
};

// The blocking client: a Client with blocking_client_options().
class BlockingClient : public Client {
public:
    BlockingClient() : Client(blocking_client_options()) {}
    explicit BlockingClient(ClientOptions options) : Client(std::move(options)) {}
};

}  // namespace http
