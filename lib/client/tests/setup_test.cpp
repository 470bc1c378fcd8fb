#include "lib/client/setup.hpp"
#include "lib/crate_networking/error/api_error.hpp"
#include "tools/fake_backend/fake_backend.hpp"
#include "tools/testing/testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using crate_networking::ApiError;
using crate_networking::ClientApp;
using testing::HasSubstr;

constexpr const char* kSecret = "zqxsecretvalu";
constexpr const char* kDeployKey = "AB-C1-0123456789";

crate_networking::ClientRegistration registration(ClientApp app = ClientApp::Pictova) {
    crate_networking::ClientRegistration r;
    r.uuid = "0b7c3f2e-1111-4abc-8def-000000000001";
    r.app = app;
    r.os_name = "linux";
    r.os_version = "12";
    r.app_version = "1.0.3";
    r.app_identifier = "ai.quillmark.Pictova";
    r.deploy_key = kDeployKey;
    return r;
}

struct Backend {
    fake_backend::FakeBackend fake;
    crate_networking::network::BackendSettings settings;
    Backend() {
        settings.api_host = fake.host();
        settings.ca_file = fake.ca_file();
        settings.client_secret = kSecret;
    }
};

TEST(RegisterClient, SendsTheRecordAsItIs) {
    Backend b;
    b.fake.answer("POST", "/api/v1/setup-client", {.status = 200, .body = R"({"code":0})"});
    auto r = registration();
    r.uuid = "";
    auto answer = quillmark_client::register_client(b.settings, r);
    EXPECT_EQ(answer.code, 0);
    EXPECT_FALSE(answer.message.has_value());
    EXPECT_FALSE(answer.client_info.has_value());
    auto req = *b.fake.last_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v1/setup-client");
    EXPECT_EQ(req.query_values("client_id"), std::vector<std::string>{"quillmark"});
    EXPECT_EQ(req.query_values("client_secret"), std::vector<std::string>{kSecret});
    EXPECT_EQ(req.headers.get("content-type"), "application/json");
    EXPECT_FALSE(req.headers.contains("authorization"));
    EXPECT_EQ(req.body,
              R"({"uuid":"","app":"Pictova","os_name":"linux","os_version":"12","app_version":"1.0.3",)"
              R"("app_identifier":"ai.quillmark.Pictova","deploy_key":"AB-C1-0123456789"})");
}

TEST(RegisterClient, EachAnswerOfTheBackend) {
    const std::string client_info =
        R"({"id":3,"uuid":"u","app":"Pictova","os_name":"linux","os_version":"12","app_version":"1.0.3",)"
        R"("app_identifier":"ai.quillmark.Pictova","created_at":"2024-01-01","updated_at":"2024-01-02"})";
    struct Case {
        const char* name;
        int status;
        std::string body;
        int code;             // -1: success
        std::string message;  // of the error, or of the answer
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"full answer", 200, R"({"code":0,"message":"registered","client_info":)" + client_info + "}", -1,
         "registered", {}},
        {"nulls and other members", 200, R"({"code":7,"message":null,"client_info":null,"extra":[1]})", -1, "", {}},
        {"blanks after the value", 200, "{\"code\":0}\n \r\n", -1, "", {}},
        {"201 counts as a failure", 201, R"({"code":0})", 2, "Failed to parse response.",
         {"Failed to get response: 201", "Failed to parse error response: "}},
        {"error body", 404, R"({"error_code":1004,"message":"client refused"})", 1004, "client refused",
         {"Failed to get response: 404", "Error response: "}},
        {"error body unreadable", 500, "<html>", 2, "Failed to parse response.",
         {"Failed to get response: 500", "Failed to parse error response: "}},
        {"no code", 200, R"({"message":"x"})", 2, "missing field `code` at line 1 column 14",
         {"Failed to parse response: "}},
        {"code with a fraction", 200, R"({"code":1.5})", 2, "", {"Failed to parse response: "}},
        {"code beyond 32 bits", 200, R"({"code":2147483648})", 2, "", {"Failed to parse response: "}},
        {"text after the value", 200, R"({"code":0} x)", 2, "trailing characters at line 1 column 12",
         {"Failed to parse response: "}},
        {"code twice", 200, R"({"code":0,"code":1})", 2, "", {"Failed to parse response: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Backend b;
        b.fake.answer("POST", "/api/v1/setup-client", {.status = c.status, .body = c.body});
        pv_testing::LogCapture log;
        try {
            auto answer = quillmark_client::register_client(b.settings, registration());
            EXPECT_EQ(c.code, -1) << "succeeded";
            EXPECT_EQ(answer.message.value_or(""), c.message);
        } catch (const ApiError& e) {
            EXPECT_EQ(static_cast<int>(e.error_code()), c.code);
            if (!c.message.empty()) {
                EXPECT_EQ(e.message(), c.message);
            }
        }
        for (const auto& line : c.log) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        for (const auto& e : log.entries())
            if (e.level == logging::Level::Error) {
                EXPECT_EQ(e.target, "crate_networking::network::shared");
            }
        EXPECT_FALSE(log.contains(kSecret));
        EXPECT_FALSE(log.contains(kDeployKey));
    }
}

TEST(RegisterClient, NoBackendNoAnswer) {
    crate_networking::network::BackendSettings settings;
    settings.api_host = "127.0.0.1:" + std::to_string(pv_testing::free_loopback_port());
    settings.client_secret = kSecret;
    pv_testing::LogCapture log;
    try {
        quillmark_client::register_client(settings, registration());
        ADD_FAILURE() << "succeeded";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.error_code(), crate_networking::ApiErrorCode::NetworkError);
        EXPECT_EQ(e.message(), "Failed to get response.");
    }
    std::size_t lines = 0;
    for (const auto& e : log.entries()) lines += e.message.starts_with("Failed to get response: ");
    EXPECT_EQ(lines, 1u);
    EXPECT_FALSE(log.contains(kSecret));
    EXPECT_FALSE(log.contains(kDeployKey));
    EXPECT_TRUE(log.contains("Registering client: os=linux, version=12, app_version=1.0.3, "
                             "app_identifier=ai.quillmark.Pictova, uuid=0b7c3f2e-1111-4abc-8def-000000000001"));
}

TEST(RegisterClient, OnlyQuillmarkAndPictovaRegister) {
    for (ClientApp app : {ClientApp::Coinvale, ClientApp::Tunelark, ClientApp::Zq7}) {
        Backend b;
        pv_testing::LogCapture log;
        try {
            quillmark_client::register_client(b.settings, registration(app));
            ADD_FAILURE() << "succeeded";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.error_code(), crate_networking::ApiErrorCode::ParseError);
            EXPECT_EQ(e.message(), "Only Quillmark and Pictova clients are allowed.");
        }
        EXPECT_TRUE(b.fake.requests().empty());
        ASSERT_EQ(log.entries().size(), 1u) << log.text();
        EXPECT_EQ(log.entries()[0].target, "quillmark_client::setup");
    }
    Backend b;
    b.fake.answer("POST", "/api/v1/setup-client", {.status = 200, .body = R"({"code":0})"});
    EXPECT_EQ(quillmark_client::register_client(b.settings, registration(ClientApp::Quillmark)).code, 0);
    EXPECT_THAT(b.fake.last_request()->body, HasSubstr(R"("app":"Quillmark")"));
}

}  // namespace
