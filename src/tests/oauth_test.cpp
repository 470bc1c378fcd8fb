#include "platform/http/client.hpp"
#include "platform/shell/oauth.hpp"
#include "src/setup/setup_oauth.hpp"
#include "src/tests/fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace app_testing;
using testing::HasSubstr;

// A listening socket on 127.0.0.1:port, standing for another program.
class Occupied {
public:
    explicit Occupied(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    }
    ~Occupied() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The fixed ports are shared by every copy of this suite running on the
// machine (other checkouts, other build folders): one at a time.
class MachineWideLock {
public:
    explicit MachineWideLock(const char* path) : fd_(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~MachineWideLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

bool can_connect(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Every case that needs the fixed ports 8000 to 8008 runs here, one after another.
TEST(StartServer, TakesTheFirstFreePortFrom8000To8008) {
    MachineWideLock ports("/tmp/pictova-test-ports-8000-8008.lock");
    Sandbox box;
    StartedApp t;
    std::vector<std::unique_ptr<Occupied>> taken;
    taken.push_back(std::make_unique<Occupied>(8000));
    if (!taken.back()->ok()) GTEST_SKIP() << "port 8000 is in use on this machine";

    auto first = t.invoke("start_server");
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(first.json, "8001");
    EXPECT_TRUE(can_connect("127.0.0.1", 8001));
    EXPECT_FALSE(can_connect("127.0.0.2", 8001)) << "the listener answers 127.0.0.1 only";
    EXPECT_TRUE(shell::oauth::cancel(8001));

    for (int port = 8001; port <= 8007; ++port) {
        // The cancelled listener lets go of its port on its own thread.
        ASSERT_TRUE(pv_testing::eventually([&] {
            auto o = std::make_unique<Occupied>(port);
            if (!o->ok()) return false;
            taken.push_back(std::move(o));
            return true;
        })) << port;
    }
    auto last = t.invoke("start_server");
    EXPECT_EQ(last.json, "8008");
    // The listener itself holds 8008 now: all nine are taken.
    auto none = t.invoke("start_server");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.json, R"("Address already in use")");
    EXPECT_TRUE(shell::oauth::cancel(8008));
}

struct Listener : StartedApp {
    int port = 0;
    explicit Listener(std::chrono::milliseconds timeout = app_lib::setup::kOauthListenerTimeout) {
        const int free_port = pv_testing::free_loopback_port();
        port = app_lib::setup::start_oauth_listener(handle, std::vector<int>{free_port}, timeout);
    }
    ~Listener() { shell::oauth::cancel(port); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST(OauthListener, ServesTheDonePageThenEmitsTheRedirectAndClosesTheWindow) {
    Sandbox box;
    Listener l;
    ASSERT_TRUE(l.invoke("open_new_window", R"({"id":"oauth_window","url":"https://example.com/","title":"t"})").ok);
    pv_testing::LogCapture log;
    const std::string redirect = l.base() +
                                 "?email=ada%40example.com&name=Ada+Lovelace&access_token=tok-5ecret&"
                                 "provider=google&provider_account_id=42&state=x";
    http::Client client;
    auto page = client.get(redirect).send();
    EXPECT_EQ(page.status(), 200);
    const std::string body = page.text();
    EXPECT_THAT(body, HasSubstr("<title>Done!</title>"));
    EXPECT_THAT(body, HasSubstr("<a href='pictova://'>open the app</a>"));
    // The page reports its own address back, as the browser would run it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, std::regex(R"(fetch\("([^"]+)\")")));
    const std::string own_origin = l.base().substr(0, l.base().size() - 1);
    const std::string report_url = own_origin + m[1].str();
    // A sign-in forged by another page, or sent without an origin, is refused
    // and emits nothing; the listener still takes its own page's report.
    const std::string forged = l.base() + "?email=eve%40evil.example&name=Eve&access_token=forged&provider=google";
    EXPECT_EQ(client.post(report_url).header("Origin", "https://evil.example").body(forged).send().status(), 403);
    EXPECT_EQ(client.post(report_url).body(forged).send().status(), 403);
    for (const auto& e : l.handle.recorded_events()) EXPECT_NE(e.event, "oauth_redirect_uri");
    auto report = client.post(report_url).header("Origin", own_origin).body(redirect).send();
    EXPECT_EQ(report.status(), 200);

    ASSERT_TRUE(pv_testing::eventually([&] { return !l.handle.window("oauth_window").has_value(); }));
    auto events = l.handle.recorded_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "oauth_redirect_uri");
    EXPECT_EQ(events.back().target, "");
    EXPECT_EQ(events.back().payload,
              R"({"email":"ada@example.com","name":"Ada Lovelace","access_token":"tok-5ecret","refresh_token":null,"provider":"google","provider_account_id":"42"})");
    EXPECT_TRUE(log.contains("Received URL: " + l.base()));
    EXPECT_TRUE(log.contains("name = Ada Lovelace"));
    EXPECT_TRUE(log.contains("Emitted event."));
    EXPECT_FALSE(log.contains("tok-5ecret"));
    // One redirect per listener: the port is closed afterwards.
    EXPECT_TRUE(pv_testing::eventually([&] { return !can_connect("127.0.0.1", l.port); }));
}

TEST(OauthListener, RedirectQueriesDecideTheEvent) {
    Sandbox box;
    StartedApp t;
    struct Case {
        const char* url;
        const char* payload;  // "" for no event
        bool window_closed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8000/?email=a%2Bb%40c.d&name=A+%C3%A9&access_token=tok-one&refresh_token=ref%3Done&provider=apple&"
         "provider_account_id=7",
         R"({"email":"a+b@c.d","name":"A é","access_token":"tok-one","refresh_token":"ref=one","provider":"apple","provider_account_id":"7"})",
         true},
        {"http://127.0.0.1:8000/?error=access_denied&email=a%40b.c&name=A&access_token=t&provider=google", "", false},
        {"http://127.0.0.1:8000/", "", false},
        {"not a url", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_TRUE(t.invoke("open_new_window", R"({"id":"oauth_window","url":"https://example.com/","title":"t"})").ok);
        const auto before = t.handle.recorded_events().size();
        pv_testing::LogCapture log;
        app_lib::setup::oauth_url_callback(t.handle, c.url);
        auto events = t.handle.recorded_events();
        if (*c.payload) {
            ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back().payload, c.payload);
        } else {
            EXPECT_EQ(events.size(), before);
        }
        EXPECT_EQ(!t.handle.window("oauth_window").has_value(), c.window_closed);
        EXPECT_FALSE(log.contains("tok-one"));
        EXPECT_FALSE(log.contains("ref=one"));
        if (auto w = t.handle.window("oauth_window")) w->close();
        ASSERT_TRUE(pv_testing::eventually([&] { return !t.handle.window("oauth_window").has_value(); }));
    }
    // Signed in elsewhere: no sign-in window, the event all the same.
    const auto before = t.handle.recorded_events().size();
    app_lib::setup::oauth_url_callback(
        t.handle, "http://127.0.0.1:8000/?email=e&name=n&access_token=a&provider=p&provider_account_id=1");
    EXPECT_EQ(t.handle.recorded_events().size(), before + 1);
}

TEST(OauthListener, GivesUpItsPortAfterTheWaitLimit) {
    Sandbox box;
    Listener l(std::chrono::milliseconds(200));
    EXPECT_TRUE(can_connect("127.0.0.1", l.port));
    EXPECT_TRUE(pv_testing::eventually([&] { return !can_connect("127.0.0.1", l.port); }));
    for (const auto& e : l.handle.recorded_events()) EXPECT_NE(e.event, "oauth_redirect_uri");
}

TEST(OauthListener, CompletionPageAsStored) {
    const std::string_view page = app_lib::setup::oauth_completion_page();
    EXPECT_TRUE(page.starts_with("\n        <html>\n            <head>\n                <title>Done!</title>\n"));
    EXPECT_TRUE(page.ends_with("\n        </html>\n        "));
    for (const char* line : {"\n                    body {\n                        font-family: sans-serif;\n"
                             "                        text-align: center;\n                        padding: 50px;\n",
                             "\n                    a:hover {\n                        text-decoration: underline;\n",
                             "\n                <p>If you are not redirected, <a href=\"javascript:window.close()\">click "
                             "here</a>.</p>\n"})
        EXPECT_NE(page.find(line), std::string_view::npos) << line;
}

}  // namespace
