// Readers and writers of the command answers that the shared records do not
// cover: registration, deletion, one audio file, quorum, search, favourites.

#include "lib/crate_networking/account/registration.hpp"
#include "lib/crate_networking/content/detail_responses.hpp"
#include "lib/crate_networking/favorites/audio_files_response.hpp"

#include "backend_samples.hpp"
#include "outcome.hpp"

#include <gtest/gtest.h>

namespace {

using namespace crate_networking;
using outcome::Case;
using namespace samples;

TEST(EndpointRecords, Registration) {
    const Case registered[] = {
        {R"({"code":0,"message":"ok"})", R"(ok {"code":0,"message":"ok","user":null})"},
        {R"({"message":"ok","user":null,"code":0,"x":[1]})", R"(ok {"code":0,"message":"ok","user":null})"},
        {R"({"code":0,"message":"ok","user":)" + kUser + "}", R"(ok {"code":0,"message":"ok","user":)" + kUserOut + "}"},
        {R"([0,"ok",null])", R"(ok {"code":0,"message":"ok","user":null})"},
        {R"([0,"ok"])", "invalid length 2, expected struct RegisterResponse with 3 elements"},
        {R"({"code":0})", "missing field `message`"},
        {R"({"code":0,"code":1,"message":"m"})", "duplicate field `code`"},
        {R"({"code":0,"message":"ok","user":{}})", "missing field `id`"},
        {"null", "invalid type: null, expected struct RegisterResponse"},
    };
    outcome::run<RegisterResponse>(std::begin(registered), std::end(registered));
    const Case deleted[] = {
        {R"({"message":"m","code":-1,"user":null})", R"(ok {"code":-1,"message":"m"})"},
        {R"([3,"m"])", R"(ok {"code":3,"message":"m"})"},
        {R"([3])", "invalid length 1, expected struct DeleteAccountResponse with 2 elements"},
        {R"({"message":"m"})", "missing field `code`"},
        {R"({"code":2147483648,"message":"m"})", "invalid value: integer `2147483648`, expected i32"},
    };
    outcome::run<DeleteAccountResponse>(std::begin(deleted), std::end(deleted));
}

TEST(EndpointRecords, AudioFileAndQuorum) {
    const Case audio[] = {
        {R"({"audio_file":)" + kAudio + R"(,"code":0,"message":"m","x":1})",
         R"(ok {"code":0,"message":"m","audio_file":)" + kAudioOut + "}"},
        {R"({"code":0,"message":"m"})", "missing field `audio_file`"},
        {R"({"code":0,"message":"m","audio_file":null})", "invalid type: null, expected struct AudioFile"},
        {R"([0,"m"])", "invalid length 2, expected struct AudioFileResponse with 3 elements"},
        {R"([0,"m",)" + kAudio + R"(,1])", "trailing characters"},
    };
    outcome::run<AudioFileResponse>(std::begin(audio), std::end(audio));
    const Case split[] = {
        {R"({"code":9,"message":"m","song_provider":)" + kProvider + "}",
         R"(ok {"code":9,"message":"m","song_provider":)" + kProviderOut + "}"},
        {R"({"code":0,"message":"m"})", "missing field `song_provider`"},
        {R"({"code":0,"song_provider":)" + kProvider + R"(,"song_provider":)" + kProvider + "}",
         "duplicate field `song_provider`"},
        {R"([0,"m"])", "invalid length 2, expected struct SplitResponse with 3 elements"},
    };
    outcome::run<SplitResponse>(std::begin(split), std::end(split));
}

TEST(EndpointRecords, SearchAndFavourites) {
    const Case search[] = {
        {R"({"results":[],"message":"m","code":0,"extra":{}})", R"(ok {"code":0,"message":"m","results":[]})"},
        {R"({"code":0,"message":"m","results":[)" + kProvider + "]}",
         R"(ok {"code":0,"message":"m","results":[)" + kProviderOut + "]}"},
        {R"({"code":0,"message":"m"})", "missing field `results`"},
        {R"({"code":0,"message":"m","results":null})", "invalid type: null, expected a sequence"},
        {R"({"code":0,"message":"m","results":{}})", "invalid type: map, expected a sequence"},
        {R"({"code":0,"code":0,"message":"m","results":[]})", "duplicate field `code`"},
        {R"({"code":0,"message":"m","results":[)" + kProvider + R"(,{"id":2}]})", "missing field `name`"},
        {R"({"code":1.0,"message":"m","results":[]})", "invalid type: floating point `1.0`, expected i32"},
        {R"([0,"m",[],0])", "trailing characters"},
        {R"([0,"m"])", "invalid length 2, expected struct SearchResponse with 3 elements"},
    };
    outcome::run<SearchResponse>(std::begin(search), std::end(search));
    const Case favourites[] = {
        {R"({"code":0,"message":"m","audio_files":[]})", R"(ok {"code":0,"message":"m","audio_files":[]})"},
        {R"({"code":0,"message":"m","audio_files":[)" + kAudio + "]}",
         R"(ok {"code":0,"message":"m","audio_files":[)" + kAudioOut + "]}"},
        {R"({"code":0,"message":"m","favorite_audio_files":[]})", "missing field `audio_files`"},
        {R"({"code":0,"message":null,"audio_files":[]})", "invalid type: null, expected a string"},
        {R"([0,"m"])", "invalid length 2, expected struct AudioFilesResponse with 3 elements"},
    };
    outcome::run<AudioFilesResponse>(std::begin(favourites), std::end(favourites));
}

}  // namespace
