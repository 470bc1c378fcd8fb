#pragma once
// Random-weight GGUF files of real model shapes, written in F32 and streamed
// (they do not fit in memory as one buffer).

#include <cstdint>
#include <filesystem>

namespace gguf_writer {

struct Qwen2PresetOptions {
    std::uint64_t seed = 1;
    std::uint32_t layers = 28;
    std::uint32_t hidden = 1536;
    std::uint32_t heads = 12;
    std::uint32_t kv_heads = 2;
    std::uint32_t ffn = 8960;
    std::uint32_t vocab = 151936;  // the tokenizer's tokens, then padding
};

// A tied-embedding Qwen2 file with the tokenizer and chat template of a
// Hugging Face tokenizer folder (tokenizer.json, tokenizer_config.json).
void write_qwen2_preset(const std::filesystem::path& path, const std::filesystem::path& tokenizer_dir,
                        const Qwen2PresetOptions& options);

}  // namespace gguf_writer
