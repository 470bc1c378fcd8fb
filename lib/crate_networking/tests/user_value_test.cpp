// The stored form of the password login's user: the value tree, member by
// member, against a document written from the stored-value tables.

#include "lib/crate_networking/account/user.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace crate_networking;

// Read in a scrambled member order (and with keys the records drop), so
// that the stored order cannot come from the input.
const char* kInput = R"({
  "glimmet_balance": -12, "favorite_audio_files": [
    {"karaoke_requester_info": null, "has_quillmark_results": true, "user_info": null,
     "audio_metadata": {"length": {"mmss": null}}, "source_file_url": null, "image_url": "img",
     "results": [
       {"audio_file_id": 9, "user": null, "onset": [1, 2.5], "filename": "vocals.wav", "source_file_url": "src.wav", "id": 5},
       {"filename": "drums.wav", "user": {"favorite_audio_files": [], "following_count": 0, "followers_count": 0,
        "gravatar_url": "g2", "name": "Other", "email": "o@x", "id": 2, "unknown": {"a": [1]}}}
     ],
     "karaoke_file": null, "status": "splitting", "name": "Song", "id": 9, "created_at": "dropped",
     "quillmark_requester_info": {"gravatar_url": "g3", "name": "Q", "username": "q", "id": 3}},
    {"id": 10, "name": "Two", "status": "idle", "results": [], "has_quillmark_results": false,
     "audio_metadata": {"length": {"seconds": 215, "milliseconds": 215000, "mmss": "3:35"}},
     "karaoke_file": {"user_info": null, "filename": "k.mp3", "source_file_url": null, "audio_file_id": 10, "id": 4},
     "karaoke_requester_info": {"id": -4, "username": "k", "name": "K", "gravatar_url": "g4"}}
  ],
  "about": null, "following_count": 7, "followers_count": -1, "gravatar_url": "g1",
  "name": "Main", "username": "main", "email": "m@x", "id": 1
})";

// Written from the tables: User 10 members, AudioFile 12, KaraokeFile 5,
// ResultFile 6, AudioMetadata 1, AudioLength 3, UserInfo 4.
const char* kStored = R"({
  "id": 1, "email": "m@x", "username": "main", "name": "Main", "gravatar_url": "g1",
  "followers_count": -1, "following_count": 7, "about": null,
  "favorite_audio_files": [
    {"id": 9, "name": "Song", "status": "splitting", "karaoke_file": null,
     "results": [
       {"id": 5, "source_file": "src.wav", "filename": "vocals.wav", "onset": [1.0, 2.5], "user": null, "audio_file_id": 9},
       {"id": null, "source_file": null, "filename": "drums.wav", "onset": null,
        "user": {"id": 2, "email": "o@x", "username": null, "name": "Other", "gravatar_url": "g2",
                 "followers_count": 0, "following_count": 0, "about": null, "favorite_audio_files": [],
                 "glimmet_balance": null},
        "audio_file_id": null}
     ],
     "image_url": "img", "source_file_url": null,
     "audio_metadata": {"length": {"seconds": null, "milliseconds": null, "mmss": null}},
     "user_info": null, "has_quillmark_results": true,
     "quillmark_requester_info": {"id": 3, "username": "q", "name": "Q", "gravatar_url": "g3"},
     "karaoke_requester_info": null},
    {"id": 10, "name": "Two", "status": "idle",
     "karaoke_file": {"id": 4, "audio_file_id": 10, "source_file_url": null, "filename": "k.mp3", "user_info": null},
     "results": [], "image_url": null, "source_file_url": null,
     "audio_metadata": {"length": {"seconds": 215.0, "milliseconds": 215000.0, "mmss": "3:35"}},
     "user_info": null, "has_quillmark_results": false, "quillmark_requester_info": null,
     "karaoke_requester_info": {"id": -4, "username": "k", "name": "K", "gravatar_url": "g4"}}
  ],
  "glimmet_balance": -12
})";

// The member names of every object in the tree, in order, as one text.
void keys_of(const json::Value& v, std::string& out) {
    if (v.is_object()) {
        out += "{";
        for (const auto& [k, e] : v.as_object()) {
            out += k + " ";
            keys_of(e, out);
        }
        out += "}";
    } else if (v.is_array()) {
        for (const auto& e : v.as_array()) keys_of(e, out);
    }
}

TEST(StoredUser, MatchesTheTables) {
    const auto user = json::read<User>(kInput);
    const json::Value stored = user_value(user);
    const json::Value golden = json::parse(kStored);
    EXPECT_EQ(stored, golden);
    std::string got, want;
    keys_of(stored, got);
    keys_of(golden, want);
    EXPECT_EQ(got, want);
    EXPECT_EQ(json::write(stored), json::write(golden));
    // The floats stay floats, the whole numbers integers.
    const auto& length = stored.find("favorite_audio_files")->as_array()[1].find("audio_metadata")->find("length");
    EXPECT_EQ(length->find("seconds")->type(), json::Value::Type::Float);
    EXPECT_EQ(stored.find("id")->type(), json::Value::Type::Unsigned);
}

TEST(StoredUser, NoUserAndFloatsThatAreNotFinite) {
    EXPECT_TRUE(user_value(std::nullopt).is_null());
    User user = json::read<User>(
        R"({"id":1,"email":"e","name":"n","gravatar_url":"g","followers_count":0,"following_count":0,)"
        R"("favorite_audio_files":[{"id":1,"name":"a","status":"done","audio_metadata":{"length":{}},)"
        R"("has_quillmark_results":false,"results":[{"filename":"f"}]}]})");
    auto& audio = user.favorite_audio_files[0];
    audio.audio_metadata.length.seconds = std::numeric_limits<double>::infinity();
    audio.audio_metadata.length.milliseconds = std::nan("");
    (*audio.results)[0].onset = std::vector<double>{1.0, -std::numeric_limits<double>::infinity(), 2.5};
    const json::Value stored = user_value(user);
    const json::Value& a = stored.find("favorite_audio_files")->as_array()[0];
    EXPECT_EQ(json::write(*a.find("audio_metadata")), R"({"length":{"seconds":null,"milliseconds":null,"mmss":null}})");
    EXPECT_EQ(json::write(*a.find("results")->as_array()[0].find("onset")), "[1.0,null,2.5]");
    EXPECT_TRUE(a.find("results")->as_array()[0].find("onset")->as_array()[1].is_null());
    EXPECT_TRUE(stored.find("glimmet_balance")->is_null());
}

}  // namespace
