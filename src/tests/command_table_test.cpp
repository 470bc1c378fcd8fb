#include "src/command/prompt_enhancer.hpp"
#include "src/command/table.hpp"
#include "src/tests/fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace app_testing;
using app_lib::command::Mode;

TEST(CommandTable, HoldsEveryCommandWithItsMode) {
    // The page's 66 commands; S runs on the delivering thread, A as a task.
    const std::pair<const char*, char> expected[] = {
        {"set_environment", 'A'}, {"get_environment", 'S'}, {"get_build_number", 'S'},
        {"get_build_timestamp", 'S'}, {"is_debug", 'S'}, {"settings_get_installation_id", 'A'},
        {"settings_delete_local_cache", 'S'}, {"open_lyrics_editor", 'A'}, {"open_new_window", 'A'},
        {"start_server", 'A'}, {"chat_load_model", 'A'}, {"chat_unload_model", 'A'}, {"chat_get_status", 'A'},
        {"chat_send_message", 'A'}, {"chat_clear_history", 'A'}, {"chat_get_history", 'A'}, {"generate", 'A'},
        {"get_generation_status", 'S'}, {"clear_generation", 'S'}, {"load_prompt_enhancer", 'A'},
        {"unload_prompt_enhancer", 'A'}, {"get_prompt_enhancer_status", 'A'}, {"list_enhancer_models", 'S'},
        {"enhance_prompt", 'A'}, {"enhance_prompt_for_song", 'A'}, {"get_cached_prompt", 'S'},
        {"save_cached_prompt", 'S'}, {"clear_cached_prompt", 'S'}, {"list_supported_hf_models", 'S'},
        {"list_local_hf_models", 'S'}, {"download_hf_model", 'A'}, {"delete_local_hf_model", 'S'},
        {"get_local_artworks", 'S'}, {"save_local_artworks", 'S'}, {"upsert_local_artwork", 'S'},
        {"remove_local_artwork", 'S'}, {"clear_local_artworks", 'S'}, {"account_login", 'A'},
        {"account_logout", 'A'}, {"account_register", 'A'}, {"account_profile", 'A'},
        {"account_edit_profile", 'A'}, {"account_reset_password_instructions", 'A'},
        {"account_resend_confirmation_email", 'A'}, {"account_balance", 'A'}, {"account_transactions", 'A'},
        {"account_claim_glimmets", 'A'}, {"account_deletion", 'A'}, {"account_oauth", 'A'},
        {"account_login_oauth", 'A'}, {"check_confirmed_email", 'A'}, {"create_password", 'A'},
        {"create_username", 'A'}, {"content_carousel", 'A'}, {"content_ready_to_play", 'A'},
        {"content_recently_voted", 'A'}, {"content_song_bridge_detail", 'A'}, {"content_top_voted", 'A'},
        {"content_song_bridge_vote", 'A'}, {"content_song_bridge_quorum", 'A'}, {"content_audio_file_detail", 'A'},
        {"content_search", 'A'}, {"content_my_votes", 'A'}, {"favorites_add", 'A'}, {"favorites_remove", 'A'},
        {"favorites_list", 'A'},
    };
    const auto& table = app_lib::command::command_table();
    ASSERT_EQ(table.entries().size(), std::size(expected));
    for (const auto& [name, mode] : expected) {
        const auto* entry = table.find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->mode, mode == 'S' ? Mode::Sync : Mode::Async) << name;
    }
}

TEST(CommandTable, NamesMatchWholeAndCaseSensitively) {
    const auto& table = app_lib::command::command_table();
    for (const char* name : {"Generate", "generate ", " generate", "generat", "generate_", "", "plugin:store|get"})
        EXPECT_EQ(table.find(name), nullptr) << '"' << name << '"';
    Sandbox box;
    StartedApp t;
    EXPECT_EQ(t.invoke("Generate").json, R"("command Generate not found")");
}

// The commands whose issues have not landed answer that, after their
// arguments were decoded; the bodies plugged in so far are listed here.
TEST(CommandTable, CommandsWithoutBodiesSayTheyAreNotAvailable) {
    const std::set<std::string> implemented = {
        "set_environment", "get_environment", "get_build_number", "get_build_timestamp", "is_debug",
        "settings_get_installation_id", "settings_delete_local_cache", "open_lyrics_editor", "open_new_window",
        "start_server", "chat_load_model", "chat_unload_model", "chat_get_status", "chat_send_message",
        "chat_clear_history", "chat_get_history", "download_hf_model",
        // Generation, prompt enhancer, local models and artworks.
        "generate", "get_generation_status", "clear_generation", "load_prompt_enhancer", "unload_prompt_enhancer",
        "get_prompt_enhancer_status", "list_enhancer_models", "enhance_prompt", "enhance_prompt_for_song",
        "get_cached_prompt", "save_cached_prompt", "clear_cached_prompt", "list_supported_hf_models",
        "list_local_hf_models", "delete_local_hf_model", "get_local_artworks", "save_local_artworks",
        "upsert_local_artwork", "remove_local_artwork", "clear_local_artworks",
        // Account, onboarding, content, search and favourites.
        "account_login", "account_logout", "account_register", "account_profile", "account_edit_profile",
        "account_reset_password_instructions", "account_resend_confirmation_email", "account_balance",
        "account_transactions", "account_claim_glimmets", "account_deletion", "account_oauth",
        "account_login_oauth", "check_confirmed_email", "create_password", "create_username", "content_carousel",
        "content_ready_to_play", "content_recently_voted", "content_song_bridge_detail", "content_top_voted",
        "content_song_bridge_vote", "content_song_bridge_quorum", "content_audio_file_detail", "content_search",
        "content_my_votes", "favorites_add", "favorites_remove", "favorites_list"};
    Sandbox box;
    StartedApp t;
    for (const auto& entry : app_lib::command::command_table().entries()) {
        const std::string name(entry.name);
        EXPECT_EQ(static_cast<bool>(entry.body), implemented.count(name) == 1) << name;
        if (entry.body || !entry.args.empty()) continue;
        auto answer = t.invoke(name);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.json, "\"" + name + " is not available yet\"");
    }
}

TEST(CommandTable, DecodesArgumentsInOrderAndStopsAtTheFirstFault) {
    Sandbox box;
    StartedApp t;
    // The bodies that build a model meet a builder that cannot reach any.
    app_lib::command::install_enhancer_builder(
        [](const app_lib::command::PresetBuild&) -> app_lib::command::ModelHandle { base::fail("offline"); });
    struct Case {
        const char* command;
        const char* payload;
        const char* answer;  // the rejection, or the body's answer when it ran
    };
    const Case cases[] = {
        // All four optional: the body runs.
        {"generate", "{}", R"("No prompt, no cached prompt, and no song title provided — cannot generate.")"},
        {"generate", R"({"prompt":null,"songProviderId":null,"songTitle":"x","extra":[1]})",
         R"("Prompt enhancement failed: Failed to lazy-load enhancer model: Failed to build Qwen 2.5 3B model: offline")"},
        {"generate", R"({"songProviderId":"12"})",
         R"("invalid args `songProviderId` for command `generate`: invalid type: string \"12\", expected i64")"},
        {"generate", R"({"prompt":5,"songProviderId":"12"})",
         R"("invalid args `prompt` for command `generate`: invalid type: integer `5`, expected a string")"},
        {"content_carousel", R"({"limit":2147483648,"offset":0})",
         R"("invalid args `limit` for command `content_carousel`: invalid value: integer `2147483648`, expected i32")"},
        {"content_carousel", R"({"limit":1.5,"offset":0})",
         R"("invalid args `limit` for command `content_carousel`: invalid type: floating point `1.5`, expected i32")"},
        {"content_carousel", R"({"limit":20})",
         R"("invalid args `offset` for command `content_carousel`: command content_carousel missing required key offset")"},
        {"content_carousel", R"({"limit":-2147483648,"offset":2147483647})",
         R"({"error_code":3,"message":"Failed to get response."})"},  // the body ran: the test backend refuses connections
        {"content_song_bridge_detail", R"({"songProviderId":42})",
         R"("invalid args `songProviderId` for command `content_song_bridge_detail`: invalid type: integer `42`, expected a string")"},
        {"content_song_bridge_detail", R"({"songProviderId":"42"})", R"({"error_code":3,"message":"Failed to get response."})"},
        {"content_song_bridge_vote", R"({"songProviderId":"42","voteType":"up","accessToken":"t"})",
         R"("invalid args `songProviderId` for command `content_song_bridge_vote`: invalid type: string \"42\", expected i32")"},
        {"content_song_bridge_vote", R"({"songProviderId":42,"voteType":"sideways","accessToken":"t"})",
         R"("invalid args `voteType` for command `content_song_bridge_vote`: unknown variant `sideways`, expected `up` or `down`")"},
        {"content_song_bridge_quorum", R"({"songProviderId":42,"accessToken":"t"})",
         R"({"error_code":3,"message":"Failed to get response."})"},
        {"content_song_bridge_quorum", R"({"songProviderId":42,"accessToken":"t","bypass":"yes"})",
         R"("invalid args `bypass` for command `content_song_bridge_quorum`: invalid type: string \"yes\", expected a boolean")"},
        {"load_prompt_enhancer", R"({"preset":"qwen25_3b"})", R"("Failed to load enhancer model: Failed to build Qwen 2.5 3B model: offline")"},
        {"load_prompt_enhancer", R"({"preset":null})", R"("Failed to load enhancer model: Failed to build Qwen 2.5 3B model: offline")"},
        {"load_prompt_enhancer", "{}", R"("Failed to load enhancer model: Failed to build Qwen 2.5 3B model: offline")"},
        {"load_prompt_enhancer", R"({"preset":"Qwen25_3b"})",
         R"("invalid args `preset` for command `load_prompt_enhancer`: unknown variant `Qwen25_3b`, expected one of `gemma_e2b`, `gemma_e4b`, `phi35_mini`, `qwen25_3b`, `qwen25_1_5b`")"},
        {"account_login", "{}",
         R"("invalid args `username` for command `account_login`: command account_login missing required key username")"},
        {"account_login", R"({"username":"ada"})",
         R"("invalid args `password` for command `account_login`: command account_login missing required key password")"},
        {"account_claim_glimmets", R"({"accessToken":"t","songProviderId":9223372036854775807})",
         R"("invalid args `songProviderId` for command `account_claim_glimmets`: invalid value: integer `9223372036854775807`, expected i32")"},
        {"get_cached_prompt", R"({"songProviderId":9223372036854775808})",
         R"("invalid args `songProviderId` for command `get_cached_prompt`: invalid value: integer `9223372036854775808`, expected i64")"},
        {"save_local_artworks", "{}",
         R"("invalid args `artworks` for command `save_local_artworks`: command save_local_artworks missing required key artworks")"},
        {"set_environment", R"({"environment":"staging"})",
         R"("invalid args `environment` for command `set_environment`: unknown variant `staging`, expected `development` or `production`")"},
        {"set_environment", R"({"environment":5})",
         R"("invalid args `environment` for command `set_environment`: invalid type: integer `5`, expected string or map")"},
        {"chat_load_model", R"({"preset":"llama"})",
         R"("invalid args `preset` for command `chat_load_model`: unknown variant `llama`, expected one of `gemma_e2b`, `gemma_e4b`, `phi35_mini`, `qwen25_3b`, `qwen25_1_5b`")"},
        {"chat_send_message", "{}",
         R"("invalid args `message` for command `chat_send_message`: command chat_send_message missing required key message")"},
        {"open_new_window", R"({"id":"w","url":"https://example.com/"})",
         R"("invalid args `title` for command `open_new_window`: command open_new_window missing required key title")"},
        {"download_hf_model", R"({"modelId":"black-forest-labs/FLUX.1-schnell"})",
         R"("Model downloads are not supported on this platform (requested: black-forest-labs/FLUX.1-schnell).")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        auto answer = t.invoke(c.command, c.payload);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, c.answer);
    }
    app_lib::command::install_enhancer_builder({});
}

TEST(CommandTable, BytesPayloadsReachOnlyCommandsWithoutArguments) {
    Sandbox box;
    StartedApp t;
    auto refused = t.handle.invoke_bytes({}, "account_logout", "\x01\x02");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json,
              R"("invalid args `accessToken` for command `account_logout`: command account_logout expected a value for key accessToken but the IPC call used a bytes payload")");
    auto plain = t.handle.invoke_bytes({}, "get_build_number", "\x01\x02");
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.json, "null");
}

}  // namespace
