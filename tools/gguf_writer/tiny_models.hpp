#pragma once
// Tiny random-weight models written with GgufWriter.

#include "platform/tensor/quantized/ggml_dtype.hpp"

#include <cstdint>
#include <filesystem>

namespace gguf_writer {

struct TinyLlamaOptions {
    std::uint64_t seed = 1;
    tensor::GgmlDType matrices = tensor::GgmlDType::Q4K;  // attention and feed-forward projections
    tensor::GgmlDType embedding = tensor::GgmlDType::Q4K;
    tensor::GgmlDType head = tensor::GgmlDType::Q6K;  // output.weight
    std::uint32_t layers = 2;
    std::uint32_t embedding_length = 256;
    std::uint32_t feed_forward_length = 512;
    std::uint32_t heads = 4;
    std::uint32_t kv_heads = 2;
};

// A Llama-architecture GGUF with an SPM vocabulary of 320 tokens (<unk>, <s>,
// </s>, the 256 byte tokens, then word pieces) and F32 norms.
void write_tiny_llama(const std::filesystem::path& path, const TinyLlamaOptions& options);

}  // namespace gguf_writer
