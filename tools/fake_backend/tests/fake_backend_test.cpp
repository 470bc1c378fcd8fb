// The fake backend: canned answers from code and from a table, wildcards,
// the recorded requests, and the program form.

#include "tools/fake_backend/fake_backend.hpp"

#include "platform/http/client.hpp"
#include "platform/json/json.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace {

http::Client client_for(const std::filesystem::path& ca) {
    http::ClientOptions options;
    options.ca_file = ca;
    options.timeout = std::chrono::seconds(10);
    return http::Client(options);
}

TEST(FakeBackend, AnswersRecordsAndReadsTables) {
    fake_backend::FakeBackend backend;
    backend.answer("GET", "/api/v1/profile/*", {.status = 200, .body = R"({"a":1})"});
    backend.load_table(R"({"answers":[
        {"method":"POST","path":"/api/v1/login","headers":{"Authorization":"Bearer t"},
         "body":{"code":0,"message":"ok","nested":[1,{"x":null}]}},
        {"method":"GET","path":"/api/v1/top-votes","status":500,"body_text":"<html>","content_type":"text/html"}
    ]})");
    const auto client = client_for(backend.ca_file());

    auto r = client.get(backend.url("/api/v1/profile/42?client_id=quillmark&q=a+b%26c")).send();
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.text(), R"({"a":1})");
    r = client.post(backend.url("/api/v1/login")).json(R"({"username":"u"})").send();
    EXPECT_EQ(r.header("Authorization"), "Bearer t");
    EXPECT_EQ(r.text(), R"({"code":0,"message":"ok","nested":[1,{"x":null}]})");
    r = client.get(backend.url("/api/v1/top-votes")).send();
    EXPECT_EQ(r.status(), 500);
    EXPECT_EQ(r.header("Content-Type").value_or("").substr(0, 9), "text/html");
    EXPECT_EQ(r.text(), "<html>");
    // No answer, and a wildcard that matches one segment only.
    r = client.get(backend.url("/api/v1/profile/1/2")).send();
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(r.text(), R"({"error_code":0,"message":"no canned answer for GET /api/v1/profile/1/2"})");

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/api/v1/profile/42");
    EXPECT_EQ(requests[0].query, "client_id=quillmark&q=a+b%26c");
    EXPECT_EQ(requests[0].query_values("q"), std::vector<std::string>{"a b&c"});
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, R"({"username":"u"})");
    EXPECT_EQ(requests[1].headers.get("Content-Type"), "application/json");

    r = client.get(backend.url("/_fake/requests")).send();
    const json::Value all = json::parse(r.text());
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.as_array()[1].find("body")->as_string(), R"({"username":"u"})");
    backend.clear_requests();
    EXPECT_FALSE(backend.last_request().has_value());

    EXPECT_THROW(backend.load_table(R"({"answers":[{"path":"/x"}]})"), base::Error);
}

TEST(FakeBackend, ProgramServesATableFile) {
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "table.json",
                           R"({"answers":[{"method":"GET","path":"/api/v1/carousel","body":{"code":0}}]})");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        const std::string table = (dir / "table.json").string();
        const std::string certs = (dir / "certs").string();
        ::execl(FAKE_BACKEND_PROGRAM, FAKE_BACKEND_PROGRAM, "--table", table.c_str(), "--cert-dir", certs.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char line[512];
    ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
    const std::string listening = line;
    ASSERT_EQ(listening.substr(0, 13), "listening on ");
    const std::string url = listening.substr(13, listening.size() - 14);
    ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
    const std::string ca_line = line;
    ASSERT_EQ(ca_line.substr(0, 9), "ca file: ");
    const std::filesystem::path ca = ca_line.substr(9, ca_line.size() - 10);
    EXPECT_EQ(ca.parent_path(), dir / "certs");

    {
        // Gone before the program stops, so that no kept-alive connection holds it up.
        const auto client = client_for(ca);
        auto r = client.get(url + "/api/v1/carousel?client_secret=x").send();
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.text(), R"({"code":0})");
    }
    ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
    EXPECT_STREQ(line, "GET /api/v1/carousel\n");

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(lines);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
