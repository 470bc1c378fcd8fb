// Every command of the page, with its mode and its arguments in decoding
// order. The same key can have different types in different commands
// (songProviderId is a 64-bit integer, a 32-bit integer or a string): each
// command keeps its own.

#include "src/command/groups.hpp"

namespace app_lib::command {

CommandTable CommandTable::with_all_commands() {
    using enum Mode;
    using enum ArgType;
    CommandTable t;
    // Settings and shell.
    t.add("set_environment", Async, {{"environment", Environment}});
    t.add("get_environment", Sync, {});
    t.add("get_build_number", Sync, {});
    t.add("get_build_timestamp", Sync, {});
    t.add("is_debug", Sync, {});
    t.add("settings_get_installation_id", Async, {});
    t.add("settings_delete_local_cache", Sync, {});
    t.add("open_lyrics_editor", Async, {{"path", String}});
    t.add("open_new_window", Async, {{"id", String}, {"url", String}, {"title", String}});
    t.add("start_server", Async, {});
    t.add("chat_load_model", Async, {{"preset", Preset}, {"systemPrompt", OptionalString}});
    t.add("chat_unload_model", Async, {});
    t.add("chat_get_status", Async, {});
    t.add("chat_send_message", Async, {{"message", String}});
    t.add("chat_clear_history", Async, {});
    t.add("chat_get_history", Async, {});
    // Generation, prompt enhancer, local models and artworks.
    t.add("generate", Async,
          {{"prompt", OptionalString}, {"songProviderId", OptionalI64}, {"songTitle", OptionalString},
           {"style", OptionalString}});
    t.add("get_generation_status", Sync, {});
    t.add("clear_generation", Sync, {});
    t.add("load_prompt_enhancer", Async, {{"preset", Preset}});
    t.add("unload_prompt_enhancer", Async, {});
    t.add("get_prompt_enhancer_status", Async, {});
    t.add("list_enhancer_models", Sync, {});
    t.add("enhance_prompt", Async, {{"seedPrompt", String}});
    t.add("enhance_prompt_for_song", Async, {{"songTitle", String}, {"style", OptionalString}});
    t.add("get_cached_prompt", Sync, {{"songProviderId", I64}});
    t.add("save_cached_prompt", Sync, {{"songProviderId", I64}, {"prompt", String}});
    t.add("clear_cached_prompt", Sync, {{"songProviderId", I64}});
    t.add("list_supported_hf_models", Sync, {});
    t.add("list_local_hf_models", Sync, {});
    t.add("download_hf_model", Async, {{"modelId", String}});
    t.add("delete_local_hf_model", Sync, {{"modelId", String}});
    t.add("get_local_artworks", Sync, {});
    t.add("save_local_artworks", Sync, {{"artworks", Record}});
    t.add("upsert_local_artwork", Sync, {{"artwork", Record}});
    t.add("remove_local_artwork", Sync, {{"artworkId", I64}});
    t.add("clear_local_artworks", Sync, {});
    // Account and onboarding.
    t.add("account_login", Async, {{"username", String}, {"password", String}});
    t.add("account_logout", Async, {{"accessToken", String}});
    t.add("account_register", Async, {{"name", String}, {"email", String}, {"password", String}});
    t.add("account_profile", Async, {{"userId", String}});
    t.add("account_edit_profile", Async,
          {{"accessToken", String}, {"username", String}, {"name", String}, {"about", String}});
    t.add("account_reset_password_instructions", Async, {{"email", String}});
    t.add("account_resend_confirmation_email", Async, {{"email", String}});
    t.add("account_balance", Async, {{"accessToken", String}});
    t.add("account_transactions", Async, {{"accessToken", String}});
    t.add("account_claim_glimmets", Async, {{"accessToken", String}, {"songProviderId", I32}});
    t.add("account_deletion", Async, {{"accessToken", String}, {"password", String}});
    t.add("account_oauth", Async, {{"oauthRedirect", Record}});
    t.add("account_login_oauth", Async, {{"email", String}, {"accessToken", String}});
    t.add("check_confirmed_email", Async, {{"email", String}});
    t.add("create_password", Async, {{"username", String}, {"password", String}});
    t.add("create_username", Async, {{"accessToken", String}, {"username", String}});
    // Content, favourites and search.
    t.add("content_carousel", Async, {{"limit", I32}, {"offset", I32}});
    t.add("content_ready_to_play", Async, {{"limit", I32}, {"offset", I32}});
    t.add("content_recently_voted", Async, {{"limit", I32}, {"offset", I32}});
    t.add("content_song_bridge_detail", Async, {{"songProviderId", String}});
    t.add("content_top_voted", Async, {{"limit", I32}, {"offset", I32}});
    t.add("content_song_bridge_vote", Async,
          {{"songProviderId", I32}, {"voteType", VoteType}, {"accessToken", String}});
    t.add("content_song_bridge_quorum", Async,
          {{"songProviderId", I32}, {"accessToken", String}, {"bypass", OptionalBool}});
    t.add("content_audio_file_detail", Async, {{"audioFileId", String}, {"accessToken", String}});
    t.add("content_search", Async, {{"term", String}});
    t.add("content_my_votes", Async, {{"limit", I32}, {"offset", I32}, {"accessToken", String}});
    t.add("favorites_add", Async, {{"audioFileId", String}, {"accessToken", String}});
    t.add("favorites_remove", Async, {{"audioFileId", String}, {"accessToken", String}});
    t.add("favorites_list", Async, {{"accessToken", String}});
    return t;
}

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t = CommandTable::with_all_commands();
        register_settings_commands(t);
        register_window_commands(t);
        register_oauth_commands(t);
        register_chat_commands(t);
        register_generation_commands(t);
        register_prompt_enhancer_commands(t);
        register_local_model_commands(t);
        register_artwork_commands(t);
        register_account_commands(t);
        register_onboarding_commands(t);
        register_content_commands(t);
        register_search_commands(t);
        register_favorites_commands(t);
        return t;
    }();
    return table;
}

}  // namespace app_lib::command
