// Author cards, karaoke files, audio metadata, audio files, result files and
// users: reading in both forms, the errors, and the written objects.

#include "lib/crate_networking/account/responses.hpp"
#include "lib/crate_networking/content/audio_file.hpp"
#include "lib/crate_networking/tests/outcome.hpp"

#include <gtest/gtest.h>

namespace {

using namespace crate_networking;
using outcome::Case;

const std::string kInfo = R"({"id":1,"username":"u","name":"N","gravatar_url":"g"})";
const std::string kLengthNulls = R"({"length":{"seconds":null,"milliseconds":null,"mmss":null}})";

// The audio file with only its required keys, and as it is written back.
const std::string kAudioMin =
    R"({"id":7,"name":"song","status":"done","audio_metadata":{"length":{}},"has_quillmark_results":false})";
const std::string kAudioMinOut =
    R"({"id":7,"name":"song","status":"done","karaoke_file":null,"results":null,"image_url":null,)"
    R"("source_file_url":null,"audio_metadata":)" + kLengthNulls +
    R"(,"user_info":null,"has_quillmark_results":false,"quillmark_requester_info":null,"karaoke_requester_info":null})";

const std::string kUserMin =
    R"({"id":1,"email":"e@x","name":"N","gravatar_url":"g","followers_count":0,"following_count":0,"favorite_audio_files":[]})";
const std::string kUserMinOut =
    R"({"id":1,"email":"e@x","username":null,"name":"N","gravatar_url":"g","followers_count":0,)"
    R"("following_count":0,"about":null,"favorite_audio_files":[],"glimmet_balance":null})";

// An audio file with every field, written in declaration order: reading it
// gives it back byte for byte.
const std::string kAudioFull =
    R"({"id":-1,"name":"Song \"1\"\n","status":"splitting",)"
    R"("karaoke_file":{"id":3,"audio_file_id":-1,"source_file_url":"k.mp3","filename":"k","user_info":)" + kInfo + "},"
    R"("results":[{"id":4,"source_file":"s","filename":"f","onset":[0.5,3.0,1e20],"user":)" + kUserMinOut +
    R"(,"audio_file_id":-1},{"id":null,"source_file":null,"filename":"g","onset":[],"user":null,"audio_file_id":null}],)"
    R"("image_url":"i","source_file_url":"s","audio_metadata":{"length":{"seconds":215.0,"milliseconds":215000.5,"mmss":"3:35"}},)"
    R"("user_info":)" + kInfo + R"(,"has_quillmark_results":true,"quillmark_requester_info":)" + kInfo +
    R"(,"karaoke_requester_info":null})";

TEST(UserInfoReader, Cases) {
    const Case cases[] = {
        {kInfo, "ok " + kInfo},
        {R"({"gravatar_url":"g","email":"x","name":"N","username":"u","id":1})", "ok " + kInfo},
        {R"([1,"u","N","g"])", "ok " + kInfo},
        {R"({"id":-1,"username":"u","name":"N","gravatar_url":"g"})",
         R"(ok {"id":-1,"username":"u","name":"N","gravatar_url":"g"})"},
        {R"({"id":1,"username":"u","name":"N"})", "missing field `gravatar_url` at line 1 column 33"},
        {R"({"name":"N","gravatar_url":"g"})", "missing field `id`"},
        {R"({"id":1,"username":null,"name":"N","gravatar_url":"g"})", "invalid type: null, expected a string"},
        {R"({"id":1,"username":"u","name":null,"gravatar_url":"g"})", "invalid type: null, expected a string"},
        {R"({"id":1,"id":1,"username":"u","name":"N","gravatar_url":"g"})", "duplicate field `id`"},
        {R"([1,"u","N"])", "invalid length 3, expected struct UserInfo with 4 elements"},
        {R"([1,"u","N","g","x"])", "trailing characters"},
        {R"({"id":2147483648,"username":"u","name":"N","gravatar_url":"g"})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"id":3000000000,"username":"u","name":"N","gravatar_url":"g"})",
         "invalid value: integer `3000000000`, expected i32"},
        {R"({"id":1.0,"username":"u","name":"N","gravatar_url":"g"})",
         "invalid type: floating point `1.0`, expected i32"},
        {"5", "invalid type: integer `5`, expected struct UserInfo"},
    };
    outcome::run<UserInfo>(std::begin(cases), std::end(cases));
    EXPECT_EQ(outcome::of<std::optional<UserInfo>>("null"), "ok null");
    EXPECT_EQ(outcome::of<std::optional<UserInfo>>(" nulx"), "expected ident at line 1 column 5");
}

TEST(KaraokeAndMetadataReaders, Cases) {
    const Case karaoke[] = {
        {R"({"id":1,"audio_file_id":2,"filename":"f"})",
         R"(ok {"id":1,"audio_file_id":2,"source_file_url":null,"filename":"f","user_info":null})"},
        {R"({"source_file":"x","filename":"f","audio_file_id":2,"id":1,"user_info":null})",
         R"(ok {"id":1,"audio_file_id":2,"source_file_url":null,"filename":"f","user_info":null})"},
        {R"({"audio_file_id":2})", "missing field `id`"},
        {R"({"id":1,"filename":"f"})", "missing field `audio_file_id`"},
        {R"({"id":1,"audio_file_id":2,"filename":"f","user_info":{"id":1}})", "missing field `username`"},
        {R"("k")", "invalid type: string \"k\", expected struct KaraokeFile"},
        {R"([1,2,null,"f"])", "invalid length 4, expected struct KaraokeFile with 5 elements"},
        {R"([1,2,null,"f",null,])", "trailing comma"},
    };
    outcome::run<KaraokeFile>(std::begin(karaoke), std::end(karaoke));
    const Case metadata[] = {
        {R"({"length":{}})", "ok " + kLengthNulls},
        {R"({"x":[1,{"y":2}],"length":{"mmss":"3:35","seconds":215}})",
         R"(ok {"length":{"seconds":215.0,"milliseconds":null,"mmss":"3:35"}})"},
        {R"([[1.5,2,"x"]])", R"(ok {"length":{"seconds":1.5,"milliseconds":2.0,"mmss":"x"}})"},
        {"{}", "missing field `length`"},
        {R"({"length":null})", "invalid type: null, expected struct AudioLength"},
        {R"({"length":[1,2]})", "invalid length 2, expected struct AudioLength with 3 elements"},
        {R"({"length":{"seconds":"1"}})", "invalid type: string \"1\", expected f64"},
        {R"({"length":{},"length":{}})", "duplicate field `length`"},
        {"[]", "invalid length 0, expected struct AudioMetadata with 1 element"},
        {"[{},1]", "trailing characters"},
        {"null", "invalid type: null, expected struct AudioMetadata"},
    };
    outcome::run<AudioMetadata>(std::begin(metadata), std::end(metadata));
}

TEST(AudioFileReader, Cases) {
    const std::string head = R"({"id":7,"name":"song","status":"done","audio_metadata":{"length":{}},)";
    const Case cases[] = {
        {kAudioMin, "ok " + kAudioMinOut},
        {kAudioFull, "ok " + kAudioFull},
        {R"({"has_quillmark_results":false,"audio_metadata":{"length":{}},"status":"done","name":"song","id":7,)"
         R"("created_at":{"a":[1,[2,{"b":null}]]}})",
         "ok " + kAudioMinOut},
        {R"([7,"song","done",null,null,null,null,{"length":{}},null,false,null,null])", "ok " + kAudioMinOut},
        {R"([7,"song","done",null,null,null,null,{"length":{}},null,false,null])",
         "invalid length 11, expected struct AudioFile with 12 elements"},
        {R"([7,"song","done",null,null,null,null,{"length":{}},null,false,null,null,1])", "trailing characters"},
        {"{}", "missing field `id`"},
        {R"({"id":1,"status":"done","has_quillmark_results":true})", "missing field `name`"},
        {head + R"("has_quillmark_results":false,"results":[]})",
         "ok " + std::string(kAudioMinOut).replace(kAudioMinOut.find("\"results\":null"), 14, "\"results\":[]")},
        {head + R"("has_quillmark_results":false,"results":null})", "ok " + kAudioMinOut},
        {head + R"("has_quillmark_results":false,"results":{}})", "invalid type: map, expected a sequence"},
        {R"({"id":7,"name":"song","status":"Done"})",
         "unknown variant `Done`, expected one of `idle`, `splitting`, `done`"},
        {R"({"id":7,"name":"song","status":"processing"})",
         "unknown variant `processing`, expected one of `idle`, `splitting`, `done`"},
        {R"({"id":7,"name":"song","status":3})", "expected value"},
        {R"({"id":7,"name":"song","status":{"splitting":null},"audio_metadata":{"length":{}},"has_quillmark_results":false})",
         "ok " + std::string(kAudioMinOut).replace(kAudioMinOut.find("\"done\""), 6, "\"splitting\"")},
        {R"({"id":7,"image_url":null,"image_url":"x"})", "duplicate field `image_url`"},
        {R"({"id":7,"name":null})", "invalid type: null, expected a string"},
        {R"({"id":7,"name":"n","status":"idle","audio_metadata":null})",
         "invalid type: null, expected struct AudioMetadata"},
        {R"({"id":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"id":1.0})", "invalid type: floating point `1.0`, expected i32"},
        {R"({"id":"1"})", "invalid type: string \"1\", expected i32"},
        {head + R"("has_quillmark_results":1})", "invalid type: integer `1`, expected a boolean"},
        {head + R"("has_quillmark_results":"true"})", "invalid type: string \"true\", expected a boolean"},
        {"true", "invalid type: boolean `true`, expected struct AudioFile"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    outcome::run<AudioFile>(std::begin(cases), std::end(cases));
    const Case lists[] = {
        {"[]", "ok []"},
        {"[" + kAudioMin + "," + kAudioMin + "]", "ok [" + kAudioMinOut + "," + kAudioMinOut + "]"},
        {"[" + kAudioMin + ",{}]", "missing field `id`"},
        {"null", "invalid type: null, expected a sequence"},
    };
    outcome::run<std::vector<AudioFile>>(std::begin(lists), std::end(lists));
}

TEST(ResultFileReader, Cases) {
    const std::string out_only_filename =
        R"(ok {"id":null,"source_file":null,"filename":"f","onset":null,"user":null,"audio_file_id":null})";
    const Case cases[] = {
        {R"({"filename":"f"})", out_only_filename},
        {R"({"filename":"f","onset":null,"user":null,"extra":{"a":[1,2]}})", out_only_filename},
        {R"({"source_file_url":"u","filename":"f"})",
         R"(ok {"id":null,"source_file":"u","filename":"f","onset":null,"user":null,"audio_file_id":null})"},
        {R"({"source_file":"a","source_file_url":"u","filename":"f"})", "duplicate field `source_file`"},
        {R"({"id":1})", "missing field `filename`"},
        {R"({"filename":null})", "invalid type: null, expected a string"},
        {R"({"id":2147483648,"filename":"f"})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"id":1.0,"filename":"f"})", "invalid type: floating point `1.0`, expected i32"},
        {R"({"id":-1,"filename":"f","onset":[1,2.5]})",
         R"(ok {"id":-1,"source_file":null,"filename":"f","onset":[1.0,2.5],"user":null,"audio_file_id":null})"},
        {R"({"filename":"f","onset":[]})",
         R"(ok {"id":null,"source_file":null,"filename":"f","onset":[],"user":null,"audio_file_id":null})"},
        {R"({"filename":"f","onset":[null]})", "invalid type: null, expected f64"},
        {R"({"filename":"f","onset":5})", "invalid type: integer `5`, expected a sequence"},
        {R"([7,null,"f",null,null,3])",
         R"(ok {"id":7,"source_file":null,"filename":"f","onset":null,"user":null,"audio_file_id":3})"},
        {R"([7,null,"f",null,null])", "invalid length 5, expected struct ResultFile with 6 elements"},
        {R"("x")", "invalid type: string \"x\", expected struct ResultFile"},
        {"null", "invalid type: null, expected struct ResultFile"},
        {R"({"filename":"f","user":[]})", "invalid length 0, expected struct User with 10 elements"},
        {R"({"filename":"f","user":5})", "invalid type: integer `5`, expected struct User"},
        {R"({"filename":"f","user":nulx})", "expected ident"},
    };
    outcome::run<ResultFile>(std::begin(cases), std::end(cases));
}

TEST(UserReader, Cases) {
    const std::string tail = R"("followers_count":0,"following_count":0,"favorite_audio_files":[])";
    const std::string base = R"({"id":1,"email":"e@x","name":"N","gravatar_url":"g",)";
    auto replaced = [](std::string s, const std::string& from, const std::string& to) {
        return s.replace(s.find(from), from.size(), to);
    };
    const Case cases[] = {
        {kUserMin, "ok " + kUserMinOut},
        {base + R"("username":null,"about":null,"glimmet_balance":null,)" + tail + "}", "ok " + kUserMinOut},
        {R"([1,"e@x",null,"N","g",0,0,null,[],null])", "ok " + kUserMinOut},
        {R"([1,"e@x",null,"N","g",0,0,null,[]])", "invalid length 9, expected struct User with 10 elements"},
        {R"([1,"e@x",null,"N","g",0,0,null,[],null,1])", "trailing characters"},
        {"[]", "invalid length 0, expected struct User with 10 elements"},
        {base + R"("username":null,"username":"x",)" + tail + "}", "duplicate field `username`"},
        {base + R"("followers_count":0,"following_count":0,"favorite_audio_files":null})",
         "invalid type: null, expected a sequence"},
        {base + R"("followers_count":0,"following_count":0})", "missing field `favorite_audio_files`"},
        {R"({"id":1,"Email":"e@x","name":"N","gravatar_url":"g",)" + tail + "}", "missing field `email`"},
        {R"({"id":1,"gravatar_url":"g",)" + tail + "}", "missing field `email`"},
        {R"({"gravatar_url":"g",)" + tail + "}", "missing field `id`"},
        {base + R"("unknown":{"a":{"b":{"c":[[[[]]]]}}},)" + tail + "}", "ok " + kUserMinOut},
        {replaced(kUserMin, "\"followers_count\":0", "\"followers_count\":2147483648"),
         "invalid value: integer `2147483648`, expected i32"},
        {replaced(kUserMin, "\"followers_count\":0", "\"followers_count\":3000000000"),
         "invalid value: integer `3000000000`, expected i32"},
        {replaced(kUserMin, "\"followers_count\":0", "\"followers_count\":-1"),
         "ok " + replaced(kUserMinOut, "\"followers_count\":0", "\"followers_count\":-1")},
        {replaced(kUserMin, "\"followers_count\":0", "\"followers_count\":1.0"),
         "invalid type: floating point `1.0`, expected i32"},
        {base + R"("glimmet_balance":9223372036854775807,)" + tail + "}",
         "ok " + replaced(kUserMinOut, "\"glimmet_balance\":null", "\"glimmet_balance\":9223372036854775807")},
        {base + R"("glimmet_balance":9007199254740993,)" + tail + "}",
         "ok " + replaced(kUserMinOut, "\"glimmet_balance\":null", "\"glimmet_balance\":9007199254740993")},
        {base + R"("glimmet_balance":-5,)" + tail + "}",
         "ok " + replaced(kUserMinOut, "\"glimmet_balance\":null", "\"glimmet_balance\":-5")},
        {base + R"("glimmet_balance":9223372036854775808,)" + tail + "}",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {base + R"("glimmet_balance":12.5,)" + tail + "}", "invalid type: floating point `12.5`, expected i64"},
        {base + R"("glimmet_balance":"5",)" + tail + "}", "invalid type: string \"5\", expected i64"},
        {"5", "invalid type: integer `5`, expected struct User"},
        {"null", "invalid type: null, expected struct User"},
    };
    outcome::run<User>(std::begin(cases), std::end(cases));
}

// A user whose favourite audio file holds a result file whose user has
// favourites of its own, `depth` times over.
std::string nested_user(int depth) {
    std::string user = kUserMinOut;
    for (int i = 0; i < depth; ++i) {
        const std::string audio = std::string(kAudioMinOut).replace(
            kAudioMinOut.find("\"results\":null"), 14,
            R"("results":[{"id":null,"source_file":null,"filename":"f","onset":null,"user":)" + user +
                R"(,"audio_file_id":null}])");
        user = std::string(kUserMinOut).replace(kUserMinOut.find("\"favorite_audio_files\":[]"), 25,
                                                "\"favorite_audio_files\":[" + audio + "]");
    }
    return user;
}

TEST(UserReader, NestingToTheBudget) {
    // Each level opens the user, its list, the audio file, its results, the
    // result file: 5 levels, plus the user's metadata objects inside.
    const std::string deep = nested_user(20);
    EXPECT_EQ(outcome::of<User>(deep), "ok " + deep);
    EXPECT_EQ(outcome::strip_position(outcome::of<User>(nested_user(30))), "recursion limit exceeded");
}

TEST(BodyBytes, InvalidUtf8IsRefused) {
    const std::string body = R"({"code":0,"message":"ok","access_token":"t","user":)" +
                             std::string(kUserMin).replace(kUserMin.find("\"N\""), 3, "\"N\xff\"") + "}";
    EXPECT_EQ(outcome::strip_position(outcome::of(body, deserialize_login_response, serialize_login_response)),
              "invalid unicode code point");
    // Valid UTF-8 beyond ASCII reads and is written back as it is.
    const std::string good = R"({"code":0,"message":"\u00e9 é","access_token":null,"user":null})";
    EXPECT_EQ(outcome::of(good, deserialize_login_response, serialize_login_response),
              R"(ok {"code":0,"message":"é é","access_token":null,"user":null})");
}

TEST(Writers, SerializeFunctionsMatchTheKinds) {
    const AudioFile a = json::read<AudioFile>(kAudioFull);
    EXPECT_EQ(serialize_audio_file(a), kAudioFull);
    const User u = json::read<User>(kUserMin);
    EXPECT_EQ(serialize_user(u), kUserMinOut);
    // A float that is not finite is written as null.
    AudioFile b = json::read<AudioFile>(kAudioMin);
    b.audio_metadata.length.seconds = std::numeric_limits<double>::infinity();
    b.audio_metadata.length.milliseconds = std::nan("");
    EXPECT_NE(serialize_audio_file(b).find(R"("length":{"seconds":null,"milliseconds":null,"mmss":null})"),
              std::string::npos);
}

}  // namespace
