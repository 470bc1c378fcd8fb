#pragma once
// A random BF16 checkpoint shaped as Phi-3.5-mini (or a narrow copy of it)
// written straight into a hub cache folder, as a finished download would
// leave it: refs/main, the snapshot files and the repository listing. The
// tokenizer is the 32000-token Llama tokenizer of the npm tokenizer packages
// with Phi-3's chat tokens added, and the chat template is Phi-3.5's.
//
//   Phi3Shape s = Phi3Shape::real();
//   write_phi3_cache(cache_dir, "microsoft/Phi-3.5-mini-instruct", s, 7);
//   // HF_HUB_CACHE=cache_dir: the model loads with no hub request.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace phi3_checkpoint {

struct Phi3Shape {
    std::size_t hidden = 3072, layers = 32, heads = 32, kv_heads = 32, intermediate = 8192, vocab = 32064;
    std::size_t original_max = 4096, max_positions = 131072, window = 262144;

    // The real configuration's shapes.
    static Phi3Shape real() { return {}; }
    // Widths of whole Q4K blocks, two layers, the real vocabulary.
    static Phi3Shape narrow() { return {256, 2, 4, 4, 256, 32064, 64, 256, 128}; }
    std::size_t head_dim() const { return hidden / heads; }
    // Bytes of the BF16 weights.
    std::uint64_t weight_bytes() const;
};

// The real config.json with the shape's fields (and the first head_dim / 2
// rotary factors of each list).
std::string phi3_config_json(const Phi3Shape& shape);

// The tensor names and shapes of the checkpoint, in file order.
struct TensorEntry {
    std::string name;
    std::vector<std::size_t> shape;
};
std::vector<TensorEntry> phi3_tensors(const Phi3Shape& shape);

// Streams a BF16 safetensors file: norm weights 1, everything else uniform
// in ±0.035 (standard deviation 0.02) from `seed`. Never holds a tensor in
// memory.
void write_random_safetensors(const std::filesystem::path& file, const std::vector<TensorEntry>& tensors,
                              std::uint64_t seed);

// The same weights' values: tensor `index` of `tensors` written by
// `write_random_safetensors` with `seed`, as BF16 bits.
void random_bf16_values(std::size_t index, const TensorEntry& tensor, std::uint64_t seed, std::uint16_t* out);
// Elements [first, first + n) of the same tensor, widened to F32 exactly.
void random_f32_values(std::size_t index, const TensorEntry& tensor, std::uint64_t seed, std::size_t first,
                       std::size_t n, float* out);

// The npm Llama tokenizer.json with Phi-3's chat tokens; empty when the
// tokenizer packages are not installed.
std::string phi3_tokenizer_json();

// Writes the repository `repo_id` into the hub cache `cache_dir`; gives the
// snapshot folder. Throws std::runtime_error without the tokenizer packages.
std::filesystem::path write_phi3_cache(const std::filesystem::path& cache_dir, const std::string& repo_id,
                                       const Phi3Shape& shape, std::uint64_t seed);

}  // namespace phi3_checkpoint
