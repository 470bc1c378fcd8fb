#pragma once
// Small backend records as the backend may send them (only the required
// members, in another order) and as the commands write them back.

#include <string>

namespace samples {

inline const std::string kUser =
    R"({"favorite_audio_files":[],"following_count":0,"followers_count":3,"gravatar_url":"g","name":"N","email":"e@x","id":1,"x":0})";
inline const std::string kUserOut =
    R"({"id":1,"email":"e@x","username":null,"name":"N","gravatar_url":"g","followers_count":3,)"
    R"("following_count":0,"about":null,"favorite_audio_files":[],"glimmet_balance":null})";

inline const std::string kAudio =
    R"({"has_quillmark_results":false,"audio_metadata":{"length":{}},"status":"done","name":"song","id":7,"x":0})";
inline const std::string kAudioOut =
    R"({"id":7,"name":"song","status":"done","karaoke_file":null,"results":null,"image_url":null,)"
    R"("source_file_url":null,"audio_metadata":{"length":{"seconds":null,"milliseconds":null,"mmss":null}},)"
    R"("user_info":null,"has_quillmark_results":false,"quillmark_requester_info":null,"karaoke_requester_info":null})";

inline const std::string kProvider =
    R"({"claimed":false,"updated_at":"d","created_at":"c","audio_file_status":"idle","provider_url":"u",)"
    R"("provider_type":"spotify","provider_id":"p","name":"n","id":1,"x":0})";
inline const std::string kProviderOut =
    R"({"id":1,"name":"n","description":null,"provider_id":"p","provider_type":"spotify","provider_url":"u",)"
    R"("image_url":null,"audio_file":null,"audio_file_status":"idle","created_at":"c","updated_at":"d",)"
    R"("claimed":false,"user_info":null,"artworks":null})";

inline const std::string kVote =
    R"({"id":1,"user_id":2,"song_provider_id":3,"vote_type":"down","voter_gravatar":"g","created_at":"c","updated_at":"d"})";

inline const std::string kOnboarding =
    R"({"need_onboarding_apple":true,"need_onboarding_spotify":false,"need_onboarding_google":true,)"
    R"("username_is_set":false,"password_is_set":true,"email_is_confirmed":false,"x":0})";
inline const std::string kOnboardingOut =
    R"({"email_is_confirmed":false,"password_is_set":true,"username_is_set":false,)"
    R"("need_onboarding_google":true,"need_onboarding_spotify":false,"need_onboarding_apple":true})";

}  // namespace samples
