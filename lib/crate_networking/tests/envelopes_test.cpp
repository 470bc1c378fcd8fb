// Envelopes and command results, onboarding and OAuth records, balance and
// transactions, client registration.

#include "lib/crate_networking/account/glimmets.hpp"
#include "lib/crate_networking/account/responses.hpp"
#include "lib/crate_networking/client_info/client_info.hpp"
#include "lib/crate_networking/content/responses.hpp"
#include "lib/crate_networking/favorites/responses.hpp"
#include "lib/crate_networking/onboarding/onboarding.hpp"
#include "lib/crate_networking/results.hpp"
#include "lib/crate_networking/tests/outcome.hpp"

#include <gtest/gtest.h>

namespace {

using namespace crate_networking;
using outcome::Case;

const std::string kUserMin =
    R"({"id":1,"email":"e@x","name":"N","gravatar_url":"g","followers_count":0,"following_count":0,"favorite_audio_files":[]})";
const std::string kUserMinOut =
    R"({"id":1,"email":"e@x","username":null,"name":"N","gravatar_url":"g","followers_count":0,)"
    R"("following_count":0,"about":null,"favorite_audio_files":[],"glimmet_balance":null})";
const std::string kFlags =
    R"({"email_is_confirmed":true,"password_is_set":false,"username_is_set":true,)"
    R"("need_onboarding_google":false,"need_onboarding_spotify":true,"need_onboarding_apple":false})";

template <class T>
void run(const Case* begin, const Case* end, T (*read)(std::string_view), std::string (*write)(const T&)) {
    for (const Case* c = begin; c != end; ++c) outcome::expect(outcome::of(c->input, read, write), *c);
}

TEST(Envelopes, ProfileAndLogin) {
    const Case profile[] = {
        {R"({"code":0,"message":"m"})", R"(ok {"code":0,"message":"m","user":null})"},
        {R"({"code":0,"message":"m","user":null})", R"(ok {"code":0,"message":"m","user":null})"},
        {R"({"status":"x","code":-1,"at":[1],"message":"m","user":)" + kUserMin + "}",
         R"(ok {"code":-1,"message":"m","user":)" + kUserMinOut + "}"},
        {R"([0,"m",null])", R"(ok {"code":0,"message":"m","user":null})"},
        {R"([0,"m"])", "invalid length 2, expected struct ProfileResponse with 3 elements at line 1 column 6"},
        {R"([0,"m",null,1])", "trailing characters"},
        {R"({"code":0,"user":null})", "missing field `message`"},
        {R"({"user":null})", "missing field `code`"},
        {R"({"code":0,"message":"a","message":"b"})", "duplicate field `message`"},
        {R"({"code":2147483648,"message":"m"})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"code":1.5,"message":"m"})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"code":0,"message":null})", "invalid type: null, expected a string"},
        {R"({"code":0,"message":"m","user":nulx})", "expected ident"},
        {R"("x")", "invalid type: string \"x\", expected struct ProfileResponse"},
        {R"({"code":0,"message":"m"} x)", "trailing characters at line 1 column 26"},
    };
    run(std::begin(profile), std::end(profile), deserialize_profile_response, serialize_profile_response);
    const Case login[] = {
        {R"({"code":0,"message":"m","access_token":null,"user":null})",
         R"(ok {"code":0,"message":"m","access_token":null,"user":null})"},
        {R"({"user":)" + kUserMin + R"(,"access_token":"t","message":"m","code":3})",
         R"(ok {"code":3,"message":"m","access_token":"t","user":)" + kUserMinOut + "}"},
        {R"({"code":0,"message":"m","access_token":5})", "invalid type: integer `5`, expected a string"},
        {R"([0,"m","t"])", "invalid length 3, expected struct LoginResponse with 4 elements"},
    };
    run(std::begin(login), std::end(login), deserialize_login_response, serialize_login_response);
    EXPECT_NO_THROW(deserialize_ignored_response(R"({"a":[1,{"b":2}],"c":null})"));
    EXPECT_NO_THROW(deserialize_ignored_response(" [] "));
    EXPECT_THROW(deserialize_ignored_response("[1]"), json::Error);
    EXPECT_THROW(deserialize_ignored_response(""), json::Error);
    EXPECT_THROW(deserialize_ignored_response("null"), json::Error);
}

TEST(Envelopes, OnboardingContentSongProviderFavorites) {
    const Case onboarding[] = {
        {R"({"code":0,"message":"m","onboarding":)" + kFlags + "}",
         R"(ok {"code":0,"message":"m","onboarding":)" + kFlags + "}"},
        {R"({"code":0,"message":"m","onboarding":null})", "invalid type: null, expected struct Onboarding"},
        {R"({"code":0,"message":"m"})", "missing field `onboarding`"},
        {R"([0,"m"])", "invalid length 2, expected struct OnboardingResponse with 3 elements"},
    };
    run(std::begin(onboarding), std::end(onboarding), deserialize_onboarding_response,
        serialize_onboarding_response);
    const Case content[] = {
        {R"({"code":0,"message":"m","song_providers":[]})", R"(ok {"code":0,"message":"m","song_providers":[]})"},
        {R"({"code":0,"message":"m","song_providers":null})", "invalid type: null, expected a sequence"},
        {R"({"code":0,"message":"m","song_providers":[{}]})", "missing field `id`"},
        {R"([0,"m"])", "invalid length 2, expected struct ContentResponse with 3 elements"},
    };
    run(std::begin(content), std::end(content), deserialize_content_response, serialize_content_response);
    const std::string provider =
        R"({"id":1,"name":"n","provider_id":"p","provider_type":"spotify","provider_url":"u",)"
        R"("audio_file_status":"idle","created_at":"c","updated_at":"d","claimed":false})";
    const std::string provider_out =
        R"({"id":1,"name":"n","description":null,"provider_id":"p","provider_type":"spotify","provider_url":"u",)"
        R"("image_url":null,"audio_file":null,"audio_file_status":"idle","created_at":"c","updated_at":"d",)"
        R"("claimed":false,"user_info":null,"artworks":null})";
    const std::string vote =
        R"({"id":1,"user_id":2,"song_provider_id":3,"vote_type":"down","voter_gravatar":"g","created_at":"c","updated_at":"d"})";
    const Case song[] = {
        {R"({"code":0,"message":"m","song_provider":)" + provider + R"(,"votes":[)" + vote + "]}",
         R"(ok {"code":0,"message":"m","song_provider":)" + provider_out + R"(,"votes":[)" + vote + "]}"},
        {R"({"code":0,"message":"m","song_provider":)" + provider + R"(,"votes":[]})",
         R"(ok {"code":0,"message":"m","song_provider":)" + provider_out + R"(,"votes":[]})"},
        {R"({"code":0,"message":"m","song_provider":)" + provider + R"(,"votes":null})",
         "invalid type: null, expected a sequence"},
        {R"({"code":0,"message":"m","song_provider":null,"votes":[]})",
         "invalid type: null, expected struct SongProvider"},
        {R"({"code":0,"message":"m","song_provider":)" + provider + R"(,"votes":[{"id":1}]})",
         "missing field `user_id`"},
        {R"([0,"m",)" + provider + "]", "invalid length 3, expected struct SongProviderResponse with 4 elements"},
    };
    run(std::begin(song), std::end(song), deserialize_song_provider_response, serialize_song_provider_response);
    const Case favorites[] = {
        {R"({"code":0,"message":"m","favorite_audio_files":[]})",
         R"(ok {"code":0,"message":"m","favorite_audio_files":[]})"},
        {R"({"code":0,"message":"m","favorite_audio_files":null})", "invalid type: null, expected a sequence"},
        {R"([0,"m"])", "invalid length 2, expected struct ToggleFavoriteResponse with 3 elements"},
    };
    run(std::begin(favorites), std::end(favorites), deserialize_toggle_favorite_response,
        serialize_toggle_favorite_response);
}

TEST(CommandResults, TextsAndEnhancedPrompt) {
    EXPECT_EQ(serialize_string_result("a\"b\\c\nd\x01"), R"("a\"b\\c\nd\u0001")");
    EXPECT_EQ(serialize_string_result(""), R"("")");
    EXPECT_EQ(serialize_enhanced_prompt({"seed", "a \"long\" prompt", ""}),
              R"({"seed_prompt":"seed","enhanced_prompt":"a \"long\" prompt","duration":""})");
    EXPECT_EQ(json::write(json::kind<GenerationStatus>(), GenerationStatus::Error), R"("error")");
    EXPECT_EQ(json::write(json::kind<GenerationStatus>(), GenerationStatus::Generating), R"("generating")");
    EXPECT_EQ(json::write(json::kind<PromptEnhancerStatus>(), PromptEnhancerStatus::Error), R"("error")");
    EXPECT_EQ(json::write(json::kind<PromptEnhancerStatus>(), PromptEnhancerStatus::Unloaded), R"("unloaded")");
}

TEST(OnboardingRecords, FlagsAuthAndOauthResponse) {
    const Case flags[] = {
        {kFlags, "ok " + kFlags},
        {R"({"need_onboarding_apple":false,"need_onboarding_spotify":true,"need_onboarding_google":false,)"
         R"("username_is_set":true,"password_is_set":false,"email_is_confirmed":true,"x":[{}]})",
         "ok " + kFlags},
        {R"([true,false,true,false,true,false])", "ok " + kFlags},
        {R"([true,false,true,false,true])", "invalid length 5, expected struct Onboarding with 6 elements"},
        {R"({"email_is_confirmed":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"password_is_set":null})", "invalid type: null, expected a boolean"},
        {R"({"email_is_confirmed":true,"password_is_set":false,"username_is_set":true,"need_onboarding_google":false})",
         "missing field `need_onboarding_spotify`"},
        {"5", "invalid type: integer `5`, expected struct Onboarding"},
    };
    outcome::run<Onboarding>(std::begin(flags), std::end(flags));
    const Case auth[] = {
        {R"({"x":1,"onboarding":)" + kFlags + R"(,"user":)" + kUserMin + "}",
         R"(ok {"user":)" + kUserMinOut + R"(,"onboarding":)" + kFlags + "}"},
        {R"({"user":null,"onboarding":)" + kFlags + "}", "invalid type: null, expected struct User"},
        {R"({"onboarding":)" + kFlags + "}", "missing field `user`"},
        {"[" + kUserMin + "]", "invalid length 1, expected struct Auth with 2 elements"},
        {"true", "invalid type: boolean `true`, expected struct Auth"},
    };
    outcome::run<Auth>(std::begin(auth), std::end(auth));
    const Case oauth[] = {
        {R"({"code":0,"message":"m","auth":{"user":)" + kUserMin + R"(,"onboarding":)" + kFlags + "}}",
         R"(ok {"code":0,"message":"m","auth":{"user":)" + kUserMinOut + R"(,"onboarding":)" + kFlags + "}}"},
        {R"({"code":0,"message":"m"})", "missing field `auth`"},
        {R"({"message":"m"})", "missing field `code`"},
        {R"([0,"m"])", "invalid length 2, expected struct OauthResponse with 3 elements"},
    };
    run(std::begin(oauth), std::end(oauth), deserialize_oauth_response, serialize_oauth_response);
}

TEST(OnboardingRecords, OauthRedirectInItsThreeForms) {
    const std::string all_six =
        R"({"email":"a@b.c","name":"A B","access_token":"t/+=","refresh_token":"r","provider":"google",)"
        R"("provider_account_id":"42"})";
    EXPECT_EQ(serialize_oauth_redirect(oauth_redirect_from_query(
                  "provider=google&email=a%40b.c&name=A+B&access_token=t%2F%2B%3D&refresh_token=r&"
                  "provider_account_id=42&state=x")),
              all_six);
    EXPECT_EQ(serialize_oauth_redirect(oauth_redirect_from_query(
                  "email=e&name=n&access_token=t&provider=p&provider_account_id=1")),
              R"({"email":"e","name":"n","access_token":"t","refresh_token":null,"provider":"p","provider_account_id":"1"})");
    struct Failure {
        const char* query;
        const char* message;
    };
    for (const Failure& f : {
             Failure{"email=e&name=n&access_token=t&provider=p", "missing field `provider_account_id`"},
             Failure{"name=n&access_token=t", "missing field `email`"},
             Failure{"email=e&email=f&name=n", "duplicate field `email`"},
         }) {
        try {
            oauth_redirect_from_query(f.query);
            ADD_FAILURE() << f.query;
        } catch (const json::Error& e) {
            EXPECT_STREQ(e.what(), f.message);
        }
    }
    const std::pair<const char*, int> ids[] = {{"email", 0},         {"name", 1},     {"access_token", 2},
                                               {"refresh_token", 3}, {"provider", 4}, {"provider_account_id", 5},
                                               {"Email", 6},         {"", 6}};
    for (const auto& [key, id] : ids) EXPECT_EQ(oauth_redirect_field_id(key), id) << key;

    // The command argument, a parsed value.
    const auto argument = [](const json::Value& v) {
        try {
            return "ok " + serialize_oauth_redirect(deserialize_oauth_redirect(v));
        } catch (const json::Error& e) {
            return std::string(e.what());
        }
    };
    const std::string without_refresh =
        R"(ok {"email":"e","name":"n","access_token":"t","refresh_token":null,"provider":"p","provider_account_id":"1"})";
    EXPECT_EQ(argument(json::parse(
                  R"({"email":"e","name":"n","access_token":"t","refresh_token":null,"provider":"p","provider_account_id":"1"})")),
              without_refresh);
    EXPECT_EQ(argument(json::parse(R"({"email":"e","name":"n","access_token":"t","provider":"p","provider_account_id":"1"})")),
              without_refresh);
    EXPECT_EQ(argument(json::parse(R"({"email":"e","name":"n","access_token":"t","provider":5})")),
              "invalid type: integer `5`, expected a string");
    EXPECT_EQ(argument(json::parse(R"(["e","n","t",null,"p"])")),
              "invalid length 5, expected struct OauthRedirect with 6 elements");
    json::Object twice;
    twice.append("email", "e");
    twice.append("email", "f");
    EXPECT_EQ(argument(json::Value(std::move(twice))), "duplicate field `email`");
}

TEST(Glimmets, BalanceTransactionsClaim) {
    const std::string balance =
        R"({"current_balance":10,"total_earned":12,"total_spent":2,"transaction_count":3,"last_transaction_at":"t"})";
    const Case balances[] = {
        {R"({"code":0,"message":"m","balance":)" + balance + "}",
         R"(ok {"code":0,"message":"m","balance":)" + balance + "}"},
        {R"({"code":0,"message":"m","balance":null})", R"(ok {"code":0,"message":"m","balance":null})"},
        {R"({"code":0,"message":"m"})", R"(ok {"code":0,"message":"m","balance":null})"},
        {R"({"balance":null})", "missing field `code`"},
        {R"({"code":0})", "missing field `message`"},
        {R"({"code":0,"message":"m","balance":{"current_balance":1,"total_earned":1,"total_spent":1,"transaction_count":1}})",
         "missing field `last_transaction_at`"},
        {R"({"code":0,"message":"m","balance":{"current_balance":12.5}})",
         "invalid type: floating point `12.5`, expected i32"},
        {R"({"code":0,"message":"m","balance":{"current_balance":3000000000}})",
         "invalid value: integer `3000000000`, expected i32"},
        {R"({"code":0,"message":"m","balance":[1,2,3,4]})",
         "invalid length 4, expected struct GlimmetBalance with 5 elements"},
        {R"([0,"m"])", "invalid length 2, expected struct ProfileBalanceResponse with 3 elements"},
    };
    run(std::begin(balances), std::end(balances), deserialize_profile_balance_response,
        serialize_profile_balance_response);

    const std::string tx =
        R"({"id":1,"amount":-5,"formatted_amount":"-5 G","transaction_type":"anything at all","description":"d",)"
        R"("balance_after":5,"reference":null,"metadata":null,"created_at":"c","credit":true,"debit":true})";
    const std::string full_tx =
        R"({"id":1,"amount":-5,"formatted_amount":"-5 G","transaction_type":"anything at all","description":"d",)"
        R"("balance_after":5,"reference":{"id":9,"type":null},"metadata":{"a":"2","b":"1"},"created_at":"c","credit":true,"debit":true})";
    auto summary = [](const std::string& txs) {
        return R"({"code":0,"message":"m","summary":{"transactions":[)" + txs +
               R"(],"current_balance":1,"total_pages":2,"current_page":1,"total_count":3}})";
    };
    const std::string minimal_tx =
        R"({"updated_at":"x","id":1,"amount":-5,"formatted_amount":"-5 G","transaction_type":"anything at all",)"
        R"("description":"d","balance_after":5,"created_at":"c","credit":true,"debit":true})";
    const Case transactions[] = {
        {summary(""), "ok " + summary("")},
        {summary(minimal_tx), "ok " + summary(tx)},
        {summary(R"([1,-5,"-5 G","anything at all","d",5,null,null,"c",true,true])"), "ok " + summary(tx)},
        {summary(R"([1,-5,"-5 G","anything at all","d",5,null,null,"c",true])"),
         "invalid length 10, expected struct Transaction with 11 elements"},
        {summary(R"([1,-5,"-5 G","anything at all","d",5,null,null,"c",true,true,1])"), "trailing characters"},
        {summary(std::string(minimal_tx).insert(1, R"("reference":{"id":9},"metadata":{"b":"1","a":"0","a":"2"},)")),
         "ok " + summary(full_tx)},
        {summary(std::string(minimal_tx).insert(1, R"("reference":{"type":"x"},)")), "missing field `id`"},
        {summary(std::string(minimal_tx).insert(1, R"("metadata":{"a":1},)")),
         "invalid type: integer `1`, expected a string"},
        {summary(std::string(minimal_tx).insert(1, R"("metadata":[],)")), "invalid type: sequence, expected a map"},
        {summary(std::string(minimal_tx).insert(1, R"("amount":1,)")), "duplicate field `amount`"},
        {summary(std::string(minimal_tx).replace(minimal_tx.find("\"amount\""), 8, "\"Amount\"")),
         "missing field `amount`"},
        {summary("null"), "invalid type: null, expected struct Transaction"},
        {R"({"code":0,"message":"m","summary":{"transactions":null}})", "invalid type: null, expected a sequence"},
        {R"({"code":0,"message":"m","summary":null})", R"(ok {"code":0,"message":"m","summary":null})"},
    };
    run(std::begin(transactions), std::end(transactions), deserialize_transaction_response,
        serialize_transaction_response);

    const Case claims[] = {
        {R"({"code":0,"message":"m","new_balance":15})", R"(ok {"code":0,"message":"m","new_balance":15})"},
        {R"({"code":0,"message":"m"})", R"(ok {"code":0,"message":"m","new_balance":null})"},
        {R"({"code":0,"message":"m","new_balance":"15"})", "invalid type: string \"15\", expected i32"},
    };
    run(std::begin(claims), std::end(claims), deserialize_claim_glimmets_response,
        serialize_claim_glimmets_response);
}

TEST(ClientInfoRecords, RegistrationBodyAndClientInfo) {
    ClientRegistration r{"uuid-1", ClientApp::Pictova, "windows", "10.0", "1.2.3", "com.example.pictova",
                         "0123456789abcdef"};
    EXPECT_EQ(serialize_client_registration(r),
              R"({"uuid":"uuid-1","app":"Pictova","os_name":"windows","os_version":"10.0","app_version":"1.2.3",)"
              R"("app_identifier":"com.example.pictova","deploy_key":"0123456789abcdef"})");
    const std::string info =
        R"({"id":2147483647,"uuid":"u","app":"Quillmark","os_name":"o","os_version":"v","app_version":"a",)"
        R"("app_identifier":"i","created_at":"c","updated_at":"d"})";
    const Case cases[] = {
        {"null", "ok null"},
        {info, "ok " + info},
        {std::string(info).insert(1, R"("deploy_key":"k","extra":[1],)"), "ok " + info},
        {std::string(info).replace(info.find(R"(,"updated_at":"d")"), 17, ""), "missing field `updated_at`"},
        {std::string(info).replace(info.find("\"Quillmark\""), 11, "\"pictova\""),
         "unknown variant `pictova`, expected one of `Coinvale`, `Quillmark`, `Pictova`, `Tunelark`, `Zq7`"},
        {std::string(info).replace(info.find("2147483647"), 10, "2147483648"),
         "invalid value: integer `2147483648`, expected i32"},
        {R"([1,"u","Zq7","o","v","a","i","c"])", "invalid length 8, expected struct ClientInfo with 9 elements"},
        {R"([1,"u","Zq7","o","v","a","i","c","d","e"])", "trailing characters"},
        {"5", "invalid type: integer `5`, expected struct ClientInfo"},
    };
    outcome::run<std::optional<ClientInfo>>(std::begin(cases), std::end(cases));
}

}  // namespace
