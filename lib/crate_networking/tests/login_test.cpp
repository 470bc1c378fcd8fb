// The password login against the fake backend: the token from the answer's
// header, the record from the body's bytes, and what is logged.

#include "lib/crate_networking/account/requests.hpp"

#include "backend_samples.hpp"
#include "platform/log/log.hpp"
#include "tools/fake_backend/fake_backend.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace {

using namespace crate_networking;
using namespace crate_networking::network;

constexpr const char* kSecret = "sentinel-client-secret";
constexpr const char* kPassword = "sentinel-password";
constexpr const char* kToken = "sentinel-token-42";
constexpr const char* kTarget = "crate_networking::account";

http::HeaderMap authorization(std::string_view value) {
    http::HeaderMap h;
    h.append("Authorization", std::string(value));
    return h;
}

class Login : public testing::Test {
protected:
    void SetUp() override {
        settings_.api_host = backend_.host();
        settings_.client_secret = kSecret;
        settings_.ca_file = backend_.ca_file();
    }

    std::string login() {
        try {
            return "ok " + serialize_login_response(account::request_login(settings_, "ann@x", kPassword));
        } catch (const ApiError& e) {
            return e.to_json();
        }
    }

    fake_backend::FakeBackend backend_;
    BackendSettings settings_;
};

TEST_F(Login, OutcomesOfOneLogin) {
    const std::string user = samples::kUser;
    const std::string user_out = samples::kUserOut;
    const std::string parse_error = R"({"error_code":2,"message":"Failed to parse response."})";
    struct Case {
        std::string name;
        fake_backend::Answer answer;
        std::string result;
        std::vector<std::string> errors;  // prefixes of the Error lines, any target
    };
    const Case cases[] = {
        {"token from the header, not the body",
         {.body = R"({"user":)" + user + R"(,"access_token":"from-body","message":"ok","code":0})",
          .headers = authorization(std::string("Bearer ") + kToken)},
         R"(ok {"code":0,"message":"ok","access_token":"sentinel-token-42","user":)" + user_out + "}", {}},
        {"every leading Bearer removed",
         {.body = R"({"code":0,"message":"ok"})", .headers = authorization("Bearer Bearer tok")},
         R"(ok {"code":0,"message":"ok","access_token":"tok","user":null})", {}},
        {"a lower-case prefix stays",
         {.body = R"({"code":0,"message":"ok","access_token":null})", .headers = authorization("bearer tok")},
         R"(ok {"code":0,"message":"ok","access_token":"bearer tok","user":null})", {}},
        {"a value without the prefix is the token",
         {.body = R"([1,"m",null,null])", .headers = authorization("tok")},
         R"(ok {"code":1,"message":"m","access_token":"tok","user":null})", {}},
        {"no header", {.body = R"({"code":0,"message":"ok"})"}, parse_error, {"No Authorization header found."}},
        {"header that is not text",
         {.body = R"({"code":0,"message":"ok"})", .headers = authorization("Bearer t\xc3\xa9")}, parse_error,
         {"Cannot convert token to str: "}},
        {"body without message", {.body = R"({"code":0})", .headers = authorization("Bearer t")}, parse_error,
         {"Failed to parse response: "}},
        {"body without code", {.body = R"({"message":"ok"})", .headers = authorization("Bearer t")}, parse_error,
         {"Failed to parse response: "}},
        {"empty body", {.body = "", .headers = authorization("Bearer t")}, parse_error, {"Failed to parse response: "}},
        {"a string that is not UTF-8",
         {.body = "{\"code\":0,\"message\":\"\xff\"}", .headers = authorization("Bearer t")}, parse_error,
         {"Failed to parse response: "}},
        {"rejected",
         {.status = 401, .body = R"({"error_code":1001,"message":"Invalid credentials."})",
          .headers = authorization("Bearer t")},
         R"({"error_code":1001,"message":"Invalid credentials."})",
         {"Failed to login: 401 Unauthorized", "Error response: "}},
        {"201 is not a login",
         {.status = 201, .body = R"({"code":0,"message":"ok"})", .headers = authorization("Bearer t")}, parse_error,
         {"Failed to login: 201", "Failed to parse error response: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.answer("POST", "/api/v1/login", c.answer);
        logging::Capture capture;
        EXPECT_EQ(login(), c.result);
        std::vector<std::string> errors;
        for (const auto& e : capture.entries())
            if (e.level == logging::Level::Error) errors.push_back(e.message);
        ASSERT_EQ(errors.size(), c.errors.size()) << capture.text();
        for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].substr(0, c.errors[i].size()), c.errors[i]);
        for (const char* secret : {kSecret, kToken, kPassword, "from-body"})
            EXPECT_FALSE(capture.contains(secret)) << capture.text();
    }
}

TEST_F(Login, RequestAndDebugLines) {
    backend_.answer("POST", "/api/v1/login",
                    {.body = R"({"code":0,"message":"ok","access_token":"from-body"})",
                     .headers = authorization(std::string("Bearer ") + kToken)});
    logging::Capture capture;
    ASSERT_EQ(login().substr(0, 3), "ok ");
    const auto r = backend_.last_request();
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->path, "/api/v1/login");
    EXPECT_EQ(r->body, R"({"username":"ann@x","password":"sentinel-password"})");
    EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
    EXPECT_FALSE(r->headers.contains("Authorization"));
    EXPECT_EQ(r->query_values("client_secret"), std::vector<std::string>{kSecret});
    std::vector<std::string> lines;
    for (const auto& e : capture.entries()) {
        EXPECT_EQ(e.target, kTarget);
        EXPECT_EQ(e.level, logging::Level::Debug);
        lines.push_back(e.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Logging in with username ann@x", "Token: ",
                                                R"(Login response: LoginResponse { code: 0, message: "ok", user: None })"}));
}

TEST_F(Login, NoAnswer) {
    settings_.api_host = "127.0.0.1:" + std::to_string(pv_testing::free_loopback_port());
    logging::Capture capture;
    EXPECT_EQ(login(), R"({"error_code":3,"message":"Failed to get response."})");
    ASSERT_EQ(capture.entries().size(), 2u) << capture.text();
    EXPECT_EQ(capture.entries()[1].target, kTarget);
    EXPECT_EQ(capture.entries()[1].message.substr(0, 24), "Failed to get response: ");
    EXPECT_FALSE(capture.contains(kSecret));
}

}  // namespace
