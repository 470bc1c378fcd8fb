// Content commands: content_carousel, content_ready_to_play,
// content_recently_voted, content_top_voted, content_my_votes,
// content_song_bridge_detail, content_song_bridge_vote,
// content_song_bridge_quorum, content_audio_file_detail.

#include "lib/crate_networking/content/requests.hpp"
#include "src/command/groups.hpp"
#include "src/rest/backend_command.hpp"

namespace app_lib::command {

namespace {

namespace backend = crate_networking::content;
using backend::ContentList;
using shell::Args;

template <ContentList list> crate_networking::network::BackendRequest content_list(const Args& a) {
    return backend::content_list(list, a.i32("limit"), a.i32("offset"));
}

const rest::BackendCommand kCommands[] = {
    {"content_carousel", content_list<ContentList::Carousel>},
    {"content_ready_to_play", content_list<ContentList::ReadyToPlay>},
    {"content_recently_voted", content_list<ContentList::RecentlyVoted>},
    {"content_top_voted", content_list<ContentList::TopVoted>},
    {"content_my_votes",
     [](const Args& a) {
         return backend::content_list(ContentList::MyVotes, a.i32("limit"), a.i32("offset"), a.string("accessToken"));
     }},
    {"content_song_bridge_detail", [](const Args& a) { return backend::song_bridge_detail(a.string("songProviderId")); }},
    {"content_song_bridge_vote",
     [](const Args& a) {
         return backend::song_bridge_vote(a.i32("songProviderId"),
                                          crate_networking::vote_type_from_name(a.one_of("voteType", {"up", "down"})),
                                          a.string("accessToken"));
     }},
    {"content_song_bridge_quorum",
     [](const Args& a) {
         return backend::song_bridge_quorum(a.i32("songProviderId"), a.string("accessToken"),
                                            a.optional_bool("bypass"));
     }},
    {"content_audio_file_detail",
     [](const Args& a) { return backend::audio_file_detail(a.string("audioFileId"), a.string("accessToken")); }},
};

}  // namespace

void register_content_commands(CommandTable& table) { rest::implement_backend_commands(table, kCommands); }

}  // namespace app_lib::command
