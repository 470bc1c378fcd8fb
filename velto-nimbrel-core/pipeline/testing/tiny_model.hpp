#pragma once
// What the normal and multimodal loader tests share: a tiny model of one
// mixing step (a position's embedding plus the mean of the embeddings cached
// up to it, RMS-normed with model.norm.weight and projected by lm_head), so
// that a decode is right only when the KV cache moves correctly between
// steps; its repository files; python3-torch's greedy decode of it; and a
// greedy decode through the shared step.
//
//   class MyLoaderTest : public pipeline::testing::TinyRepoTest {
//       void SetUp() override { make_repo("tiny/llama", R"({"architectures": ["LlamaForCausalLM"]})", 7); }
//   };

#include "platform/tensor/tensor.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/kv_cache/kv_cache.hpp"
#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/pipeline/normal/model_paths.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::pipeline::testing {

inline constexpr std::size_t kVocab = 32, kDim = 16, kLayers = 2;
inline const std::vector<std::vector<std::uint32_t>> kPrompts{{1, 30, 31, 7}, {1, 20, 5, 9}};

struct F32Request final : DtypeRequest {
    tensor::DType choose(const std::vector<const tensor::Device*>&) const override { return tensor::DType::F32; }
};

struct TinyShape final : paged_attention::ShapeSummary {
    std::size_t max_seq_len() const override { return 64; }
    std::size_t layer_count() const override { return kLayers; }
    std::size_t hidden_size() const override { return kDim; }
    std::size_t num_kv_heads() const override { return 1; }
    std::size_t num_attn_heads() const override { return 1; }
    std::size_t k_head_dim() const override { return kDim; }
    std::size_t v_head_dim() const override { return kDim; }
    std::size_t cache_elements_per_token() const override { return 2 * kDim; }
};

// The tiny model's tensors and its mixing step.
class TinyMixer {
public:
    explicit TinyMixer(const velto_nimbrel_quant::ShardedWeights& vb);
    // Logits [b, w, kVocab] of every position of `input_ids` [b, w]; the
    // step's embeddings are appended to `cache` first.
    tensor::Tensor logits(const tensor::Tensor& input_ids, kv_cache::KvCache& cache) const;

private:
    std::vector<float> embed_, norm_, head_;
};

// A word-level tokenizer.json of `vocab` words: "<unk>", "<s>", "</s>" (the
// last two special), "w3", "w4", ...
std::string tokenizer_json(std::size_t vocab = kVocab);
// model.embed_tokens.weight, model.norm.weight and lm_head.weight, random.
std::map<std::string, tensor::Tensor> tiny_weights(unsigned seed);

// python3-torch's greedy continuation of each prompt over a safetensors or
// torch.save checkpoint; none without python3-torch.
std::optional<std::vector<std::vector<std::uint32_t>>> torch_greedy(const std::filesystem::path& weights,
                                                                     const std::vector<std::vector<std::uint32_t>>& prompts,
                                                                     int steps);

// Eight greedy steps (a prompt step, then completion steps) of one sequence
// per prompt through the shared step; each sequence's tokens.
std::vector<std::vector<std::uint32_t>> decode(Pipeline& p, const std::vector<std::vector<std::uint32_t>>& prompts);

// A temporary folder with the hub's cache and home inside it (no token, no
// worker record, memory-mapped loads) and a tiny repository under repos/.
class TinyRepoTest : public ::testing::Test {
protected:
    TinyRepoTest();
    // Writes repos/<id>: config.json, tokenizer.json, tokenizer_config.json,
    // generation_config.json and model.safetensors (tiny_weights(seed)).
    void make_repo(std::string_view id, std::string_view config_json, unsigned seed);
    // The repository's files as the loaders' path record.
    normal::LocalModelPaths local() const;

    pv_testing::TempDir dir_;
    utils::testing::EnvGuard env_;
    std::filesystem::path repo_;
    unsigned seed_ = 0;  // of the repository's weights
    F32Request f32_;
};

}  // namespace velto_nimbrel_core::pipeline::testing
