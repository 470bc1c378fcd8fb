// What a user does with the application, end to end: the page in the
// program's real window calls the real commands, which reach the fake
// backend through the backend client over TLS. One program start per
// scenario; each leaves screenshots in build/front/e2e-screens.

#include "front/tests/e2e/e2e.hpp"
#include "tools/fake_hub/fake_hub.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_autoencoder.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_flux.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_text_encoders.hpp"

#include <nlohmann/json.hpp>

namespace e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kOk = R"("code":0,"message":"ok")";

// The onboarding record as the backend sends it.
std::string flags(bool confirmed, bool password, bool username) {
    return std::string(R"({"email_is_confirmed":)") + (confirmed ? "true" : "false") + R"(,"password_is_set":)" +
           (password ? "true" : "false") + R"(,"username_is_set":)" + (username ? "true" : "false") +
           R"(,"need_onboarding_google":false,"need_onboarding_spotify":false,"need_onboarding_apple":false})";
}

std::string onboarding(bool confirmed, bool password, bool username) {
    return "{" + kOk + R"(,"onboarding":)" + flags(confirmed, password, username) + "}";
}

// One request on 127.0.0.1:port; answers the whole response.
std::string loopback_request(int port, const std::string& request) {
    return pv_testing::loopback_exchange(port, request).value_or("cannot connect");
}

// What the system browser does with the provider's redirect to the local
// listener: loads the page, whose script reports the page's address back
// from the page's own origin.
std::string browser_visit(int port, const std::string& target) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string page =
        loopback_request(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    if (page.find("Done!") == std::string::npos) return "no completion page: " + page;
    const std::string href = "http://" + host + target;
    const std::string reported = loopback_request(
        port, "POST /__shell_oauth_redirect HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                  "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(href.size()) + "\r\n\r\n" + href);
    return reported.substr(0, reported.find("\r\n"));
}

TEST_F(EndToEnd, ColdStartSignedOutShowsTheCatalog) {
    E2E_START();
    E2E_RUN({
        {See, "main h1", "My Imagenation 🎨"},
        {See, "main", "Login to pictova your playlist."},
        {See, "[data-testid=balance-chip]", "0 Gm"},
        {See, "[data-testid=tab-login]", ""},
        {See, "[data-testid=song-card]", "Hysteria"},
        {See, "[data-testid=song-card]", "Blue Monday"},
        {See, "[data-testid=song-card]", "Starlight"},
        {Shot, "", "home-signed-out"},
        // The first row's "See All": the whole list, paged.
        {Click, "main button", "See All"},
        {See, "main", "Songs that have received the most recent votes"},
        {See, "[data-testid=song-card]", "Hysteria"},
        {Shot, "", "list-recently-voted"},
    });
    EXPECT_EQ(path(), "/recently-voted");
    // The client registered itself, and the catalogue came through the backend client.
    ASSERT_TRUE(wait_requests("POST", "/api/v1/setup-client"));
    const auto carousel = requests("GET", "/api/v1/carousel");
    ASSERT_FALSE(carousel.empty());
    EXPECT_EQ(carousel[0].query_values("limit"), std::vector<std::string>{"6"});
    EXPECT_EQ(carousel[0].query_values("offset"), std::vector<std::string>{"0"});
    EXPECT_EQ(carousel[0].query_values("client_secret"), std::vector<std::string>{"e2e-client-secret"});
    EXPECT_FALSE(carousel[0].headers.contains("Authorization"));
    EXPECT_TRUE(requests("GET", "/api/v1/my-votes").empty()) << "signed out, nobody's votes are asked for";
}

TEST_F(EndToEnd, ColdStartWithAStoredLoginIsSignedIn) {
    E2E_START(true);
    E2E_RUN({
        {See, "main h1", "Welcome"},
        {See, "main", "Visualize your music"},
        {See, "[data-testid=balance-chip]", "1,250 gm"},
        {See, "[data-testid=tab-profile]", ""},
        {See, "main", "My Votes"},
        {See, "[data-testid=song-card]", "Blue Monday"},
        {Shot, "", "home-signed-in"},
    });
    ASSERT_TRUE(wait_requests("GET", "/api/v1/my-votes"));
    EXPECT_EQ(requests("GET", "/api/v1/my-votes")[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(EndToEnd, ColdStartWithAStoredLoginWithoutTokenIsSignedOut) {
    pv_testing::write_text(data_dir() / ".pictova.dat",
                           R"({"login_response": {"access_token": null, "user": {"id": 42, "name": "Maya Putri"}}})");
    E2E_START();
    E2E_RUN({
        {See, "main h1", "My Imagenation 🎨"},
        {See, "[data-testid=tab-login]", ""},
        {See, "[data-testid=balance-chip]", "0 Gm"},
    });
    EXPECT_TRUE(requests("GET", "/api/v1/my-votes").empty());
}

TEST_F(EndToEnd, SignInWithPassword) {
    backend_.answer("POST", "/api/v1/login",
                    {.status = 401, .body = R"({"error_code":1001,"message":"Invalid credentials."})"});
    E2E_START();
    E2E_RUN({
        {Click, "[data-testid=tab-login]", ""},
        {See, "main", "Welcome back to Pictova AI"},
        {Type, "input[type=email]", "maya@example.com"},
        {Type, "input[type=password]", "wrong-password"},
        {Click, "[data-testid=login-submit]", ""},
        {See, "body", "InvalidCredentials error: Invalid credentials."},
        {Shot, "", "sign-in-refused"},
    });
    EXPECT_EQ(path(), "/login");
    backend_.load_table(kBaseTable);
    E2E_RUN({
        {Type, "input[type=password]", "right-password"},
        {Click, "[data-testid=login-submit]", ""},
        {See, "body", "Login successful!"},
        {See, "main h1", "Welcome"},
        {See, "[data-testid=balance-chip]", "1,250 gm"},
        {Shot, "", "sign-in-done"},
    });
    const auto logins = requests("POST", "/api/v1/login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(Json::parse(logins[1].body), Json::parse(R"({"username":"maya@example.com","password":"right-password"})"));
    // The session is kept for the next start.
    EXPECT_TRUE(pv_testing::eventually(
        [&] {
            std::error_code ec;
            return std::filesystem::exists(data_dir() / ".pictova.dat", ec) &&
                   pv_testing::read_text(data_dir() / ".pictova.dat").find(kToken) != std::string::npos;
        },
        30s));
}

TEST_F(EndToEnd, RegistrationForm) {
    backend_.answer("POST", "/api/v1/register", {.body = "{" + kOk + "}"});
    E2E_START();
    E2E_RUN({
        {Go, "", "/register"},
        {See, "main", "Create your account"},
        {Type, "main input[placeholder='Enter your full name']", "Nia Rahma"},
        {Type, "main input[type=email]", "nia@example.com"},
        {Type, "main input[type=password]", "abc12"},
        {Click, "main form button[type=submit]", "Register"},
        {See, "main", "Password must be at least 6 characters"},
    });
    EXPECT_TRUE(requests("POST", "/api/v1/register").empty()) << "a short password is refused before sending";
    E2E_RUN({
        {Type, "main input[type=password]", "abc123"},
        {Click, "main form button[type=submit]", "Register"},
        {See, "[data-testid=register-success]", "Success"},
        {See, "[data-testid=register-success]",
         "Thank you for signing up. You will receive an email shortly. Also check your spam folder."},
        {Shot, "", "register-done"},
    });
    const auto registered = requests("POST", "/api/v1/register");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(Json::parse(registered[0].body),
              Json::parse(R"({"name":"Nia Rahma","email":"nia@example.com","password":"abc123"})"));
}

TEST_F(EndToEnd, OnboardingWizardAfterAProviderSignIn) {
    backend_.answer("POST", "/api/v1/oauth",
                    {.body = "{" + kOk + R"(,"auth":{"user":{"id":77,"email":"new@example.com","name":"Nia",)"
                             R"("gravatar_url":"/avatar/kita-tertawa-3446.png","followers_count":0,"following_count":0,)"
                             R"("favorite_audio_files":[]},"onboarding":)" + flags(false, false, false) + "}}"});
    backend_.answer("POST", "/api/v1/onboarding/check-confirmed-email", {.body = onboarding(true, false, false)});
    backend_.answer("POST", "/api/v1/onboarding/create-password", {.body = onboarding(true, true, false)});
    backend_.answer("POST", "/api/v1/onboarding/create-username", {.body = onboarding(true, true, true)});
    E2E_START();
    E2E_RUN({
        {Go, "", "/register"},
        {See, "main", "Create your account"},
        {See, "[data-testid=oauth-spotify]", ""},
    });
    // The provider's page is outside this machine: the test plays the system
    // browser and sends the redirect to the listener the sign-in button starts.
    // The page subscribes to the listener's event as the screen opens; a
    // redirect that came before is tried again.
    bool sent = false;
    for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
        // Other tests may hold the listener's few ports for a moment.
        std::string started;
        ASSERT_TRUE(pv_testing::eventually(
            [&] { return (started = invoke("start_server")).rfind("ok ", 0) == 0; }, 60s))
            << started;
        const int port = std::stoi(started.substr(3));
        EXPECT_EQ(browser_visit(port, "/?email=new%40example.com&name=Nia&access_token=provider-token&"
                                      "provider=spotify&provider_account_id=sp-77"),
                  "HTTP/1.1 200 OK");
        sent = pv_testing::eventually([&] { return !requests("POST", "/api/v1/oauth").empty(); }, 10s);
    }
    ASSERT_TRUE(sent) << page_state() << "\n" << backend_and_log();
    E2E_RUN({
        {See, "[data-testid=onboarding-step-1]", "Let's get started!"},
        {See, "main", "100"},
        {Shot, "", "onboarding-confirm"},
        {Click, "main button", "Continue"},
        {See, "[data-testid=onboarding-step-2]", "Set Password"},
        {Type, "[data-testid=onboarding-step-2] input[type=password]", "secret-one", 0},
        {Type, "[data-testid=onboarding-step-2] input[type=password]", "secret-two", 1},
        {Click, "[data-testid=onboarding-step-2] button[type=submit]", ""},
        {See, "main", "Passwords do not match"},
        {Shot, "", "onboarding-password-mismatch"},
        {Type, "[data-testid=onboarding-step-2] input[type=password]", "secret-one", 1},
        {Click, "[data-testid=onboarding-step-2] button[type=submit]", ""},
        {See, "[data-testid=onboarding-step-3]", "Set Username"},
        {Type, "[data-testid=onboarding-step-3] input", "nia-77"},
        {Click, "[data-testid=onboarding-step-3] button[type=submit]", ""},
        {See, "main", "Username can only contain letters, numbers, and underscores"},
        {Shot, "", "onboarding-username-refused"},
        {Type, "[data-testid=onboarding-step-3] input", "nia_77"},
        {Click, "[data-testid=onboarding-step-3] button[type=submit]", ""},
        {See, "[data-testid=onboarding-step-4]", "You're done!"},
        {See, "[data-testid=balance-chip]", "1,250 gm"},
        {Shot, "", "onboarding-done"},
        {Click, "main button", "My Profile"},
        {See, "main h1", "Welcome"},
    });
    // The provider's record went on to the backend unchanged, each step once.
    const auto oauth = requests("POST", "/api/v1/oauth");
    ASSERT_EQ(oauth.size(), 1u);
    EXPECT_EQ(Json::parse(oauth[0].body)["account"]["providerAccountId"], "sp-77");
    EXPECT_EQ(requests("POST", "/api/v1/onboarding/check-confirmed-email").size(), 1u);
    const auto password = requests("POST", "/api/v1/onboarding/create-password");
    ASSERT_EQ(password.size(), 1u) << "a mismatch is refused before anything is sent";
    EXPECT_EQ(Json::parse(password[0].body), Json::parse(R"({"email":"new@example.com","password":"secret-one"})"));
    const auto login = requests("POST", "/api/v1/login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(Json::parse(login[0].body), Json::parse(R"({"username":"new@example.com","password":"secret-one"})"));
    const auto username = requests("POST", "/api/v1/onboarding/create-username");
    ASSERT_EQ(username.size(), 1u);
    EXPECT_EQ(Json::parse(username[0].body), Json::parse(R"({"username":"nia_77"})"));
    EXPECT_EQ(username[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(EndToEnd, SongScreenAndVoting) {
    E2E_START(true);
    E2E_RUN({
        {Click, "[data-testid=song-card]", "Blue Monday"},
        {See, ".song-screen h1", "Blue Monday"},
        {See, "[data-testid=net]", "+1"},
        {Shot, "", "song"},
        {Click, "[data-testid=vote-up]", ""},
        {See, "[data-testid=net]", "+2"},
        {Shot, "", "song-voted"},
        // The name leads to the song's details, read afresh.
        {Click, ".song-screen h1 a", "Blue Monday"},
        {See, "main", "PICTOVA AI · SONG_PROVIDER #3"},
        {See, "main", "VOTERS [1]"},
        {See, "main", "PENDING"},
        {Shot, "", "song-detail"},
    });
    EXPECT_EQ(path(), "/song-provider?songProviderId=3");
    // The id went from the query to the backend as it was, once per screen.
    EXPECT_EQ(requests("GET", "/api/v1/song-bridge/3/detail").size(), 2u);
    const auto votes = requests("POST", "/api/v1/song-bridge/3/vote");
    ASSERT_EQ(votes.size(), 1u);
    EXPECT_EQ(Json::parse(votes[0].body), Json::parse(R"({"vote_type":"up","provider_id":3})"));
    EXPECT_EQ(votes[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(EndToEnd, SignedOutVoteAsksForTheLogin) {
    E2E_START();
    E2E_RUN({
        {Click, "[data-testid=song-card]", "Hysteria"},
        {See, ".song-screen h1", "Blue Monday"},
        {See, "main", "Please log in to see your artworks"},
        {Click, "[data-testid=vote-down]", ""},
        {See, "body", "You need to log in."},
        {See, "main", "Welcome back to Pictova AI"},
        {Shot, "", "vote-signed-out"},
    });
    EXPECT_EQ(path(), "/login");
    EXPECT_EQ(script("return window.scrollY;"), "0") << "the sign-in screen opens at its top";
    EXPECT_TRUE(requests("POST", "/api/v1/song-bridge/3/vote").empty());
}

TEST_F(EndToEnd, FavouritesAndSearch) {
    E2E_START(true);
    E2E_RUN({
        {Go, "", "/favorites"},
        {See, "main", "Blue Monday Live"},
        {Shot, "", "favourites"},
        {Click, "[data-testid=tab-search]", ""},
        {Type, "main input", "hys"},
        {See, "[data-testid=song-card]", "Hysteria"},
        {Shot, "", "search-results"},
    });
    const auto favourites = requests("GET", "/api/v1/favorite-audio-files");
    ASSERT_EQ(favourites.size(), 1u);
    EXPECT_EQ(favourites[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
    const auto searches = requests("GET", "/api/v1/search");
    ASSERT_FALSE(searches.empty());
    EXPECT_EQ(searches.back().query_values("q"), std::vector<std::string>{"hys"});

    backend_.answer("GET", "/api/v1/search", {.body = "{" + kOk + R"(,"results":[]})"});
    E2E_RUN({
        {Type, "main input", "zzzz"},
        {See, "main", "No songs found"},
        {Gone, "[data-testid=song-card]", ""},
        {Shot, "", "search-empty"},
    });
    backend_.answer("GET", "/api/v1/search", {.status = 500, .body = "<html>down</html>", .content_type = "text/html"});
    E2E_RUN({
        {Type, "main input", "muse"},
        {See, "main", "Search failed. Please try again."},
    });
}

TEST_F(EndToEnd, GlimmetsHistoryAndProfileEdit) {
    backend_.answer("GET", "/api/v1/glimmet-transactions",
                    {.body = "{" + kOk + R"(,"summary":{"transactions":[{"id":9,"amount":100,"formatted_amount":"+100",)"
                             R"("transaction_type":"earned","description":"Claimed a song cover","balance_after":1250,)"
                             R"("created_at":"2025-05-04T09:30:00Z","credit":true,"debit":false}],)"
                             R"("current_balance":1250,"total_pages":1,"current_page":1,"total_count":1}})"});
    backend_.answer("POST", "/api/v1/profile/edit",
                    {.body = "{" + kOk + R"(,"user":{"id":42,"email":"maya@example.com","username":"mayap",)"
                             R"("name":"Maya P.","gravatar_url":"/avatar/kelana-8138.png","followers_count":12,)"
                             R"("following_count":3,"about":"Covers.","favorite_audio_files":[],"glimmet_balance":1250}})"});
    E2E_START(true);
    E2E_RUN({
        {Click, "[data-testid=balance-chip]", ""},
        {See, "main h1", "Glimmets"},
        {See, "main", "Claimed a song cover"},
        {See, "main", "Earned"},
        {See, "main", "Showing 1 of 1 transactions"},
        {Shot, "", "glimmets"},
        {Go, "", "/profile/edit"},
        {See, "main", "Edit Profile"},
    });
    EXPECT_EQ(script("return Array.from(document.querySelectorAll('main form input')).map(function (e) { return e.value; });"),
              R"(["mayap","Maya Putri","Cover art for every playlist."])");
    E2E_RUN({
        {Type, "main form input", "Maya P.", 1},
        {Type, "main form input", "Covers.", 2},
        {Click, "main form button[type=submit]", "Update"},
        {See, "body", "Profile updated"},
        {See, "main h1", "Welcome"},
    });
    const auto transactions = requests("GET", "/api/v1/glimmet-transactions");
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(transactions[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
    const auto edits = requests("POST", "/api/v1/profile/edit");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(Json::parse(edits[0].body), Json::parse(R"({"name":"Maya P.","username":"mayap","about":"Covers."})"));
    EXPECT_EQ(edits[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(EndToEnd, PasswordResetAndConfirmationRequestsReportFailures) {
    backend_.answer("POST", "/api/v1/reset_password_instructions",
                    {.status = 404, .body = R"({"error_code":1000,"message":"User not found."})"});
    backend_.answer("POST", "/api/v1/resend_confirmation_email",
                    {.status = 404, .body = R"({"error_code":1000,"message":"User not found."})"});
    E2E_START();
    E2E_RUN({
        {Click, "[data-testid=tab-login]", ""},
        {Click, "main a", "Reset password"},
        {See, "main h1", "Forgot Password?"},
        {Type, "input[type=email]", "who@example.com"},
        {Click, "main button[type=submit]", ""},
        {See, "[data-testid=request-outcome]", "We could not send the reset instructions"},
        {Shot, "", "forgot-password-failed"},
    });
    backend_.answer("POST", "/api/v1/reset_password_instructions",
                    {.body = R"({"code":0,"message":"Reset instructions sent to who@example.com."})"});
    E2E_RUN({
        {Click, "main button[type=submit]", ""},
        {See, "[data-testid=request-outcome]", "Reset instructions sent to who@example.com."},
        {Go, "", "/resend-confirmation-email"},
        {See, "main h1", "Resend Confirmation Email"},
        {Type, "input[type=email]", "who@example.com"},
        {Click, "main button[type=submit]", ""},
        {See, "[data-testid=request-outcome]", "We could not send the confirmation email"},
        {Shot, "", "resend-confirmation-failed"},
    });
    EXPECT_EQ(requests("POST", "/api/v1/reset_password_instructions").size(), 2u);
    ASSERT_EQ(requests("POST", "/api/v1/resend_confirmation_email").size(), 1u);
    EXPECT_EQ(Json::parse(requests("POST", "/api/v1/resend_confirmation_email")[0].body),
              Json::parse(R"({"username":"who@example.com"})"));
}

TEST_F(EndToEnd, SettingsLanguageAndLogOut) {
    E2E_START(true);
    E2E_RUN({
        {Click, "[data-testid=tab-profile]", ""},
        {See, "main", "Maya Putri"},
        {See, "main", "Own Profile"},
        {See, "main .settings-entries", "Cleanup"},
        {See, "main .settings-entries", "App Info"},
        {See, "main .settings-entries", "Account Deletion"},
        {Gone, "main .settings-entries", "Local Models"},
        {Gone, "main .settings-entries", "Pikto"},
        {Shot, "", "profile-settings"},
        {Click, "[data-testid=language-select]", ""},
        {Click, "[role=option]", "Svenska"},
        {See, "main", "Logga ut"},
        {See, "main .settings-entries", "Rensning"},
        {Shot, "", "profile-settings-sv"},
    });
    EXPECT_EQ(script("return localStorage.getItem('quillmark-locale');"), "\"sv\"");
    EXPECT_EQ(script("return document.documentElement.lang;"), "\"sv\"");
    EXPECT_EQ(requests("GET", "/api/v1/profile/42").size(), 1u);
    E2E_RUN({
        {Click, "[data-testid=language-select]", ""},
        {Click, "[role=option]", "English"},
        {See, "main", "Log Out"},
        {Click, "main .settings-entries a", "App Info"},
        {See, "[data-testid='info-Installation id']", "-"},
        {Shot, "", "app-info"},
        {Click, "[data-testid=tab-profile]", ""},
        {Click, "main button", "Log Out"},
        {See, "main h1", "My Imagenation 🎨"},
        {See, "[data-testid=tab-login]", ""},
    });
    ASSERT_EQ(requests("DELETE", "/api/v1/logout").size(), 1u);
    EXPECT_EQ(requests("DELETE", "/api/v1/logout")[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
    // Signed out for good: the stored session is gone.
    EXPECT_TRUE(pv_testing::eventually(
        [&] { return pv_testing::read_text(data_dir() / ".pictova.dat").find(kToken) == std::string::npos; }, 30s));
}

TEST_F(EndToEnd, AccountDeletion) {
    backend_.answer("GET", "/api/v1/profile/76",
                    {.body = "{" + kOk + R"(,"user":{"id":76,"email":"agent@example.com","username":"pictova_ai",)"
                             R"("name":"Pictova AI","gravatar_url":"/avatar/pikto.png","followers_count":3021,)"
                             R"("following_count":0,"favorite_audio_files":[]}})"});
    backend_.answer("DELETE", "/api/v1/delete_account", {.body = "{" + kOk + "}"});
    E2E_START(true);
    E2E_RUN({
        {Click, "[data-testid=tab-profile]", ""},
        {Click, "main .settings-entries a", "Account Deletion"},
        {See, "main", "Account Deletion Warning"},
        {See, "main a", "@pictova_ai"},
    });
    EXPECT_EQ(script("return document.querySelector('main form button[type=submit]').disabled;"), "true")
        << "no password, no deletion";
    E2E_RUN({
        {Type, "main form input[type=password]", "my-password"},
        {Shot, "", "account-deletion"},
        {Click, "main form button[type=submit]", "Delete Account"},
        {See, "main h1", "My Imagenation 🎨"},
        {See, "[data-testid=tab-login]", ""},
    });
    const auto deletions = requests("DELETE", "/api/v1/delete_account");
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(Json::parse(deletions[0].body), Json::parse(R"({"password":"my-password"})"));
    EXPECT_EQ(deletions[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_TRUE(pv_testing::eventually(
        [&] { return pv_testing::read_text(data_dir() / ".pictova.dat").find(kToken) == std::string::npos; }, 30s));
}

TEST_F(EndToEnd, LocalGalleryAndCleanUp) {
    E2E_START(true);
    // Two generated pictures on disk and one picture the page ships.
    const auto images = data_dir() / "images";
    std::filesystem::create_directories(images);
    const std::string picture = session_->screenshot();
    for (const char* name : {"image-generation-1.png", "image-generation-2.png"})
        pv_testing::write_text(images / name, picture);
    const std::string seeded = invoke(
        "save_local_artworks",
        Json({{"artworks",
               Json::array({
                   {{"id", 1}, {"user_id", 42}, {"prompt", "a neon night drive"}, {"artwork_kind", "poster"},
                    {"artworkable_id", 3}, {"artworkable_type", "SongProvider"},
                    {"image_url", "file:" + (images / "image-generation-1.png").string()},
                    {"created_at", "2025-05-03T10:00:00Z"}},
                   {{"id", 2}, {"user_id", 42}, {"prompt", "a quiet harbour"}, {"artwork_kind", "poster"},
                    {"artworkable_id", 3}, {"artworkable_type", "SongProvider"},
                    {"image_url", "file:" + (images / "image-generation-2.png").string()},
                    {"created_at", "2025-05-03T11:00:00Z"}},
                   {{"id", 3}, {"user_id", 42}, {"prompt", "the shipped cover"}, {"artwork_kind", "poster"},
                    {"artworkable_id", 4}, {"artworkable_type", "SongProvider"}, {"image_url", "/pictova.jpg"},
                    {"created_at", "2025-05-03T12:00:00Z"}},
               })}})
            .dump());
    ASSERT_EQ(seeded.rfind("ok", 0), 0u) << seeded;
    E2E_RUN({
        {Go, "", "/song-provider/artworks"},
        {See, "[data-testid=artwork-card]", "a neon night drive"},
        {See, "[data-testid=artwork-card]", "a quiet harbour"},
        {See, "[data-testid=artwork-card]", "the shipped cover"},
        {Shot, "", "gallery"},
        {Click, "[data-testid=artwork-card] button", "Delete"},
        {See, "[role=alertdialog]", "Delete artwork?"},
        {Click, "[role=alertdialog] button", "Delete"},
        {See, "body", "Artwork deleted"},
        {Gone, "[data-testid=artwork-card]", "a neon night drive"},
        {Go, "", "/cleanup"},
        {See, "main", "Cache Cleanup Warning"},
        {Type, "[data-testid=cleanup-input]", "Delete"},
        {Shot, "", "cleanup"},
        {Click, "[data-testid=cleanup-submit]", ""},
        {See, "body", "Cache cleared successfully"},
        {See, "main h1", "Welcome"},
        {Go, "", "/song-provider/artworks"},
        {See, "[data-testid=artwork-card]", "the shipped cover"},
        {Gone, "[data-testid=artwork-card]", "a quiet harbour"},
        {Shot, "", "gallery-after-cleanup"},
    });
    EXPECT_FALSE(std::filesystem::exists(images));
}

TEST_F(EndToEnd, GenerationFollowedBySongScreenAndGallery) {
    // A tiny FLUX.1-schnell (and its text encoders) behind a fake hub.
    namespace flux = velto_nimbrel_core::diffusion_models::flux;
    const auto repos = dir_ / "repos";
    flux::testing::write_text_encoder_repos(repos, "tiny-owner");
    const auto model = repos / "black-forest-labs" / "FLUX.1-schnell";
    std::filesystem::create_directories(model / "transformer");
    std::filesystem::create_directories(model / "vae");
    pv_testing::write_text(model / "transformer" / "config.json",
                           R"({"in_channels": 64, "pooled_projection_dim": 10, "joint_attention_dim": 12,
                               "num_attention_heads": 24, "num_layers": 0, "num_single_layers": 0,
                               "guidance_embeds": false})");
    pv_testing::write_text(model / "vae" / "config.json",
                           R"({"in_channels": 3, "out_channels": 3, "block_out_channels": [4, 8], "layers_per_block": 1,
                               "latent_channels": 16, "scaling_factor": 0.3611, "shift_factor": 0.1159,
                               "norm_num_groups": 2})");
    auto weights = flux::testing::tiny_flux_weights(
        flux::FluxConfig{64, flux::testing::kClipWidth, flux::testing::kT5Width, 24, 0, 0, false}, {}, 5);
    for (auto& [k, v] : weights) v = v.to_dtype(tensor::DType::BF16);
    tensor::save_safetensors(weights, model / "flux1-schnell.safetensors");
    tensor::save_safetensors(flux::testing::tiny_autoencoder_weights({3, 3, {4, 8}, 1, 16, 0.3611, 0.1159, 2}, 6),
                             model / "ae.safetensors");
    fake_hub::FakeHub hub({.root = repos});
    extra_env_ = {{"HF_ENDPOINT", hub.endpoint()}, {"PICTOVA_T5_REPO_OWNER", "tiny-owner"}};

    E2E_START(true);
    E2E_RUN({
        {Go, "", "/imagen?songProviderId=3"},
        {See, ".song-screen h1", "Blue Monday"},
    });
    // The imagine button is for macOS and iOS only; the page's script starts the generation.
    EXPECT_EQ(script("return document.querySelector('[data-testid=imagine]').disabled;"), "true");
    script("window.__SHELL__.invoke('generate', {songProviderId: 3, prompt: 'a red fox in the snow'}); return true;");
    ASSERT_TRUE(see("[data-testid=generation-banner]", "On the wall", std::chrono::seconds(120))) << last_error_;
    E2E_RUN({
        {Shot, "", "generation-completed"},
        {Go, "", "/song-provider/artworks"},
        {See, "[data-testid=artwork-card]", "a red fox in the snow"},
    });
    // The picture came through the local-file protocol and decoded.
    ASSERT_TRUE(pv_testing::eventually(
        [&] {
            return script("var i = document.querySelector('[data-testid=artwork-card] img');"
                          "return i && i.complete ? i.naturalWidth : 0;") != "0";
        },
        std::chrono::seconds(30)));
    E2E_RUN({{Shot, "", "gallery-generated"}});
    const std::string status = invoke("get_generation_status");
    EXPECT_NE(status.find(R"("status":"completed")"), std::string::npos) << status;
    EXPECT_NE(status.find((data_dir() / "images" / "image-generation-").string()), std::string::npos) << status;
}

TEST_F(EndToEnd, CleanUpConfirmation) {
    E2E_START(true);
    const auto images = data_dir() / "images";
    ASSERT_TRUE(pv_testing::eventually([&] { return std::filesystem::exists(images); }, 30s));
    pv_testing::write_text(images / "image-generation-1.png", "png");
    E2E_RUN({
        {Click, "[data-testid=tab-profile]", ""},
        {Click, "main .settings-entries a", "Cleanup"},
        {See, "main", "Cache Cleanup Warning"},
        {Type, "[data-testid=cleanup-input]", "delete "},
    });
    EXPECT_EQ(script("return document.querySelector('[data-testid=cleanup-submit]').disabled;"), "true");
    E2E_RUN({
        {Type, "[data-testid=cleanup-input]", "DELETE"},
        {Click, "[data-testid=cleanup-submit]", ""},
        {See, "body", "Cache cleared successfully"},
        {Shot, "", "cleanup-done"},
        {See, "main h1", "Welcome"},
    });
    EXPECT_FALSE(std::filesystem::exists(images / "image-generation-1.png"));
}

TEST_F(EndToEnd, DeepLinkOpensTheSong) {
    E2E_START();
    E2E_RUN({{See, "main h1", "My Imagenation 🎨"}});
    // A second launch with a link hands it to the running window and ends.
    for (const char* link : {"pictova://play/blue-monday-4", "pictova://open/blue-monday-3"}) {
        webdriver::Process second({.argv = {PICTOVA_BINARY, link},
                                   .env = app_env(),
                                   .unset_env = {"WAYLAND_DISPLAY"},
                                   .stdout_file = dir_ / "second.out",
                                   .stderr_file = dir_ / "second.err",
                                   .keep_fds = {}});
        ASSERT_TRUE(second.wait_for(60s).has_value()) << "the second launch did not end";
    }
    E2E_RUN({
        {See, ".song-screen h1", "Blue Monday"},
        {Shot, "", "deep-link-song"},
    });
    EXPECT_EQ(path(), "/imagen?songProviderId=3");
    EXPECT_TRUE(requests("GET", "/api/v1/song-bridge/4/detail").empty()) << "a link other than open is ignored";
}

}  // namespace
}  // namespace e2e
