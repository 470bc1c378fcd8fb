// Sending and decoding against the fake backend over TLS: every outcome,
// the exact headers, the URLs as they arrive, and what is logged.

#include "lib/crate_networking/account/responses.hpp"
#include "lib/crate_networking/network/shared.hpp"
#include "lib/crate_networking/network/url.hpp"

#include "tools/fake_backend/fake_backend.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace crate_networking;
using namespace crate_networking::network;

constexpr const char* kSecret = "sentinelsecrt";
constexpr const char* kToken = "sentinel-token-42";
constexpr const char* kPassword = "sentinel-password";
constexpr const char* kTarget = "crate_networking::network::shared";

const char* kProfile = R"({"code":0,"message":"ok","user":null})";

class Sender : public testing::Test {
protected:
    void SetUp() override {
        settings_.api_host = backend_.host();
        settings_.client_secret = kSecret;
        settings_.ca_file = backend_.ca_file();
        settings_.timeout = std::chrono::milliseconds(1000);
    }

    // A POST with bearer authorisation and a body holding a password, decoded
    // as a profile answer; "ok <written record>" or "<code> <message>".
    std::string call(const std::string& path = "api/v1/profile/edit") {
        auto client = shared::new_client(settings_);
        try {
            const ProfileResponse r = shared::send_and_decode(
                client.post(build_request_url(settings_, path))
                    .bearer_auth(kToken)
                    .json(std::string(R"({"password":")") + kPassword + "\"}"),
                deserialize_profile_response);
            return "ok " + serialize_profile_response(r);
        } catch (const ApiError& e) {
            return std::to_string(static_cast<int>(e.error_code())) + " " + e.message();
        }
    }

    std::vector<std::string> lines(const logging::Capture& capture) {
        std::vector<std::string> out;
        for (const auto& e : capture.entries()) {
            EXPECT_EQ(e.target, kTarget);
            EXPECT_EQ(e.level, logging::Level::Error);
            out.push_back(e.message);
        }
        return out;
    }

    fake_backend::FakeBackend backend_;
    BackendSettings settings_;
};

http::HeaderMap location(const std::string& to) {
    http::HeaderMap h;
    h.append("Location", to);
    return h;
}

TEST_F(Sender, OutcomesOfOneCall) {
    struct Case {
        const char* name;
        fake_backend::Answer answer;
        std::string result;
        std::vector<std::string> log;  // each a prefix of the line
    };
    const Case cases[] = {
        {"200 with a good body", {.status = 200, .body = std::string(kProfile) + " \n\r\t"},
         R"(ok {"code":0,"message":"ok","user":null})", {}},
        {"200 with an empty body", {.status = 200, .body = ""},
         "2 EOF while parsing a value at line 1 column 0",
         {R"(Failed to parse response: Error("EOF while parsing a value", line: 1, column: 0))"}},
        {"200 without message", {.status = 200, .body = R"({"code":0,"user":null})"},
         "2 missing field `message` at line 1 column 21",
         {"Failed to parse response: Error(\"missing field `message`\", line: 1, column: 21)"}},
        {"200 with trailing characters", {.status = 200, .body = std::string(kProfile) + "x"},
         "2 trailing characters at line 1 column 38", {"Failed to parse response: "}},
        {"200 with garbage", {.status = 200, .body = "<html>"}, "2 expected value at line 1 column 1",
         {"Failed to parse response: "}},
        {"201 with a good body", {.status = 201, .body = kProfile}, "2 Failed to parse response.",
         {"Failed to get response: 201", "Failed to parse error response: "}},
        {"204", {.status = 204, .body = ""}, "2 Failed to parse response.",
         {"Failed to get response: 204", "Failed to parse error response: "}},
        {"404 with an error body", {.status = 404, .body = R"({"error_code":3003,"message":"Gone here."})"},
         "3003 Gone here.",
         {"Failed to get response: 404",
          R"(Error response: Error { error_code: AudioFileNotFound, message: "Gone here." })"}},
        {"422 with an unknown code", {.status = 422, .body = R"({"error_code":4001,"message":"x"})"},
         "2 Failed to parse response.",
         {"Failed to get response: 422",
          "Failed to parse error response: Error(\"data did not match any variant of untagged enum ErrorResponse\""}},
        {"500 with an HTML page", {.status = 500, .body = "<html>oops</html>", .content_type = "text/html"},
         "2 Failed to parse response.",
         {"Failed to get response: 500",
          R"(Failed to parse error response: Error("expected value", line: 1, column: 1))"}},
        {"302 is not followed", {.status = 302, .body = "", .headers = location("/api/v1/elsewhere")},
         "2 Failed to parse response.", {"Failed to get response: 302", "Failed to parse error response: "}},
        {"time-out", {.status = 200, .body = kProfile, .delay = std::chrono::milliseconds(6000)},
         "3 Failed to get response.", {"Failed to get response: operation timed out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.answer("POST", "/api/v1/profile/edit", c.answer);
        logging::Capture capture;
        EXPECT_EQ(call(), c.result);
        const auto got = lines(capture);
        ASSERT_EQ(got.size(), c.log.size()) << capture.text();
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].substr(0, c.log[i].size()), c.log[i]);
        for (const char* secret : {kSecret, kToken, kPassword})
            EXPECT_FALSE(capture.contains(secret)) << capture.text();
    }
}

// An answer past the size limit is a network error, whatever its status;
// one at the limit is read.
TEST_F(Sender, AnswersPastTheSizeLimitAreNetworkErrors) {
    EXPECT_EQ(BackendSettings{}.max_answer_bytes, std::size_t{64} << 20);
    const std::string good = std::string(kProfile);
    settings_.max_answer_bytes = good.size() + 100;
    struct Case {
        const char* name;
        fake_backend::Answer answer;
        std::string result;
    };
    const Case cases[] = {
        {"at the limit", {.status = 200, .body = good + std::string(100, ' ')}, "ok " + good},
        {"one byte past", {.status = 200, .body = good + std::string(101, ' ')}, "3 Failed to get response."},
        {"far past", {.status = 200, .body = good + std::string(std::size_t{4} << 20, ' ')}, "3 Failed to get response."},
        {"an error body past", {.status = 404, .body = R"({"error_code":3003,"message":"Gone here."})" + std::string(200, ' ')},
         "3 Failed to get response."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.answer("POST", "/api/v1/profile/edit", c.answer);
        EXPECT_EQ(call(), c.result);
    }
}

TEST_F(Sender, FailuresBeforeAnAnswer) {
    // Nothing listens on the port: refused.
    settings_.api_host = "127.0.0.1:" + std::to_string(pv_testing::free_loopback_port());
    {
        logging::Capture capture;
        EXPECT_EQ(call(), "3 Failed to get response.");
        const auto got = lines(capture);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].substr(0, 26), "Failed to get response: er");
        EXPECT_FALSE(capture.contains(kSecret));
    }
    // A token with a line break cannot be a header value: the request fails when sent.
    settings_.api_host = backend_.host();
    backend_.answer("POST", "/api/v1/profile/edit", {.body = kProfile});
    logging::Capture capture;
    auto client = shared::new_client(settings_);
    try {
        shared::send_and_decode(client.post(build_request_url(settings_, "api/v1/profile/edit"))
                                    .bearer_auth(std::string(kToken) + "\nX-Injected: 1"),
                                deserialize_profile_response);
        ADD_FAILURE() << "sent";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.error_code(), ApiErrorCode::NetworkError);
        EXPECT_EQ(e.message(), "Failed to get response.");
    }
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(lines(capture).size(), 1u);
    EXPECT_FALSE(capture.contains(kToken));
}

TEST_F(Sender, HeadersAndUrlAsTheBackendSeesThem) {
    backend_.answer("POST", "/api/v1/profile/edit", {.body = kProfile});
    ASSERT_EQ(call(), R"(ok {"code":0,"message":"ok","user":null})");
    const auto r = backend_.last_request();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->path, "/api/v1/profile/edit");
    EXPECT_EQ(r->headers.get_all("Authorization"), std::vector<std::string_view>{"Bearer sentinel-token-42"});
    EXPECT_EQ(r->headers.get("Accept"), "*/*");
    EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
    EXPECT_FALSE(r->headers.contains("User-Agent"));
    EXPECT_EQ(r->body, R"({"password":"sentinel-password"})");
    EXPECT_EQ(r->query_values("client_id"), std::vector<std::string>{"quillmark"});
    EXPECT_EQ(r->query_values("client_secret"), std::vector<std::string>{kSecret});
    EXPECT_EQ(r->query_pairs().size(), 2u);

    // A search term arrives as the one value of q, decoded once to what was typed.
    backend_.answer("GET", "/api/v1/search", {.body = kProfile});
    const std::string term = "rock & roll #1 100% a+b=c é";
    auto client = shared::new_client(settings_);
    shared::send_and_decode(
        client.get(build_request_url_with_query(settings_, "api/v1/search", with(paging_query(10, 0), "q", term))),
        deserialize_profile_response);
    const auto s = backend_.last_request();
    EXPECT_FALSE(s->headers.contains("Authorization"));
    EXPECT_EQ(s->query_values("q"), std::vector<std::string>{term});
    EXPECT_EQ(s->query_values("limit"), std::vector<std::string>{"10"});
    EXPECT_EQ(s->query_values("offset"), std::vector<std::string>{"0"});
    EXPECT_EQ(s->query_pairs().size(), 5u);

    // An identifier with a slash stays one path segment.
    backend_.answer("GET", "/api/v1/audio-file/*", {.body = kProfile});
    const std::string url = replace_placeholder(
        build_request_url_with_query(settings_, "api/v1/audio-file/{audioId}", {}), "{audioId}", "a/b?c");
    client = shared::new_client(settings_);
    EXPECT_NO_THROW(shared::send_and_decode(client.get(url).bearer_auth(kToken), deserialize_profile_response));
    EXPECT_EQ(backend_.last_request()->target.substr(0, 30), "/api/v1/audio-file/a%2Fb%3Fc?c");
}

TEST_F(Sender, ReadErrorResponseForOwnFlows) {
    backend_.answer("POST", "/api/v1/login", {.status = 401, .body = R"({"error_code":1001,"message":"Nope."})"});
    auto client = shared::new_client(settings_);
    http::Response response = client.post(build_request_url(settings_, "api/v1/login")).send();
    ASSERT_EQ(response.status(), 401);
    const ApiError e = shared::read_error_response(std::move(response));
    EXPECT_EQ(e.error_code(), ApiErrorCode::InvalidCredentials);
    EXPECT_EQ(e.message(), "Nope.");
}

TEST_F(Sender, ConcurrentRequestsAreIndependent) {
    backend_.answer("POST", "/api/v1/profile/edit", {.body = kProfile, .delay = std::chrono::milliseconds(200)});
    backend_.answer("POST", "/api/v1/other", {.status = 404, .body = R"({"error_code":1000,"message":"u"})"});
    std::string a, b;
    std::thread first([&] { a = call(); });
    std::thread second([&] { b = call("api/v1/other"); });
    first.join();
    second.join();
    EXPECT_EQ(a, R"(ok {"code":0,"message":"ok","user":null})");
    EXPECT_EQ(b, "1000 u");
}

}  // namespace
