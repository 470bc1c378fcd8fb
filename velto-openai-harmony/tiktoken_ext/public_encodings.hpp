#pragma once
// Published tiktoken vocabularies: read from a local directory
// (TIKTOKEN_ENCODINGS_BASE) or downloaded once into a per-user cache, always
// checked against their SHA-256 digest, and turned into an encoder.

#include "velto-openai-harmony/errors.hpp"
#include "velto-openai-harmony/tiktoken.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto_openai_harmony::tiktoken_ext {

enum class VocabEncoding : std::uint8_t { O200kBase = 0, O200kHarmony = 1, Cl100kBase = 2 };

extern const std::string_view kO200kDigest;
extern const std::string_view kCl100kDigest;
extern const std::string_view kDefaultVocabBase;

std::string_view vocab_file_name(VocabEncoding e);
std::string_view vocab_digest(VocabEncoding e);
// (text, rank) in their fixed order.
std::vector<std::pair<std::string, tiktoken::Rank>> special_tokens(VocabEncoding e);

// Errors (HarmonyError kinds): "InvalidTiktokenVocabFile", "CoreBPECreationFailed",
// "DownloadOrLoadVocabFile" (caused by "FailedToDownloadOrLoadVocabFile",
// "IOError" or "HashMismatch").
tiktoken::CoreBPE load_harmony_encoding(VocabEncoding e);
// The verified cache file of `url`; throws a download error.
std::filesystem::path fetch_vocab_file(const std::string& url, std::string_view expected_digest);
// Throws an "InvalidData" error naming the line.
std::unordered_map<std::string, tiktoken::Rank> read_vocab_file(const std::filesystem::path& path,
                                                                std::optional<std::string_view> expected_digest);
tiktoken::CoreBPE build_core_bpe(const std::filesystem::path& path, std::optional<std::string_view> expected_digest,
                                 const std::vector<std::pair<std::string, tiktoken::Rank>>& specials,
                                 std::string_view pattern);

// The per-user cache folder (TIKTOKEN_RS_CACHE_DIR when set).
std::filesystem::path vocab_cache_dir();
// Lower-case SHA-1 of the URL.
std::string cache_key(std::string_view url);
std::string sha256_hex(std::string_view bytes);

}  // namespace velto_openai_harmony::tiktoken_ext
