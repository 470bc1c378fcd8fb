// Every endpoint description sent through send_request to the fake backend:
// the request as the backend sees it (method, path, query, headers, body text
// byte for byte), the endpoint's Debug line, the answer written back, and
// the failure outcomes of the shared frame for each of them.

#include "lib/crate_networking/account/requests.hpp"
#include "lib/crate_networking/content/requests.hpp"
#include "lib/crate_networking/favorites/requests.hpp"
#include "lib/crate_networking/network/backend_request.hpp"
#include "lib/crate_networking/onboarding/requests.hpp"

#include "backend_samples.hpp"
#include "platform/log/log.hpp"
#include "tools/fake_backend/fake_backend.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace crate_networking;
using namespace crate_networking::network;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kSecret = "sentinel-client-secret";
constexpr const char* kToken = "sentinel-token-42";
constexpr const char* kPassword = "sentinel-password";

struct Case {
    std::string name;
    BackendRequest request;
    std::string method;
    std::string target_path;  // raw, as on the request line
    Pairs query;              // besides the client pair
    bool bearer;              // "Authorization: Bearer <kToken>"
    std::optional<std::string> body;
    std::string log_target;  // of the Debug line; empty: none
    std::string log;
    std::string answer_body;  // a status-200 body
    std::string answer;       // its answer text
};

const std::string kOk = R"("code":0,"message":"ok")";

std::vector<Case> cases() {
    using namespace samples;
    const OauthRedirect redirect{.email = "e@x",
                                 .name = "N",
                                 .access_token = "provider-token",
                                 .refresh_token = std::nullopt,
                                 .provider = "google",
                                 .provider_account_id = "g-1"};
    OauthRedirect refreshed = redirect;
    refreshed.refresh_token = "refresh";
    const std::string balance =
        R"({"last_transaction_at":"t","transaction_count":4,"total_spent":-3,"total_earned":9,"current_balance":6})";
    const std::string account = "crate_networking::account";
    const std::string onboarding = "crate_networking::onboarding";
    const std::string content = "crate_networking::content";
    const std::string favorites = "crate_networking::favorites";
    const std::string onboarding_ok = "{" + kOk + R"(,"onboarding":)" + kOnboarding + "}";
    const std::string onboarding_out = "{" + kOk + R"(,"onboarding":)" + kOnboardingOut + "}";
    const std::string profile_ok = "{" + kOk + R"(,"user":)" + kUser + "}";
    const std::string profile_out = "{" + kOk + R"(,"user":)" + kUserOut + "}";
    const std::string list_ok = "{" + kOk + R"(,"song_providers":[)" + kProvider + "]}";
    const std::string list_out = "{" + kOk + R"(,"song_providers":[)" + kProviderOut + "]}";
    const std::string song_ok = "{" + kOk + R"(,"song_provider":)" + kProvider + R"(,"votes":[)" + kVote + "]}";
    const std::string song_out = "{" + kOk + R"(,"song_provider":)" + kProviderOut + R"(,"votes":[)" + kVote + "]}";
    const std::string toggle_ok = "{" + kOk + R"(,"favorite_audio_files":[)" + kAudio + "]}";
    const std::string toggle_out = "{" + kOk + R"(,"favorite_audio_files":[)" + kAudioOut + "]}";
    const Pairs paging = {{"limit", "6"}, {"offset", "-1"}};
    using content::ContentList;
    return {
        {"logout", account::logout(kToken), "DELETE", "/api/v1/logout", {}, true, std::nullopt, account,
         "Logging out with access token ", R"({"anything":[1]})", "null"},
        {"register", account::register_account("Ann", "ann@x", kPassword), "POST", "/api/v1/register", {}, false,
         R"({"name":"Ann","email":"ann@x","password":"sentinel-password"})", account,
         "Registering with name Ann and email ann@x.", "{" + kOk + R"(,"extra":{"a":1}})",
         "{" + kOk + R"(,"user":null})"},
        {"register with empty values", account::register_account("", "", ""), "POST", "/api/v1/register", {}, false,
         R"({"name":"","email":"","password":""})", account, "Registering with name  and email .",
         "{" + kOk + R"(,"user":)" + kUser + "}", "{" + kOk + R"(,"user":)" + kUserOut + "}"},
        {"delete account", account::delete_account(kToken, kPassword), "DELETE", "/api/v1/delete_account", {}, true,
         R"({"password":"sentinel-password"})", account, "Deleting account for access_token ",
         R"({"message":"gone","code":7,"user":null})", R"({"code":7,"message":"gone"})"},
        {"oauth sign-in", account::oauth_sign_in(redirect), "POST", "/api/v1/oauth", {}, false,
         R"({"email":"e@x","name":"N","account":{"provider":"google","refresh_token":null,)"
         R"("access_token":"provider-token","providerAccountId":"g-1"}})",
         "", "", "{" + kOk + R"(,"auth":{"onboarding":)" + kOnboarding + R"(,"user":)" + kUser + R"(,"x":1}})",
         "{" + kOk + R"(,"auth":{"user":)" + kUserOut + R"(,"onboarding":)" + kOnboardingOut + "}}"},
        {"oauth sign-in with a refresh token", account::oauth_sign_in(refreshed), "POST", "/api/v1/oauth", {}, false,
         R"({"email":"e@x","name":"N","account":{"provider":"google","refresh_token":"refresh",)"
         R"("access_token":"provider-token","providerAccountId":"g-1"}})",
         "", "", "[0,\"ok\",[" + kUser + "," + kOnboarding + "]]",
         "{" + kOk + R"(,"auth":{"user":)" + kUserOut + R"(,"onboarding":)" + kOnboardingOut + "}}"},
        {"oauth login", account::oauth_login("e@x", kToken), "POST", "/api/v1/oauth-login", {}, false,
         R"({"email":"e@x","token":"sentinel-token-42"})", "", "", "{" + kOk + "}",
         "{" + kOk + R"(,"access_token":null,"user":null})"},
        {"profile", account::profile("42"), "GET", "/api/v1/profile/42", {}, false, std::nullopt, account,
         "Getting profile for user_id 42", profile_ok, profile_out},
        {"profile of an id that is not a segment", account::profile("a/b?c d"), "GET", "/api/v1/profile/a%2Fb%3Fc%20d",
         {}, false, std::nullopt, account, "Getting profile for user_id a/b?c d", "{" + kOk + "}",
         "{" + kOk + R"(,"user":null})"},
        {"profile of an empty id", account::profile(""), "GET", "/api/v1/profile/", {}, false, std::nullopt, account,
         "Getting profile for user_id ", "{" + kOk + R"(,"user":null})", "{" + kOk + R"(,"user":null})"},
        {"edit profile", account::edit_profile(kToken, "annie", "Ann", ""), "POST", "/api/v1/profile/edit", {}, true,
         R"({"name":"Ann","username":"annie","about":""})", account, "Editing profile for username annie", profile_ok,
         profile_out},
        {"reset password", account::reset_password_instructions("ann@x"), "POST",
         "/api/v1/reset_password_instructions", {}, false, R"({"email":"ann@x"})", account,
         "Sending reset password instructions to ann@x", profile_ok, profile_out},
        {"resend confirmation", account::resend_confirmation_email("ann@x"), "POST",
         "/api/v1/resend_confirmation_email", {}, false, R"({"username":"ann@x"})", account,
         "Sending resend confirmation email to ann@x", profile_ok, profile_out},
        {"balance", account::balance(kToken), "GET", "/api/v1/glimmet-transactions/balance", {}, true, std::nullopt,
         account, "Getting balance for access_token", R"({"balance":)" + balance + "," + kOk + "}",
         "{" + kOk +
             R"(,"balance":{"current_balance":6,"total_earned":9,"total_spent":-3,"transaction_count":4,"last_transaction_at":"t"}})"},
        {"claim glimmets", account::claim_glimmets(kToken, -5), "POST", "/api/v1/glimmet-transactions/claim-glimmets",
         {}, true, R"({"song_provider_id":-5})", account, "Claiming glimmets for access_token",
         "{" + kOk + R"(,"new_balance":12,"x":1})", "{" + kOk + R"(,"new_balance":12})"},
        {"transactions", account::list_transactions(kToken), "GET", "/api/v1/glimmet-transactions", {}, true,
         std::nullopt, account, "Getting transactions for access_token",
         "{" + kOk + R"(,"summary":{"transactions":[],"current_balance":1,"total_pages":0,"current_page":1,"total_count":0}})",
         "{" + kOk +
             R"(,"summary":{"transactions":[],"current_balance":1,"total_pages":0,"current_page":1,"total_count":0}})"},
        {"check confirmed email", onboarding::check_confirmed_email("ann@x"), "POST",
         "/api/v1/onboarding/check-confirmed-email", {}, false, R"({"email":"ann@x"})", onboarding,
         "Will onboarding email: ann@x", onboarding_ok, onboarding_out},
        {"create password", onboarding::create_password("ann@x", kPassword), "POST",
         "/api/v1/onboarding/create-password", {}, false, R"({"email":"ann@x","password":"sentinel-password"})",
         onboarding, "Will create password for email: ann@x", onboarding_ok, onboarding_out},
        {"create username", onboarding::create_username(kToken, "annie"), "POST",
         "/api/v1/onboarding/create-username", {}, true, R"({"username":"annie"})", onboarding,
         "Will create username for access_token: ", onboarding_ok, onboarding_out},
        {"carousel", content::content_list(ContentList::Carousel, 6, -1), "GET", "/api/v1/carousel", paging, false,
         std::nullopt, "", "", list_ok, list_out},
        {"ready to play", content::content_list(ContentList::ReadyToPlay, 6, -1), "GET", "/api/v1/ready-to-play",
         paging, false, std::nullopt, "", "", list_ok, list_out},
        {"recently voted", content::content_list(ContentList::RecentlyVoted, 6, -1), "GET", "/api/v1/recently-voted",
         paging, false, std::nullopt, "", "", list_ok, list_out},
        {"top voted", content::content_list(ContentList::TopVoted, -2147483647 - 1, 2147483647), "GET",
         "/api/v1/top-votes", {{"limit", "-2147483648"}, {"offset", "2147483647"}}, false, std::nullopt, "", "",
         "{" + kOk + R"(,"song_providers":[]})", "{" + kOk + R"(,"song_providers":[]})"},
        {"my votes", content::content_list(ContentList::MyVotes, 6, -1, kToken), "GET", "/api/v1/my-votes", paging,
         true, std::nullopt, "", "", list_ok, list_out},
        {"song bridge detail", content::song_bridge_detail("4\"2/ #?"), "GET",
         "/api/v1/song-bridge/4%222%2F%20%23%3F/detail", {}, false, std::nullopt, content,
         R"(Song provider id: "4\"2/ #?")", song_ok, song_out},
        // Dot segments stay literal: the backend sees the id, not a shorter path.
        {"song bridge detail of ..", content::song_bridge_detail(".."), "GET", "/api/v1/song-bridge/%2E%2E/detail",
         {}, false, std::nullopt, content, R"(Song provider id: "..")", song_ok, song_out},
        {"song bridge detail of .", content::song_bridge_detail("."), "GET", "/api/v1/song-bridge/%2E/detail", {},
         false, std::nullopt, content, R"(Song provider id: ".")", song_ok, song_out},
        {"song bridge vote", content::song_bridge_vote(-7, VoteType::Down, kToken), "POST",
         "/api/v1/song-bridge/-7/vote", {}, true, R"({"vote_type":"down","provider_id":-7})", content,
         "Song provider id: -7", song_ok, song_out},
        {"quorum without bypass", content::song_bridge_quorum(42, kToken, std::nullopt), "POST",
         "/api/v1/song-bridge/42/quorum", {}, true, std::nullopt, "", "",
         "{" + kOk + R"(,"song_provider":)" + kProvider + "}", "{" + kOk + R"(,"song_provider":)" + kProviderOut + "}"},
        {"quorum with bypass false", content::song_bridge_quorum(42, kToken, false), "POST",
         "/api/v1/song-bridge/42/quorum", {}, true, R"({"bypass":false})", "", "",
         "[0,\"ok\"," + kProvider + "]", "{" + kOk + R"(,"song_provider":)" + kProviderOut + "}"},
        {"audio file detail", content::audio_file_detail("a b/é", kToken), "GET", "/api/v1/audio-file/a%20b%2F%C3%A9",
         {}, true, std::nullopt, content, "Getting audio info: a b/é", "{" + kOk + R"(,"audio_file":)" + kAudio + "}",
         "{" + kOk + R"(,"audio_file":)" + kAudioOut + "}"},
        {"search", content::search("rock & roll #1 100% a+b=c é"), "GET", "/api/v1/search",
         {{"limit", "10"}, {"offset", "0"}, {"q", "rock & roll #1 100% a+b=c é"}}, false, std::nullopt, "", "",
         "{" + kOk + R"(,"results":[)" + kProvider + "]}", "{" + kOk + R"(,"results":[)" + kProviderOut + "]}"},
        {"search for nothing", content::search(""), "GET", "/api/v1/search",
         {{"limit", "10"}, {"offset", "0"}, {"q", ""}}, false, std::nullopt, "", "", "{" + kOk + R"(,"results":[]})",
         "{" + kOk + R"(,"results":[]})"},
        {"list favorites", favorites::list_favorites(kToken), "GET", "/api/v1/favorite-audio-files", {}, true,
         std::nullopt, favorites, "Getting favorites.", "{" + kOk + R"(,"audio_files":[)" + kAudio + "]}",
         "{" + kOk + R"(,"audio_files":[)" + kAudioOut + "]}"},
        {"add favorite", favorites::add_favorite("42", kToken), "POST", "/api/v1/favorite-audio-files", {}, true,
         R"({"id":"42"})", favorites, R"(Adding favorite: "42")", toggle_ok, toggle_out},
        {"remove favorite", favorites::remove_favorite("a/\"b", kToken), "DELETE",
         "/api/v1/favorite-audio-files/a%2F%22b", {}, true, std::nullopt, favorites, R"(Removing favorite: "a/\"b")",
         toggle_ok, toggle_out},
        {"remove favorite ..", favorites::remove_favorite("..", kToken), "DELETE", "/api/v1/favorite-audio-files/%2E%2E",
         {}, true, std::nullopt, favorites, R"(Removing favorite: "..")", toggle_ok, toggle_out},
    };
}

class Endpoints : public testing::Test {
protected:
    void SetUp() override {
        settings_.api_host = backend_.host();
        settings_.client_secret = kSecret;
        settings_.ca_file = backend_.ca_file();
    }

    // "ok <answer>" or the error object the commands answer.
    std::string send(const BackendRequest& request) {
        try {
            return "ok " + send_request(settings_, request);
        } catch (const ApiError& e) {
            return e.to_json();
        }
    }

    static void expect_no_secret(const logging::Capture& capture) {
        for (const char* secret : {kSecret, kToken, kPassword})
            EXPECT_FALSE(capture.contains(secret)) << capture.text();
    }

    fake_backend::FakeBackend backend_;
    BackendSettings settings_;
};

Pairs sorted(Pairs pairs) {
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

TEST_F(Endpoints, RequestAsTheBackendSeesItAndTheAnswer) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        backend_.clear_requests();
        backend_.answer(c.method, c.target_path, {.body = c.answer_body});
        logging::Capture capture;
        EXPECT_EQ(send(c.request), "ok " + c.answer);
        const auto requests = backend_.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target.substr(0, r.target.find('?')), c.target_path);
        Pairs query = c.query;
        query.emplace_back("client_id", "quillmark");
        query.emplace_back("client_secret", kSecret);
        EXPECT_EQ(sorted(r.query_pairs()), sorted(query));
        if (c.bearer)
            EXPECT_EQ(r.headers.get_all("Authorization"),
                      std::vector<std::string_view>{std::string_view("Bearer sentinel-token-42")});
        else
            EXPECT_FALSE(r.headers.contains("Authorization"));
        if (c.body) {
            EXPECT_EQ(r.body, *c.body);
            EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(r.body, "");
            EXPECT_FALSE(r.headers.contains("Content-Type"));
        }
        std::vector<std::string> lines;
        for (const auto& e : capture.entries()) {
            EXPECT_EQ(e.level, logging::Level::Debug);
            lines.push_back(e.target + " " + e.message);
        }
        EXPECT_EQ(lines, c.log_target.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.log_target + " " + c.log});
        expect_no_secret(capture);
    }
}

// The frame's outcomes other than success, for every endpoint: the answer
// and the shared sender's Error lines (prefixes).
TEST_F(Endpoints, FailureOutcomesOfEveryEndpoint) {
    struct Outcome {
        std::string name;
        int status;
        std::string body;  // "%" stands for the endpoint's good body
        std::string answer;
        std::vector<std::string> log;
    };
    const Outcome outcomes[] = {
        {"201 with the record", 201, "%", R"({"error_code":2,"message":"Failed to parse response."})",
         {"Failed to get response: 201", "Failed to parse error response: "}},
        {"204 without a body", 204, "", R"({"error_code":2,"message":"Failed to parse response."})",
         {"Failed to get response: 204", "Failed to parse error response: "}},
        {"200 without a body", 200, "", R"({"error_code":2,"message":"EOF while parsing a value at line 1 column 0"})",
         {"Failed to parse response: "}},
        {"200 with text after the record", 200, "% x", "", {"Failed to parse response: "}},
        {"error body with extra members", 401, R"({"x":[1],"error_code":1001,"message":"Invalid credentials."})",
         R"({"error_code":1001,"message":"Invalid credentials."})",
         {"Failed to get response: 401", "Error response: Error { error_code: InvalidCredentials, "}},
        {"error body passed through", 404, R"({"error_code":3004,"message":"Not in your list."})",
         R"({"error_code":3004,"message":"Not in your list."})",
         {"Failed to get response: 404", "Error response: Error { error_code: FavoriteNotFound, "}},
        {"error body with an unknown code", 422, R"({"error_code":1007,"message":"x"})",
         R"({"error_code":2,"message":"Failed to parse response."})",
         {"Failed to get response: 422", "Failed to parse error response: "}},
        {"error body with code 9999", 500, R"({"error_code":9999,"message":"x"})",
         R"({"error_code":2,"message":"Failed to parse response."})",
         {"Failed to get response: 500", "Failed to parse error response: "}},
        {"HTML error page", 502, "<html>", R"({"error_code":2,"message":"Failed to parse response."})",
         {"Failed to get response: 502", "Failed to parse error response: "}},
    };
    for (const Case& c : cases()) {
        for (const Outcome& o : outcomes) {
            SCOPED_TRACE(c.name + ": " + o.name);
            std::string body = o.body;
            if (const auto at = body.find('%'); at != std::string::npos) body.replace(at, 1, c.answer_body);
            backend_.answer(c.method, c.target_path, {.status = o.status, .body = body});
            logging::Capture capture;
            const std::string got = send(c.request);
            if (o.answer.empty())
                EXPECT_EQ(got.substr(0, 28), R"({"error_code":2,"message":"t)") << got;  // trailing characters
            else
                EXPECT_EQ(got, o.answer);
            std::vector<std::string> errors;
            for (const auto& e : capture.entries()) {
                if (e.level != logging::Level::Error) continue;
                EXPECT_EQ(e.target, "crate_networking::network::shared");
                errors.push_back(e.message);
            }
            ASSERT_EQ(errors.size(), o.log.size()) << capture.text();
            for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].substr(0, o.log[i].size()), o.log[i]);
            expect_no_secret(capture);
        }
    }
}

TEST_F(Endpoints, NothingIsSentWhenTheRequestCannotBeMade) {
    // A token that cannot stand in a header value.
    const std::string bad = std::string(kToken) + "\r\nX-Injected: 1";
    const BackendRequest requests[] = {
        account::balance(bad), account::edit_profile(bad, "u", "n", "a"), onboarding::create_username(bad, "u"),
        content::content_list(content::ContentList::MyVotes, 1, 0, bad), favorites::add_favorite("1", bad),
        account::logout(bad)};
    for (const BackendRequest& r : requests) {
        logging::Capture capture;
        EXPECT_EQ(send(r), R"({"error_code":3,"message":"Failed to get response."})");
        EXPECT_TRUE(capture.contains("Failed to get response: ")) << capture.text();
        expect_no_secret(capture);
    }
    EXPECT_TRUE(backend_.requests().empty());

    // Nothing listens.
    settings_.api_host = "127.0.0.1:" + std::to_string(pv_testing::free_loopback_port());
    logging::Capture capture;
    EXPECT_EQ(send(content::search("x")), R"({"error_code":3,"message":"Failed to get response."})");
    expect_no_secret(capture);
}

TEST_F(Endpoints, EmptyIdNeverRemovesTheWholeCollection) {
    backend_.answer("DELETE", "/api/v1/favorite-audio-files", {.body = "{}"});
    backend_.answer("DELETE", "/api/v1/favorite-audio-files/", {.body = "{}"});
    try {
        favorites::remove_favorite("", kToken);
        ADD_FAILURE() << "built";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.to_json(), R"({"error_code":5,"message":"Invalid parameters."})");
    }
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(Endpoints, EmptyTokensStillSendTheHeader) {
    backend_.answer("GET", "/api/v1/my-votes", {.body = "{" + kOk + R"(,"song_providers":[]})"});
    EXPECT_EQ(send(content::content_list(content::ContentList::MyVotes, 1, 0, "")),
              "ok {" + kOk + R"(,"song_providers":[]})");
    EXPECT_EQ(backend_.last_request()->headers.get("Authorization"), "Bearer");
}

}  // namespace
