#pragma once
// The o200k vocabulary as a .tiktoken file, written from the GPT-OSS
// tokenizer.json of the tokenizer packages (byte-level token texts turned
// back into bytes, one "base64 rank" line per token in rank order).

#include <filesystem>
#include <optional>

namespace harmony_testing {

// The folder holding "o200k_base.tiktoken", written once per process; none
// when the tokenizer package is not installed.
std::optional<std::filesystem::path> o200k_vocabulary_dir();
std::filesystem::path gptoss_tokenizer_json();

}  // namespace harmony_testing
