// The account, onboarding, content, search and favourites commands through
// the application's own command dispatch, headless, against the fake
// backend: each command's request, its argument refusals, its answers, and
// the session kept in the main store.

#include "lib/crate_networking/tests/backend_samples.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "src/rest/account.hpp"
#include "src/tests/fixture.hpp"
#include "tools/fake_backend/fake_backend.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kSecret = "sentinel-client-secret";
constexpr const char* kToken = "sentinel-token-42";
constexpr const char* kPassword = "sentinel-password";
const std::string kOk = R"("code":0,"message":"ok")";

http::HeaderMap authorization(const std::string& value) {
    http::HeaderMap h;
    h.append("Authorization", value);
    return h;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RestCommands : public testing::Test {
protected:
    RestCommands() {
        use_backend(backend_.host());
        // The set-up chain registers the client in the background: let that
        // request arrive before the test's own.
        backend_.answer("POST", "/api/v1/setup-client", {.body = R"({"code":0,"message":"ok"})"});
        app_.emplace();
        EXPECT_TRUE(pv_testing::eventually([&] { return !backend_.requests().empty(); }));
        backend_.clear_requests();
    }

    void use_backend(const std::string& host) {
        app_lib::settings::Settings s = app_testing::offline_settings();
        s.api_host = host;
        s.client_secret = kSecret;
        s.ca_file = backend_.ca_file();
        app_lib::settings::install(s);
    }

    shell::Answer invoke(std::string_view command, std::string_view payload) {
        return app_->invoke(command, payload);
    }

    // The answer as one comparable text: "ok <value>" or "error <value>".
    std::string answer(std::string_view command, std::string_view payload) {
        const shell::Answer a = invoke(command, payload);
        return (a.ok ? "ok " : "error ") + a.json;
    }

    std::filesystem::path main_store_file() const { return sandbox_.data() / ".pictova.dat"; }

    // The stored login as it is on disk, or "none".
    std::string stored_login_on_disk() const {
        if (!std::filesystem::exists(main_store_file())) return "none";
        const json::Value v = json::parse(read_file(main_store_file()));
        const json::Value* login = v.find("login_response");
        return login ? json::write(*login) : "none";
    }

    void login_ok(const std::string& token = kToken) {
        backend_.answer("POST", "/api/v1/login",
                        {.body = "{" + kOk + R"(,"user":)" + samples::kUser + "}",
                         .headers = authorization("Bearer " + token)});
        ASSERT_EQ(answer("account_login", R"({"username":"ann@x","password":"sentinel-password"})"),
                  "ok {" + kOk + R"(,"access_token":")" + token + R"(","user":)" + samples::kUserOut + "}");
    }

    static void expect_no_secret(const logging::Capture& capture) {
        for (const char* secret : {kSecret, kToken, kPassword})
            EXPECT_FALSE(capture.contains(secret)) << capture.text();
    }

    app_testing::Sandbox sandbox_;
    fake_backend::FakeBackend backend_;
    std::optional<app_testing::StartedApp> app_;
};

TEST_F(RestCommands, EveryCommandSendsItsRequestAndAnswersTheRecord) {
    using namespace samples;
    struct Case {
        std::string command;
        std::string payload;
        std::string method;
        std::string target_path;
        Pairs query;  // besides the client pair
        bool bearer;
        std::optional<std::string> body;
        std::string answer_body;
        std::string answer;
    };
    const std::string t = std::string(R"("accessToken":")") + kToken + "\"";
    const std::string profile = "{" + kOk + R"(,"user":)" + kUser + "}";
    const std::string profile_out = "{" + kOk + R"(,"user":)" + kUserOut + "}";
    const std::string onboarding = "{" + kOk + R"(,"onboarding":)" + kOnboarding + "}";
    const std::string onboarding_out = "{" + kOk + R"(,"onboarding":)" + kOnboardingOut + "}";
    const std::string list = "{" + kOk + R"(,"song_providers":[)" + kProvider + "]}";
    const std::string list_out = "{" + kOk + R"(,"song_providers":[)" + kProviderOut + "]}";
    const std::string song = "{" + kOk + R"(,"song_provider":)" + kProvider + R"(,"votes":[]})";
    const std::string song_out = "{" + kOk + R"(,"song_provider":)" + kProviderOut + R"(,"votes":[]})";
    const std::string split = "{" + kOk + R"(,"song_provider":)" + kProvider + "}";
    const std::string split_out = "{" + kOk + R"(,"song_provider":)" + kProviderOut + "}";
    const std::string toggle = "{" + kOk + R"(,"favorite_audio_files":[)" + kAudio + "]}";
    const std::string toggle_out = "{" + kOk + R"(,"favorite_audio_files":[)" + kAudioOut + "]}";
    const Pairs paging = {{"limit", "6"}, {"offset", "12"}};
    const Case cases[] = {
        {"account_register", R"({"name":"Ann","email":"ann@x","password":"sentinel-password"})", "POST",
         "/api/v1/register", {}, false, R"({"name":"Ann","email":"ann@x","password":"sentinel-password"})",
         "{" + kOk + "}", "{" + kOk + R"(,"user":null})"},
        {"account_deletion", "{" + t + R"(,"password":"sentinel-password"})", "DELETE", "/api/v1/delete_account", {},
         true, R"({"password":"sentinel-password"})", "{" + kOk + R"(,"x":1})", "{" + kOk + "}"},
        {"account_oauth",
         R"({"oauthRedirect":{"provider_account_id":"g-1","provider":"google","access_token":"p-tok","name":"N","email":"e@x","other":1}})",
         "POST", "/api/v1/oauth", {}, false,
         R"({"email":"e@x","name":"N","account":{"provider":"google","refresh_token":null,"access_token":"p-tok","providerAccountId":"g-1"}})",
         "{" + kOk + R"(,"auth":{"user":)" + kUser + R"(,"onboarding":)" + kOnboarding + "}}",
         "{" + kOk + R"(,"auth":{"user":)" + kUserOut + R"(,"onboarding":)" + kOnboardingOut + "}}"},
        {"account_oauth",
         R"({"oauthRedirect":{"email":"e@x","name":"N","access_token":"p-tok","refresh_token":null,"provider":"apple","provider_account_id":"a-1"}})",
         "POST", "/api/v1/oauth", {}, false,
         R"({"email":"e@x","name":"N","account":{"provider":"apple","refresh_token":null,"access_token":"p-tok","providerAccountId":"a-1"}})",
         "{" + kOk + R"(,"auth":{"user":)" + kUser + R"(,"onboarding":)" + kOnboarding + "}}",
         "{" + kOk + R"(,"auth":{"user":)" + kUserOut + R"(,"onboarding":)" + kOnboardingOut + "}}"},
        {"account_login_oauth", R"({"email":"e@x",)" + t + "}", "POST", "/api/v1/oauth-login", {}, false,
         R"({"email":"e@x","token":"sentinel-token-42"})", "{" + kOk + "}",
         "{" + kOk + R"(,"access_token":null,"user":null})"},
        {"account_profile", R"({"userId":"7 7"})", "GET", "/api/v1/profile/7%207", {}, false, std::nullopt, profile,
         profile_out},
        {"account_edit_profile", "{" + t + R"(,"username":"annie","name":"Ann","about":"hi"})", "POST",
         "/api/v1/profile/edit", {}, true, R"({"name":"Ann","username":"annie","about":"hi"})", profile, profile_out},
        {"account_reset_password_instructions", R"({"email":"ann@x"})", "POST", "/api/v1/reset_password_instructions",
         {}, false, R"({"email":"ann@x"})", profile, profile_out},
        {"account_resend_confirmation_email", R"({"email":"ann@x"})", "POST", "/api/v1/resend_confirmation_email", {},
         false, R"({"username":"ann@x"})", profile, profile_out},
        {"account_balance", "{" + t + "}", "GET", "/api/v1/glimmet-transactions/balance", {}, true, std::nullopt,
         "{" + kOk + R"(,"balance":null})", "{" + kOk + R"(,"balance":null})"},
        {"account_claim_glimmets", "{" + t + R"(,"songProviderId":-2147483648})", "POST",
         "/api/v1/glimmet-transactions/claim-glimmets", {}, true, R"({"song_provider_id":-2147483648})",
         "{" + kOk + "}", "{" + kOk + R"(,"new_balance":null})"},
        {"account_transactions", "{" + t + "}", "GET", "/api/v1/glimmet-transactions", {}, true, std::nullopt,
         "{" + kOk + "}", "{" + kOk + R"(,"summary":null})"},
        {"check_confirmed_email", R"({"email":"ann@x"})", "POST", "/api/v1/onboarding/check-confirmed-email", {},
         false, R"({"email":"ann@x"})", onboarding, onboarding_out},
        {"create_password", R"({"username":"ann@x","password":"sentinel-password"})", "POST",
         "/api/v1/onboarding/create-password", {}, false, R"({"email":"ann@x","password":"sentinel-password"})",
         onboarding, onboarding_out},
        {"create_username", "{" + t + R"(,"username":"annie"})", "POST", "/api/v1/onboarding/create-username", {},
         true, R"({"username":"annie"})", onboarding, onboarding_out},
        {"content_carousel", R"({"limit":6,"offset":12})", "GET", "/api/v1/carousel", paging, false, std::nullopt, list,
         list_out},
        {"content_ready_to_play", R"({"limit":6,"offset":12})", "GET", "/api/v1/ready-to-play", paging, false,
         std::nullopt, list, list_out},
        {"content_recently_voted", R"({"limit":6,"offset":12})", "GET", "/api/v1/recently-voted", paging, false,
         std::nullopt, list, list_out},
        {"content_top_voted", R"({"offset":-1,"limit":-2147483648})", "GET", "/api/v1/top-votes",
         {{"limit", "-2147483648"}, {"offset", "-1"}}, false, std::nullopt, list, list_out},
        {"content_my_votes", R"({"limit":6,"offset":12,)" + t + "}", "GET", "/api/v1/my-votes", paging, true,
         std::nullopt, list, list_out},
        {"content_song_bridge_detail", R"({"songProviderId":"42"})", "GET", "/api/v1/song-bridge/42/detail", {},
         false, std::nullopt, song, song_out},
        {"content_song_bridge_vote", R"({"songProviderId":-7,"voteType":"up",)" + t + "}", "POST",
         "/api/v1/song-bridge/-7/vote", {}, true, R"({"vote_type":"up","provider_id":-7})", song, song_out},
        {"content_song_bridge_quorum", R"({"songProviderId":42,)" + t + "}", "POST", "/api/v1/song-bridge/42/quorum",
         {}, true, std::nullopt, split, split_out},
        {"content_song_bridge_quorum", R"({"songProviderId":42,"bypass":null,)" + t + "}", "POST",
         "/api/v1/song-bridge/42/quorum", {}, true, std::nullopt, split, split_out},
        {"content_song_bridge_quorum", R"({"songProviderId":42,"bypass":true,)" + t + "}", "POST",
         "/api/v1/song-bridge/42/quorum", {}, true, R"({"bypass":true})", split, split_out},
        {"content_audio_file_detail", R"({"audioFileId":"a/b",)" + t + "}", "GET", "/api/v1/audio-file/a%2Fb", {},
         true, std::nullopt, "{" + kOk + R"(,"audio_file":)" + kAudio + "}",
         "{" + kOk + R"(,"audio_file":)" + kAudioOut + "}"},
        {"content_search", R"({"term":"a&b=c #1"})", "GET", "/api/v1/search",
         {{"limit", "10"}, {"offset", "0"}, {"q", "a&b=c #1"}}, false, std::nullopt,
         "{" + kOk + R"(,"results":[]})", "{" + kOk + R"(,"results":[]})"},
        {"favorites_list", "{" + t + "}", "GET", "/api/v1/favorite-audio-files", {}, true, std::nullopt,
         "{" + kOk + R"(,"audio_files":[]})", "{" + kOk + R"(,"audio_files":[]})"},
        {"favorites_add", R"({"audioFileId":"42",)" + t + "}", "POST", "/api/v1/favorite-audio-files", {}, true,
         R"({"id":"42"})", toggle, toggle_out},
        {"favorites_remove", R"({"audioFileId":"4 2",)" + t + "}", "DELETE", "/api/v1/favorite-audio-files/4%202", {},
         true, std::nullopt, toggle, toggle_out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.payload);
        backend_.clear_requests();
        backend_.answer(c.method, c.target_path, {.body = c.answer_body});
        logging::Capture capture;
        EXPECT_EQ(answer(c.command, c.payload), "ok " + c.answer);
        const auto requests = backend_.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target.substr(0, r.target.find('?')), c.target_path);
        Pairs query = c.query;
        query.emplace_back("client_id", "quillmark");
        query.emplace_back("client_secret", kSecret);
        Pairs got = r.query_pairs();
        std::sort(got.begin(), got.end());
        std::sort(query.begin(), query.end());
        EXPECT_EQ(got, query);
        if (c.bearer)
            EXPECT_EQ(r.headers.get("Authorization"), "Bearer sentinel-token-42");
        else
            EXPECT_FALSE(r.headers.contains("Authorization"));
        EXPECT_EQ(r.body, c.body.value_or(""));
        EXPECT_EQ(r.headers.contains("Content-Type"), c.body.has_value());
        EXPECT_TRUE(capture.contains("Getting API host."));
        expect_no_secret(capture);
    }
    // None of these touches the stored login.
    EXPECT_EQ(stored_login_on_disk(), "none");
}

TEST_F(RestCommands, ArgumentFaultsAreRefusedBeforeAnythingIsSent) {
    struct Case {
        std::string command;
        std::string payload;
        std::string error;  // after "invalid args `KEY` for command `COMMAND`: "
    };
    const Case cases[] = {
        {"content_carousel", R"({"limit":2147483648,"offset":0})", "limit|invalid value: integer `2147483648`, expected i32"},
        {"content_carousel", R"({"limit":10.0,"offset":0})", "limit|invalid type: floating point `10.0`, expected i32"},
        {"content_top_voted", R"({"limit":"10","offset":0})", "limit|invalid type: string \"10\", expected i32"},
        {"content_ready_to_play", R"({"limit":10})", "offset|command content_ready_to_play missing required key offset"},
        {"content_my_votes", R"({"limit":1,"offset":0,"accessToken":null})",
         "accessToken|invalid type: null, expected a string"},
        {"account_claim_glimmets", R"({"accessToken":"t","songProviderId":"12"})",
         "songProviderId|invalid type: string \"12\", expected i32"},
        {"account_claim_glimmets", R"({"accessToken":"t","songProviderId":12.0})",
         "songProviderId|invalid type: floating point `12.0`, expected i32"},
        {"account_login", R"({"password":"sentinel-password"})",
         "username|command account_login missing required key username"},
        {"account_login", R"({"username":"u"})", "password|command account_login missing required key password"},
        {"account_login_oauth", R"({"email":"e"})",
         "accessToken|command account_login_oauth missing required key accessToken"},
        {"account_edit_profile", R"({"username":"u","name":"n","about":"a"})",
         "accessToken|command account_edit_profile missing required key accessToken"},
        {"account_logout", R"({"accessToken":5})", "accessToken|invalid type: integer `5`, expected a string"},
        {"content_song_bridge_detail", R"({"songProviderId":42})",
         "songProviderId|invalid type: integer `42`, expected a string"},
        {"content_song_bridge_vote", R"({"songProviderId":"42","voteType":"up","accessToken":"t"})",
         "songProviderId|invalid type: string \"42\", expected i32"},
        {"content_song_bridge_vote", R"({"songProviderId":42,"voteType":"Up","accessToken":"t"})",
         "voteType|unknown variant `Up`, expected `up` or `down`"},
        {"content_song_bridge_vote", R"({"songProviderId":42,"voteType":"up"})",
         "accessToken|command content_song_bridge_vote missing required key accessToken"},
        {"content_song_bridge_quorum", R"({"songProviderId":12.5,"accessToken":"t"})",
         "songProviderId|invalid type: floating point `12.5`, expected i32"},
        {"content_song_bridge_quorum", R"({"songProviderId":1,"accessToken":"t","bypass":"true"})",
         "bypass|invalid type: string \"true\", expected a boolean"},
        {"content_audio_file_detail", R"({"audioFileId":42,"accessToken":"t"})",
         "audioFileId|invalid type: integer `42`, expected a string"},
        {"content_search", R"({"term":null})", "term|invalid type: null, expected a string"},
        {"favorites_add", R"({})", "audioFileId|command favorites_add missing required key audioFileId"},
        {"favorites_remove", R"({"audioFileId":42,"accessToken":"t"})",
         "audioFileId|invalid type: integer `42`, expected a string"},
        {"account_oauth", R"({"oauthRedirect":{"email":"e","name":"n","access_token":"a","provider":"p"}})",
         "oauthRedirect|missing field `provider_account_id`"},
        {"account_oauth",
         R"({"oauthRedirect":{"email":"e","name":5,"access_token":"a","provider":"p","provider_account_id":"i"}})",
         "oauthRedirect|invalid type: integer `5`, expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.payload);
        const auto bar = c.error.find('|');
        const std::string expected = "invalid args `" + c.error.substr(0, bar) + "` for command `" + c.command +
                                     "`: " + c.error.substr(bar + 1);
        logging::Capture capture;
        const shell::Answer a = invoke(c.command, c.payload);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.json, shell::json_string(expected));
        EXPECT_FALSE(capture.contains("Getting API host.")) << capture.text();
        EXPECT_FALSE(capture.contains(kPassword));
    }
    EXPECT_TRUE(backend_.requests().empty());
}

// The frame's failure answers through the dispatch, for one command of each group.
TEST_F(RestCommands, FailedCallsAnswerTheErrorObject) {
    struct Outcome {
        fake_backend::Answer answer;
        std::string result;
    };
    const Outcome outcomes[] = {
        {{.status = 201, .body = "{" + kOk + R"(,"balance":null})"},
         R"(error {"error_code":2,"message":"Failed to parse response."})"},
        {{.status = 204, .body = ""}, R"(error {"error_code":2,"message":"Failed to parse response."})"},
        {{.status = 200, .body = ""},
         R"(error {"error_code":2,"message":"EOF while parsing a value at line 1 column 0"})"},
        {{.status = 401, .body = R"({"error_code":1001,"message":"Invalid credentials.","more":true})"},
         R"(error {"error_code":1001,"message":"Invalid credentials."})"},
        {{.status = 400, .body = R"({"error_code":1007,"message":"x"})"},
         R"(error {"error_code":2,"message":"Failed to parse response."})"},
    };
    const std::pair<std::string, std::string> calls[] = {
        {"account_balance", R"({"accessToken":"t"})"},
        {"create_username", R"({"accessToken":"t","username":"u"})"},
        {"content_carousel", R"({"limit":1,"offset":0})"},
        {"content_search", R"({"term":"x"})"},
        {"favorites_list", R"({"accessToken":"t"})"},
    };
    for (const auto& [command, payload] : calls) {
        for (const Outcome& o : outcomes) {
            SCOPED_TRACE(command + " " + o.result);
            backend_.answer("*", "/api/v1/*", o.answer);
            backend_.answer("*", "/api/v1/*/*", o.answer);
            backend_.answer("*", "/api/v1/*/*/*", o.answer);
            EXPECT_EQ(answer(command, payload), o.result);
        }
    }
    // No backend at all.
    use_backend("127.0.0.1:" + std::to_string(pv_testing::free_loopback_port()));
    EXPECT_EQ(answer("favorites_list", R"({"accessToken":"t"})"),
              R"(error {"error_code":3,"message":"Failed to get response."})");
    // A token that cannot be a header value.
    use_backend(backend_.host());
    backend_.clear_requests();
    EXPECT_EQ(answer("account_transactions", R"({"accessToken":"t\nX: 1"})"),
              R"(error {"error_code":3,"message":"Failed to get response."})");
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(RestCommands, LoginKeepsTheSessionOnDisk) {
    logging::Capture capture;
    login_ok();
    const auto r = backend_.last_request();
    EXPECT_EQ(r->body, R"({"username":"ann@x","password":"sentinel-password"})");
    EXPECT_FALSE(r->headers.contains("Authorization"));
    // Saved at once, with its members in order and the header's token.
    EXPECT_EQ(stored_login_on_disk(),
              "{" + kOk + R"(,"access_token":"sentinel-token-42","user":)" + samples::kUserOut + "}");
    struct stat st{};
    ASSERT_EQ(::stat(main_store_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(main_store_file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(capture.contains("Store saved successfully.")) << capture.text();
    expect_no_secret(capture);

    // A rejected login leaves the stored one in place.
    const std::string stored = stored_login_on_disk();
    backend_.answer("POST", "/api/v1/login",
                    {.status = 401, .body = R"({"error_code":1001,"message":"Invalid credentials."})"});
    EXPECT_EQ(answer("account_login", R"({"username":"ann@x","password":"wrong"})"),
              R"(error {"error_code":1001,"message":"Invalid credentials."})");
    backend_.answer("POST", "/api/v1/login", {.body = "{" + kOk + "}"});
    EXPECT_EQ(answer("account_login", R"({"username":"ann@x","password":"x"})"),
              R"(error {"error_code":2,"message":"Failed to parse response."})");
    EXPECT_EQ(stored_login_on_disk(), stored);

    // A later login replaces it.
    login_ok("second-token");
    EXPECT_NE(stored_login_on_disk().find(R"("access_token":"second-token")"), std::string::npos);
}

// Before set-up has opened the stores, without an application data folder.
TEST(RestSession, LoginWhoseStoreCannotBeOpenedStillSignsIn) {
    app_testing::Sandbox sandbox;
    fake_backend::FakeBackend backend;
    app_lib::settings::Settings s = app_testing::offline_settings();
    s.api_host = backend.host();
    s.ca_file = backend.ca_file();
    app_lib::settings::install(s);
    backend.answer("POST", "/api/v1/login",
                   {.body = "{" + kOk + "}", .headers = authorization(std::string("Bearer ") + kToken)});
    app_testing::TestApp app;
    for (const char* v : {"PV_SHELL_DATA_DIR", "XDG_DATA_HOME", "HOME"}) sandbox.env.set(v, "");
    logging::Capture capture;
    const auto r = app_lib::rest::account::login_and_store_session(app.handle, "ann@x", kPassword);
    EXPECT_EQ(r.access_token, kToken);
    EXPECT_TRUE(capture.contains("Failed to load store: ")) << capture.text();
    EXPECT_FALSE(capture.contains(kToken));
    EXPECT_FALSE(capture.contains(kPassword));
}

TEST_F(RestCommands, LoginWhoseSaveFailsIsAnErrorAndKeepsTheEarlierSession) {
    login_ok("first-token");
    const std::string first = stored_login_on_disk();
    // The store is open; its file can no longer be replaced.
    std::filesystem::remove(main_store_file());
    std::filesystem::create_directories(main_store_file() / "x");
    logging::Capture capture;
    backend_.answer("POST", "/api/v1/login",
                    {.body = "{" + kOk + "}", .headers = authorization(std::string("Bearer ") + kToken)});
    EXPECT_EQ(answer("account_login", R"({"username":"ann@x","password":"p"})"),
              R"(error {"error_code":0,"message":"Failed to save the session."})");
    EXPECT_TRUE(capture.contains("Failed to save store: ")) << capture.text();
    expect_no_secret(capture);
    // The open store holds the earlier session again, for the next save.
    const auto store = app_->handle.store(".pictova.dat");
    EXPECT_EQ(json::write(json::parse(store->get("login_response").value())), first);
}

TEST_F(RestCommands, LogoutClearsTheSessionWhateverTheBackendSays) {
    struct Case {
        std::string name;
        std::optional<fake_backend::Answer> answer;  // none: unreachable
        std::string log;
    };
    const Case cases[] = {
        {"accepted", fake_backend::Answer{.body = "{}"}, "Logged out"},
        {"token unknown", fake_backend::Answer{.status = 401, .body = R"({"error_code":4,"message":"Unauthorized."})"},
         R"(Failed to logout: Error { error_code: Unauthorized, message: "Unauthorized." })"},
        {"empty 200 body", fake_backend::Answer{.body = ""}, "Failed to logout: Error { error_code: ParseError"},
        {"unreachable", std::nullopt, "Failed to logout: Error { error_code: NetworkError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_backend(backend_.host());
        login_ok();
        ASSERT_NE(stored_login_on_disk(), "none");
        if (c.answer)
            backend_.answer("DELETE", "/api/v1/logout", *c.answer);
        else
            use_backend("127.0.0.1:" + std::to_string(pv_testing::free_loopback_port()));
        backend_.clear_requests();
        logging::Capture capture;
        EXPECT_EQ(answer("account_logout", std::string(R"({"accessToken":")") + kToken + "\"}"), "ok null");
        // Gone from the file already, not only from memory.
        EXPECT_EQ(stored_login_on_disk(), "none");
        EXPECT_TRUE(capture.contains(c.log)) << capture.text();
        expect_no_secret(capture);
        if (c.answer) {
            EXPECT_EQ(backend_.last_request()->headers.get("Authorization"), "Bearer sentinel-token-42");
        }
    }
    // Without a stored login the file stays as it is.
    app_->handle.store(".pictova.dat")->flush();
    const std::string before = read_file(main_store_file());
    use_backend(backend_.host());
    backend_.answer("DELETE", "/api/v1/logout", {.body = "{}"});
    EXPECT_EQ(answer("account_logout", R"({"accessToken":""})"), "ok null");
    EXPECT_EQ(read_file(main_store_file()), before);
    EXPECT_EQ(backend_.last_request()->headers.get("Authorization"), "Bearer");
}

TEST_F(RestCommands, DeletedAccountTakesItsSessionWithIt) {
    login_ok();
    backend_.answer("DELETE", "/api/v1/delete_account",
                    {.status = 401, .body = R"({"error_code":1001,"message":"Invalid credentials."})"});
    EXPECT_EQ(answer("account_deletion", R"({"accessToken":"t","password":"wrong"})"),
              R"(error {"error_code":1001,"message":"Invalid credentials."})");
    EXPECT_NE(stored_login_on_disk(), "none");
    backend_.answer("DELETE", "/api/v1/delete_account", {.body = R"({"code":0,"message":"Deleted."})"});
    EXPECT_EQ(answer("account_deletion", R"({"accessToken":"t","password":"p"})"),
              R"(ok {"code":0,"message":"Deleted."})");
    EXPECT_EQ(stored_login_on_disk(), "none");
}

TEST_F(RestCommands, RemovingAFavouriteNeedsAnId) {
    backend_.answer("DELETE", "/api/v1/favorite-audio-files/", {.body = "{}"});
    backend_.answer("DELETE", "/api/v1/favorite-audio-files", {.body = "{}"});
    logging::Capture capture;
    EXPECT_EQ(answer("favorites_remove", R"({"audioFileId":"","accessToken":"t"})"),
              R"(error {"error_code":5,"message":"Invalid parameters."})");
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_FALSE(capture.contains("Getting API host."));
}

TEST_F(RestCommands, SearchLogsItsTermFirst) {
    backend_.answer("GET", "/api/v1/search", {.body = "{" + kOk + R"(,"results":[]})"});
    logging::Capture capture;
    EXPECT_EQ(answer("content_search", R"({"term":""})"), "ok {" + kOk + R"(,"results":[]})");
    std::vector<std::string> lines;
    for (const auto& e : capture.entries())
        if (e.target == "app_lib::rest::search" || e.target == "app_lib::network") lines.push_back(e.target + " " + e.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"app_lib::rest::search Will search content: ",
                                                "app_lib::network Getting API host."}));
    EXPECT_FALSE(backend_.last_request()->headers.contains("Authorization"));
}

}  // namespace
