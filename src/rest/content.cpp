// Content commands: content_carousel, content_ready_to_play, content_recently_voted, content_song_bridge_detail, content_top_voted, content_song_bridge_vote, content_song_bridge_quorum, content_audio_file_detail, content_my_votes.
// Until their bodies are plugged in here (one `table.implement(name, body)`
// line each), these commands answer "<name> is not available yet".

#include "src/command/groups.hpp"

namespace app_lib::command {

void register_content_commands(CommandTable&) {}

}  // namespace app_lib::command
