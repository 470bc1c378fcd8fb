#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/task.hpp"
#include "tools/loopback/loopback.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;

// A loopback server that records what it receives and answers as told.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.route("*", "/echo", [this](const http::ServerRequest& req, http::ServerResponse& res) {
            record(req);
            res.set_body(req.method + " " + req.body, "text/plain");
        });
        server_.route("GET", "/bytes", [this](const http::ServerRequest& req, http::ServerResponse& res) {
            record(req);
            // The content type comes from the query: /bytes?ct=...
            const auto ct = req.query.substr(req.query.find('=') + 1);
            res.set_body(body_for_bytes_, ct == "none" ? "" : percent_decode(ct));
        });
        server_.route("GET", "/slow", [](const http::ServerRequest&, http::ServerResponse& res) {
            res.set_stream("text/plain", [](http::BodyWriter& w) {
                return w.write("a") && w.pause(3s) && w.write("b");
            });
        });
        server_.route("GET", "/redirect", [](const http::ServerRequest&, http::ServerResponse& res) {
            res.status = 302;
            res.headers.append("Location", "/echo");
        });
        server_.route("GET", "/missing", [](const http::ServerRequest&, http::ServerResponse& res) {
            res.status = 404;
            res.headers.append("X-Error-Code", "EntryNotFound");
            res.set_body("nothing here", "text/plain");
        });
        server_.start();
    }

    static std::string percent_decode(std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(s[i]);
            }
        }
        return out;
    }

    void record(const http::ServerRequest& req) {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    http::ServerRequest last() {
        std::lock_guard lock(mutex_);
        return requests_.back();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

    http::Server server_;
    http::Client client_;
    std::string body_for_bytes_;
    std::mutex mutex_;
    std::vector<http::ServerRequest> requests_;
};

TEST_F(ClientTest, MethodsCarryTheirBodies) {
    struct Case {
        http::Method method;
        std::optional<std::string> body;
        std::string expected;
    };
    const Case cases[] = {
        {http::Method::Get, std::nullopt, "GET "},
        {http::Method::Post, std::string("{\"a\":1}"), "POST {\"a\":1}"},
        {http::Method::Post, std::nullopt, "POST "},
        {http::Method::Put, std::string("put body"), "PUT put body"},
        {http::Method::Patch, std::string("patch"), "PATCH patch"},
        {http::Method::Delete, std::nullopt, "DELETE "},
    };
    for (const auto& c : cases) {
        auto builder = client_.request(c.method, server_.url("/echo"));
        if (c.body) builder.body(*c.body);
        auto response = std::move(builder).send();
        EXPECT_EQ(response.status(), 200);
        EXPECT_EQ(response.text(), c.expected);
    }
    auto head = client_.head(server_.url("/echo")).send();
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.bytes(), "");
    EXPECT_EQ(last().method, "HEAD");
}

TEST_F(ClientTest, HeadersAreAddedNotReplaced) {
    client_.post(server_.url("/echo"))
        .header("Accept", "application/json, text/event-stream")
        .header("accept", "text/plain")
        .bearer_auth("tok")
        .json("{}")
        .send()
        .bytes();
    const auto req = last();
    EXPECT_EQ(req.headers.get_all("Accept"),
              (std::vector<std::string_view>{"application/json, text/event-stream", "text/plain"}));
    EXPECT_EQ(req.header("Authorization").value(), "Bearer tok");
    EXPECT_EQ(req.header("Content-Type").value(), "application/json");
    EXPECT_FALSE(req.header("User-Agent"));
    EXPECT_FALSE(req.header("Expect"));
}

TEST_F(ClientTest, DefaultsOfTheClient) {
    client_.post(server_.url("/echo")).body(std::string(200000, 'x')).send().bytes();
    auto req = last();
    EXPECT_EQ(req.header("Accept").value(), "*/*");
    EXPECT_FALSE(req.header("Content-Type"));  // no form type slipped in for a raw body
    EXPECT_FALSE(req.header("Expect"));
    EXPECT_EQ(req.body.size(), 200000u);
    client_.post(server_.url("/echo")).send().bytes();
    EXPECT_FALSE(last().header("Content-Type"));  // nor for a POST without a body

    http::ClientOptions options;
    options.user_agent = "nimbrel/0.8.2 (windows; x86_64; windows)";
    options.default_headers.append("X-Default", "1");
    http::Client custom(options);
    custom.get(server_.url("/echo")).header("X-Default", "mine").send().bytes();
    req = last();
    EXPECT_EQ(req.header("User-Agent").value(), "nimbrel/0.8.2 (windows; x86_64; windows)");
    EXPECT_EQ(req.headers.get_all("X-Default"), (std::vector<std::string_view>{"mine"}));
    EXPECT_EQ(http::blocking_client_options().timeout, std::chrono::milliseconds(30000));
}

TEST_F(ClientTest, TextIsDecodedAndBytesAreKept) {
    body_for_bytes_ = "\xEF\xBB\xBF" "caf\xE9";
    auto r = client_.get(server_.url("/bytes?ct=text/plain%3B%20charset%3Dlatin1")).send();
    // The BOM selects UTF-8, so the lone E9 byte is replaced.
    EXPECT_EQ(r.text(), "caf\xEF\xBF\xBD");
    body_for_bytes_ = "caf\xE9";
    r = client_.get(server_.url("/bytes?ct=text/plain%3B%20charset%3Dlatin1")).send();
    EXPECT_EQ(r.header("content-type").value(), "text/plain; charset=latin1");
    EXPECT_EQ(r.text(), "caf\xC3\xA9");
    body_for_bytes_ = "a\xFF\xFE" "b";
    r = client_.get(server_.url("/bytes?ct=application/json")).send();
    EXPECT_EQ(r.text(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    r = client_.get(server_.url("/bytes?ct=application/json")).send();
    EXPECT_EQ(r.bytes(), "a\xFF\xFE" "b");
    EXPECT_EQ(r.content_length(), 4u);
}

TEST_F(ClientTest, StatusRedirectAndChunks) {
    auto r = client_.get(server_.url("/missing")).send();
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(r.header("x-error-code").value(), "EntryNotFound");
    EXPECT_EQ(r.text(), "nothing here");

    r = client_.get(server_.url("/redirect")).send();
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.url(), server_.url("/echo"));
    EXPECT_EQ(r.text(), "GET ");

    http::ClientOptions no_follow;
    no_follow.follow_redirects = false;
    r = http::Client(no_follow).get(server_.url("/redirect")).send();
    EXPECT_EQ(r.status(), 302);
    EXPECT_EQ(r.header("Location").value(), "/echo");
}

TEST_F(ClientTest, TimeoutCoversTheWholeExchange) {
    const auto start = std::chrono::steady_clock::now();
    auto r = client_.get(server_.url("/slow")).timeout(300ms).send();  // the head arrives at once
    EXPECT_EQ(r.status(), 200);
    try {
        r.bytes();
        ADD_FAILURE() << "no timeout";
    } catch (const http::Error& e) {
        EXPECT_EQ(e.kind(), http::ErrorKind::Timeout) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(ClientTest, FailuresNameTheirKindAndNeverTheUrl) {
    const int port = pv_testing::free_loopback_port();
    const std::string secret_url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/login?client_secret=s3cr3t";
    try {
        client_.get(secret_url).send();
        ADD_FAILURE() << "connected";
    } catch (const http::Error& e) {
        EXPECT_EQ(e.kind(), http::ErrorKind::Connect);
        EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }

    struct Case {
        std::string url, header_name, header_value;
        std::string cause;
    };
    const Case cases[] = {
        {server_.url("/echo"), "Authorization", "Bearer a\nb", "failed to parse header value"},
        {server_.url("/echo"), "Bad Name", "x", "invalid HTTP header name"},
        {"not a url?client_secret=s3cr3t", "X", "y", ""},
        {"ftp://127.0.0.1/x", "X", "y", "URL scheme is not allowed"},
    };
    const std::size_t before = count();
    for (const auto& c : cases) {
        auto builder = client_.get(c.url).header(c.header_name, c.header_value);
        auto request = std::move(builder).build();
        ASSERT_TRUE(request.failure.has_value()) << c.url;
        try {
            client_.execute(std::move(request));
            ADD_FAILURE() << "sent";
        } catch (const http::Error& e) {
            EXPECT_EQ(e.kind(), http::ErrorKind::Builder);
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(count(), before);  // nothing reached the server

    auto failing = client_.post(server_.url("/echo")).json_from([]() -> std::string {
        throw base::Error("cannot write JSON");
    });
    EXPECT_THROW(std::move(failing).send(), http::Error);
}

TEST_F(ClientTest, DroppingAResponseStopsItsTransfer) {
    std::atomic<bool> write_failed{false};
    server_.route("GET", "/endless", [&](const http::ServerRequest&, http::ServerResponse& res) {
        res.set_stream("text/plain", [&](http::BodyWriter& w) {
            const std::string block(64 * 1024, 'z');
            for (int i = 0; i < 100000; ++i) {
                if (!w.write(block)) {
                    write_failed = true;
                    return false;
                }
            }
            return true;
        });
    });
    {
        auto r = client_.get(server_.url("/endless")).send();
        EXPECT_EQ(r.read_chunk().value().front(), 'z');
    }
    EXPECT_TRUE(pv_testing::eventually([&] { return write_failed.load(); }, 10s));
}

// A body past the limit fails as a body error, declared or streamed in
// chunks, and its first part is not handed out as the whole; dot segments
// reach the server only when the path is kept as written.
TEST_F(ClientTest, BodyLimitAndPathsAsWritten) {
    const std::string body(10000, 'x');
    server_.route("GET", "/sized", [&](const http::ServerRequest&, http::ServerResponse& res) {
        res.set_body(body, "text/plain");
    });
    server_.route("GET", "/chunked", [&](const http::ServerRequest&, http::ServerResponse& res) {
        res.set_stream("text/plain", [&](http::BodyWriter& w) {
            for (std::size_t at = 0; at < body.size(); at += 1000)
                if (!w.write(std::string_view(body).substr(at, 1000))) return false;
            return true;
        });
    });
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        http::ClientOptions options;
        options.max_body_bytes = body.size();
        EXPECT_EQ(http::Client(options).get(server_.url(path)).send().text(), body);
        options.max_body_bytes = 4096;
        try {
            auto r = http::Client(options).get(server_.url(path)).send();
            const std::string got = r.text();
            ADD_FAILURE() << "read " << got.size() << " bytes";
        } catch (const http::Error& e) {
            EXPECT_TRUE(e.kind() == http::ErrorKind::Body || e.kind() == http::ErrorKind::Request) << e.what();
        }
    }

    server_.route("GET", "/a/../echo", [this](const http::ServerRequest& req, http::ServerResponse& res) {
        record(req);
        res.set_body("as written", "text/plain");
    });
    http::ClientOptions as_is;
    as_is.path_as_is = true;
    EXPECT_EQ(http::Client(as_is).get(server_.url("/a/../echo")).send().text(), "as written");
    EXPECT_EQ(client_.get(server_.url("/a/../echo")).send().text(), "GET ");
}

TEST_F(ClientTest, AClientKeepsItsConnectionsAndANewClientDoesNot) {
    client_.get(server_.url("/echo")).send().bytes();
    const int first = last().remote_port;
    client_.get(server_.url("/echo")).send().bytes();
    EXPECT_EQ(last().remote_port, first);
    http::Client().get(server_.url("/echo")).send().bytes();
    EXPECT_NE(last().remote_port, first);
}

TEST(ClientTls, TrustsAThrowAwayCertificateOnlyWhenTold) {
    pv_testing::TempDir dir;
    const auto cert = pv_loopback::make_test_certificate(dir.path());
    http::Server server(pv_loopback::tls_server_options(cert));
    server.route("GET", "/hello", [](const http::ServerRequest&, http::ServerResponse& res) {
        res.set_body("secure hello", "text/plain");
    });
    server.start();
    ASSERT_EQ(server.url("/hello").substr(0, 8), "https://");

    http::ClientOptions trusting;
    trusting.ca_file = cert.certificate;
    EXPECT_EQ(http::Client(trusting).get(server.url("/hello")).send().text(), "secure hello");
    const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/hello";
    EXPECT_EQ(http::Client(trusting).get(by_name).send().text(), "secure hello");

    try {
        http::Client().get(server.url("/hello")).send();  // the system's roots do not know it
        ADD_FAILURE() << "untrusted certificate accepted";
    } catch (const http::Error& e) {
        EXPECT_EQ(e.kind(), http::ErrorKind::Tls) << e.what();
    }
}

TEST(ClientConcurrency, ManyRequestsAtOnce) {
    http::Server server;
    server.route("GET", "/n/([0-9]+)", [](const http::ServerRequest& req, http::ServerResponse& res) {
        res.set_body(req.matches.at(1), "text/plain");
    });
    server.start();
    http::Client client;
    std::vector<runtime::JoinHandle<std::string>> tasks;
    for (int i = 0; i < 16; ++i)
        tasks.push_back(runtime::spawn([&, i] { return client.get(server.url("/n/" + std::to_string(i))).send().text(); }));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(tasks[i].join(), std::to_string(i));
}

}  // namespace
