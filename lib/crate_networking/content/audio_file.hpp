#pragma once
// The backend's audio file with its karaoke file, result files and audio
// metadata, and the account record `User`, which lives here because the
// records nest: a user holds favourite audio files, an audio file holds
// result files, and a result file may hold a user again, to any depth the
// JSON reader's nesting budget lets through.
//
// Readers and writers come from the record descriptions (json_fwd.hpp): an
// object with keys in any order or an array of the values in declaration
// order; written compact with every key in declaration order, an absent
// optional value as null. Text and raw body bytes read alike (strings must
// be UTF-8: "invalid unicode code point").

#include "lib/crate_networking/content/user_info.hpp"
#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crate_networking {

// The state of the backend's splitting of an audio file: "idle", "splitting", "done".
enum class AudioFileStatus { Idle, Splitting, Done };

struct KaraokeFile {
    std::int32_t id = 0;
    std::int32_t audio_file_id = 0;
    std::optional<std::string> source_file_url;
    std::string filename;
    std::optional<UserInfo> user_info;

    friend bool operator==(const KaraokeFile&, const KaraokeFile&) = default;
};

// The song's length in three forms side by side, each as the backend sent it.
struct AudioLength {
    std::optional<double> seconds;
    std::optional<double> milliseconds;
    std::optional<std::string> mmss;

    friend bool operator==(const AudioLength&, const AudioLength&) = default;
};

struct AudioMetadata {
    AudioLength length;

    friend bool operator==(const AudioMetadata&, const AudioMetadata&) = default;
};

struct ResultFile;

struct AudioFile {
    std::int32_t id = 0;
    std::string name;
    AudioFileStatus status = AudioFileStatus::Idle;
    std::optional<KaraokeFile> karaoke_file;
    // Absent (null) and empty are different values.
    std::optional<std::vector<ResultFile>> results;
    std::optional<std::string> image_url;
    std::optional<std::string> source_file_url;
    AudioMetadata audio_metadata;
    std::optional<UserInfo> user_info;
    bool has_quillmark_results = false;
    std::optional<UserInfo> quillmark_requester_info;
    std::optional<UserInfo> karaoke_requester_info;
};

struct User {
    std::int32_t id = 0;
    std::string email;
    std::optional<std::string> username;
    std::string name;
    std::string gravatar_url;
    std::int32_t followers_count = 0;
    std::int32_t following_count = 0;
    std::optional<std::string> about;
    std::vector<AudioFile> favorite_audio_files;
    std::optional<std::int64_t> glimmet_balance;
};

struct ResultFile {
    std::optional<std::int32_t> id;
    // Read from "source_file" or "source_file_url", written as "source_file".
    std::optional<std::string> source_file;
    std::string filename;
    std::optional<std::vector<double>> onset;
    std::optional<User> user;
    std::optional<std::int32_t> audio_file_id;
};

const json::Enum<AudioFileStatus>& json_description(const AudioFileStatus*);
const json::Record<KaraokeFile>& json_description(const KaraokeFile*);
const json::Record<AudioLength>& json_description(const AudioLength*);
const json::Record<AudioMetadata>& json_description(const AudioMetadata*);
const json::Record<AudioFile>& json_description(const AudioFile*);
const json::Record<User>& json_description(const User*);
const json::Record<ResultFile>& json_description(const ResultFile*);

// One audio file as a compact JSON object.
std::string serialize_audio_file(const AudioFile& audio_file);
// One user as a compact JSON object.
std::string serialize_user(const User& user);

}  // namespace crate_networking
