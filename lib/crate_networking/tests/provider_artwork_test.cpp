// Song providers, votes, artworks and local artworks.

#include "lib/crate_networking/content/artwork.hpp"
#include "lib/crate_networking/content/song_provider.hpp"
#include "lib/crate_networking/tests/outcome.hpp"

#include <gtest/gtest.h>

namespace {

using namespace crate_networking;
using outcome::Case;

const std::string kInfo = R"({"id":1,"username":"u","name":"N","gravatar_url":"g"})";
const std::string kProvider =
    R"({"id":1,"name":"n","provider_id":"p","provider_type":"spotify","provider_url":"u",)"
    R"("audio_file_status":"idle","created_at":"c","updated_at":"d","claimed":false})";
const std::string kProviderOut =
    R"({"id":1,"name":"n","description":null,"provider_id":"p","provider_type":"spotify","provider_url":"u",)"
    R"("image_url":null,"audio_file":null,"audio_file_status":"idle","created_at":"c","updated_at":"d",)"
    R"("claimed":false,"user_info":null,"artworks":null})";
const std::string kArtwork =
    R"({"id":-2147483648,"prompt":"p","artwork_kind":"cover_art","image_url":"i","user_info":)" + kInfo +
    R"(,"created":"c"})";
const std::string kAudioOut =
    R"({"id":7,"name":"song","status":"done","karaoke_file":null,"results":null,"image_url":null,)"
    R"("source_file_url":null,"audio_metadata":{"length":{"seconds":null,"milliseconds":null,"mmss":null}},)"
    R"("user_info":null,"has_quillmark_results":false,"quillmark_requester_info":null,"karaoke_requester_info":null})";

std::string with(std::string base, const std::string& from, const std::string& to) {
    return base.replace(base.find(from), from.size(), to);
}

TEST(SongProviderReader, Cases) {
    const std::string full =
        R"({"id":-1,"name":"n","description":"d","provider_id":"p","provider_type":"apple","provider_url":"u",)"
        R"("image_url":"i","audio_file":)" + kAudioOut + R"(,"audio_file_status":"processing","created_at":"c",)"
        R"("updated_at":"d","claimed":true,"user_info":)" + kInfo + R"(,"artworks":[)" + kArtwork + "]}";
    const Case cases[] = {
        {kProvider, "ok " + kProviderOut},
        {full, "ok " + full},
        {R"([-1,"n","d","p","apple","u","i",)" + kAudioOut + R"(,"processing","c","d",true,)" + kInfo + ",[" +
             kArtwork + "]]",
         "ok " + full},
        {R"([-1,"n","d","p","apple","u","i",null,"processing","c","d",true,null])",
         "invalid length 13, expected struct SongProvider with 14 elements"},
        {with(kProvider, "\"spotify\"", "\"YouTube\""),
         "unknown variant `YouTube`, expected one of `youtube`, `spotify`, `apple`"},
        {with(kProvider, "\"spotify\"", "\"Spotify\""),
         "unknown variant `Spotify`, expected one of `youtube`, `spotify`, `apple`"},
        {with(kProvider, "\"spotify\"", "1"), "expected value"},
        {with(kProvider, "\"spotify\"", R"({"youtube":null})"),
         "ok " + with(kProviderOut, "\"spotify\"", "\"youtube\"")},
        {with(kProvider, "\"idle\"", "\"splitting\""),
         "unknown variant `splitting`, expected one of `idle`, `processing`, `error`, `done`"},
        {with(kProvider, "\"idle\"", "\"error\""), "ok " + with(kProviderOut, "\"idle\"", "\"error\"")},
        {with(kProvider, R"("audio_file_status":"idle",)", ""), "missing field `audio_file_status`"},
        {with(kProvider, "\"claimed\":false", R"("claimed":false,"artworks":[])"),
         "ok " + with(kProviderOut, "\"artworks\":null", "\"artworks\":[]")},
        {with(kProvider, "\"claimed\":false", R"("claimed":false,"artworks":null,"description":null)"),
         "ok " + kProviderOut},
        {with(kProvider, "\"claimed\":false", R"("claimed":false,"votes":[{"a":[1,{"b":2}]}])"),
         "ok " + kProviderOut},
        {with(kProvider, "\"claimed\":false", R"("claimed":false,"image_url":null,"image_url":"x")"),
         "duplicate field `image_url`"},
        {with(kProvider, "\"n\"", "null"), "invalid type: null, expected a string"},
        {with(kProvider, "\"id\":1", "\"id\":2147483648"), "invalid value: integer `2147483648`, expected i32"},
        {with(kProvider, "\"id\":1", "\"id\":1.0"), "invalid type: floating point `1.0`, expected i32"},
        {with(kProvider, "\"claimed\":false", R"("claimed":false,"audio_file":"x")"),
         "invalid type: string \"x\", expected struct AudioFile"},
        {with(kProvider, "\"claimed\":false", R"("claimed":false,"audio_file":nulx)"), "expected ident"},
        {"null", "invalid type: null, expected struct SongProvider"},
    };
    outcome::run<SongProvider>(std::begin(cases), std::end(cases));
    EXPECT_EQ(serialize_song_provider(json::read<SongProvider>(full)), full);
}

TEST(VoteReader, Cases) {
    const std::string vote =
        R"({"id":1,"user_id":2,"song_provider_id":3,"vote_type":"down","voter_gravatar":"g","created_at":"c","updated_at":"d"})";
    const Case cases[] = {
        {"[]", "ok []"},
        {"[" + vote + "]", "ok [" + vote + "]"},
        {R"([[1,2,3,"up","g","c","d"]])",
         R"(ok [{"id":1,"user_id":2,"song_provider_id":3,"vote_type":"up","voter_gravatar":"g","created_at":"c","updated_at":"d"}])"},
        {R"([[1,2,3,"up","g","c"]])", "invalid length 6, expected struct SongProviderVote with 7 elements"},
        {"[" + with(vote, "\"down\"", "\"DOWN\"") + "]", "unknown variant `DOWN`, expected `up` or `down`"},
        {"[" + with(vote, R"(,"voter_gravatar":"g")", "") + "]", "missing field `voter_gravatar`"},
        {"[5]", "invalid type: integer `5`, expected struct SongProviderVote"},
        {"null", "invalid type: null, expected a sequence"},
    };
    outcome::run<std::vector<SongProviderVote>>(std::begin(cases), std::end(cases));
    EXPECT_EQ(vote_type_from_name("down"), VoteType::Down);
    EXPECT_EQ(vote_type_name(VoteType::Up), "up");
    try {
        vote_type_from_name("sideways");
        ADD_FAILURE();
    } catch (const json::Error& e) {
        EXPECT_STREQ(e.what(), "unknown variant `sideways`, expected `up` or `down`");
    }
}

TEST(ArtworkReader, Cases) {
    const std::string out_no_info =
        R"({"id":3,"prompt":"p","artwork_kind":"youtube_video_image","image_url":"i","user_info":null,"created":"c"})";
    const Case cases[] = {
        {"null", "ok null"},
        {"[]", "ok []"},
        {"[" + kArtwork + "]", "ok [" + kArtwork + "]"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"[null]", "invalid type: null, expected struct Artwork"},
        {R"([{"title":"t","id":3,"prompt":"p","artwork_kind":"youtube_video_image","image_url":"i","created":"c"}])",
         "ok [" + out_no_info + "]"},
        {R"([{"id":3,"artwork_kind":"cover_art","image_url":"i"}])", "missing field `prompt`"},
        {R"([{"id":3,"prompt":"p","artwork_kind":"youtube","image_url":"i","created":"c"}])",
         "unknown variant `youtube`, expected `youtube_video_image` or `cover_art`"},
        {R"([{"id":3,"prompt":"p","artwork_kind":{"cover_art":null},"image_url":"i","user_info":null,"created":"c"}])",
         "ok [" + with(out_no_info, "youtube_video_image", "cover_art") + "]"},
        {R"([{"id":3,"artwork_kind":{"cover_art":1}}])", "invalid type: integer `1`, expected unit"},
        {R"([{"id":3,"artwork_kind":{"cover_art":null,"x":null}}])", "expected value"},
        {R"([{"id":3,"artwork_kind":{"cover_art" null}}])", "expected `:`"},
        {R"([{"id":3,"artwork_kind":5}])", "expected value"},
        {R"([{"id":3,"artwork_kind":null}])", "expected value"},
        {R"([{"id":2147483648}])", "invalid value: integer `2147483648`, expected i32"},
        {R"([{"id":1.0}])", "invalid type: floating point `1.0`, expected i32"},
        {R"([{"id":3,"prompt":null}])", "invalid type: null, expected a string"},
        {R"([[3,"p","youtube_video_image","i",null,"c"]])", "ok [" + out_no_info + "]"},
        {R"([[3,"p","youtube_video_image","i",null]])", "invalid length 5, expected struct Artwork with 6 elements"},
        {R"([[3,"p","youtube_video_image","i",null,"c",7]])", "trailing characters"},
        {R"([[3,"p","youtube_video_image","i",null,"c",]])", "trailing comma"},
        {R"([{"id":3,"prompt":"p","artwork_kind":"cover_art","image_url":"i","user_info":{"id":1},"created":"c"}])",
         "missing field `username`"},
    };
    outcome::run<std::optional<std::vector<Artwork>>>(std::begin(cases), std::end(cases));
}

TEST(LocalArtworkReader, ParsedArgumentValues) {
    const std::string only_required =
        R"(ok {"id":1,"user_id":2,"prompt":null,"artwork_kind":"poster","artworkable_id":null,)"
        R"("artworkable_type":null,"image_url":null,"user_info":null,"created":null,"created_at":null,"updated_at":null})";
    const Case cases[] = {
        {R"({"id":1,"user_id":2,"artwork_kind":"poster"})", only_required},
        {R"({"x":[1],"artwork_kind":"poster","user_id":2,"id":1,"prompt":null,"user_info":null})", only_required},
        {R"({"id":-1,"user_id":2,"artwork_kind":"cover_art","prompt":"p","artworkable_id":5,"artworkable_type":"SongProvider",)"
         R"("image_url":"file:///a.png","user_info":{"b":1,"a":[true]},"created":"c","created_at":"d","updated_at":"e"})",
         R"(ok {"id":-1,"user_id":2,"prompt":"p","artwork_kind":"cover_art","artworkable_id":5,)"
         R"("artworkable_type":"SongProvider","image_url":"file:///a.png","user_info":{"b":1,"a":[true]},"created":"c",)"
         R"("created_at":"d","updated_at":"e"})"},
        {R"({"id":1,"user_id":2,"artwork_kind":"poster","user_info":[1,"x"]})",
         with(only_required, "\"user_info\":null", "\"user_info\":[1,\"x\"]")},
        {R"({"id":1,"user_id":2,"artwork_kind":"poster","user_info":"s"})",
         with(only_required, "\"user_info\":null", "\"user_info\":\"s\"")},
        {R"({"id":1,"user_id":2,"artwork_kind":"poster","user_info":4.5})",
         with(only_required, "\"user_info\":null", "\"user_info\":4.5")},
        {R"({"id":1})", "missing field `user_id`"},
        {R"({"id":"5","user_id":2,"artwork_kind":"k"})", "invalid type: string \"5\", expected i64"},
        {R"({"id":9223372036854775808,"user_id":2,"artwork_kind":"k"})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":1.5,"user_id":2,"artwork_kind":"k"})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"id":1,"user_id":2,"artwork_kind":null})", "invalid type: null, expected a string"},
        {R"({"id":1,"user_id":2,"artwork_kind":"k","prompt":3})", "invalid type: integer `3`, expected a string"},
        {R"([1,2,null,"poster",null,null,null,null,null,null,null])", only_required},
        {R"([1,2,null,"poster",null,null,null,null,null,null])",
         "invalid length 10, expected struct LocalArtwork with 11 elements"},
        {R"([1,2,null,"poster",null,null,null,null,null,null,null,null])",
         "invalid length 12, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct LocalArtwork"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = "ok " + json::write(json::kind<LocalArtwork>(), deserialize_local_artwork(json::parse(c.input)));
        } catch (const json::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.input;
    }
    EXPECT_EQ(deserialize_local_artworks(json::parse(R"([{"id":1,"user_id":2,"artwork_kind":"k"}])")).size(), 1u);
    try {
        deserialize_local_artworks(json::parse("{}"));
        ADD_FAILURE();
    } catch (const json::Error& e) {
        EXPECT_STREQ(e.what(), "invalid type: map, expected a sequence");
    }
    const std::pair<const char*, int> keys[] = {
        {"id", 0},         {"user_id", 1},    {"prompt", 2},      {"artwork_kind", 3}, {"artworkable_id", 4},
        {"artworkable_type", 5}, {"image_url", 6}, {"user_info", 7}, {"created", 8},   {"created_at", 9},
        {"updated_at", 10}, {"ID", 11},       {"", 11},           {"id ", 11},
    };
    for (const auto& [key, number] : keys) EXPECT_EQ(match_local_artwork_key(key), number) << key;
}

}  // namespace
