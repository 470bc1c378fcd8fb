#include "lib/crate_networking/content/audio_file.hpp"

#include "platform/json/json.hpp"

#include <cmath>

namespace crate_networking {

namespace {

// A float that is written as null when it is not finite, in the value tree
// as well as in text.
json::Kind<double> finite_f64() {
    static const json::Kind<double> k = json::custom<double>(
        [](const json::Value& v, double& out) { out = json::from_value<double>(v); },
        [](json::Reader& in, double& out) { in.read(json::kind<double>(), out); },
        [](json::Sink& s, const double& v) {
            if (std::isfinite(v)) s.f64(v);
            else s.null();
        });
    return k;
}

// A result file's user, looked up when it is read or written: the user's
// description reaches result files again through its favourite audio files.
json::Kind<std::optional<User>> nested_user() {
    static const json::Kind<std::optional<User>> k = json::custom<std::optional<User>>(
        [](const json::Value& v, std::optional<User>& out) { out = json::from_value<std::optional<User>>(v); },
        [](json::Reader& in, std::optional<User>& out) { in.read(json::kind<std::optional<User>>(), out); },
        [](json::Sink& s, const std::optional<User>& user) {
            json::write_to(s, json::kind<std::optional<User>>(), user);
        });
    return k;
}

}  // namespace

const json::Enum<AudioFileStatus>& json_description(const AudioFileStatus*) {
    static const json::Enum<AudioFileStatus> e("AudioFileStatus", {
        {AudioFileStatus::Idle, {"idle"}},
        {AudioFileStatus::Splitting, {"splitting"}},
        {AudioFileStatus::Done, {"done"}},
    });
    return e;
}

const json::Record<KaraokeFile>& json_description(const KaraokeFile*) {
    static const json::Record<KaraokeFile> r("KaraokeFile", {
        json::field("id", &KaraokeFile::id),
        json::field("audio_file_id", &KaraokeFile::audio_file_id),
        json::field("source_file_url", &KaraokeFile::source_file_url),
        json::field("filename", &KaraokeFile::filename),
        json::field("user_info", &KaraokeFile::user_info),
    });
    return r;
}

const json::Record<AudioLength>& json_description(const AudioLength*) {
    static const json::Record<AudioLength> r("AudioLength", {
        json::field("seconds", &AudioLength::seconds, json::optional(finite_f64())),
        json::field("milliseconds", &AudioLength::milliseconds, json::optional(finite_f64())),
        json::field("mmss", &AudioLength::mmss),
    });
    return r;
}

const json::Record<AudioMetadata>& json_description(const AudioMetadata*) {
    static const json::Record<AudioMetadata> r("AudioMetadata", {
        json::field("length", &AudioMetadata::length),
    });
    return r;
}

const json::Record<ResultFile>& json_description(const ResultFile*) {
    static const json::Record<ResultFile> r("ResultFile", {
        json::field("id", &ResultFile::id),
        json::field("source_file", &ResultFile::source_file).alias("source_file_url"),
        json::field("filename", &ResultFile::filename),
        json::field("onset", &ResultFile::onset, json::optional(json::list(finite_f64()))),
        json::field("user", &ResultFile::user, nested_user()),
        json::field("audio_file_id", &ResultFile::audio_file_id),
    });
    return r;
}

const json::Record<AudioFile>& json_description(const AudioFile*) {
    static const json::Record<AudioFile> r("AudioFile", {
        json::field("id", &AudioFile::id),
        json::field("name", &AudioFile::name),
        json::field("status", &AudioFile::status),
        json::field("karaoke_file", &AudioFile::karaoke_file),
        json::field("results", &AudioFile::results),
        json::field("image_url", &AudioFile::image_url),
        json::field("source_file_url", &AudioFile::source_file_url),
        json::field("audio_metadata", &AudioFile::audio_metadata),
        json::field("user_info", &AudioFile::user_info),
        json::field("has_quillmark_results", &AudioFile::has_quillmark_results),
        json::field("quillmark_requester_info", &AudioFile::quillmark_requester_info),
        json::field("karaoke_requester_info", &AudioFile::karaoke_requester_info),
    });
    return r;
}

const json::Record<User>& json_description(const User*) {
    static const json::Record<User> r("User", {
        json::field("id", &User::id),
        json::field("email", &User::email),
        json::field("username", &User::username),
        json::field("name", &User::name),
        json::field("gravatar_url", &User::gravatar_url),
        json::field("followers_count", &User::followers_count),
        json::field("following_count", &User::following_count),
        json::field("about", &User::about),
        json::field("favorite_audio_files", &User::favorite_audio_files),
        json::field("glimmet_balance", &User::glimmet_balance),
    });
    return r;
}

std::string serialize_audio_file(const AudioFile& audio_file) {
    return json::write(json::kind<AudioFile>(), audio_file);
}

std::string serialize_user(const User& user) { return json::write(json::kind<User>(), user); }

}  // namespace crate_networking
