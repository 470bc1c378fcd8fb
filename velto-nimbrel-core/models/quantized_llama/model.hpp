#pragma once
// The quantised Llama (GGUF "llama" and "mistral3" files) and the pieces every
// GGUF text model shares: the builder inputs, the head-count check, the rotary
// map and the cache's past length.
//
//   auto files = gguf::open_gguf_shards({path});
//   QuantizedLlama m = quantized_llama_from_gguf({files.content, Device::cpu(), nullptr,
//                                                 AttentionImplementation::Eager, DType::F32});
//   Tensor logits = quantized_llama_forward(m, ids, {past}, {{ids_len - 1, 1}}, std::nullopt);

#include "velto-nimbrel-core/attention/attention_params.hpp"
#include "velto-nimbrel-core/gguf/content.hpp"
#include "velto-nimbrel-core/kv_cache/kv_cache.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-core/layers/nn.hpp"
#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/layers_masker/layers_masker.hpp"
#include "velto-nimbrel-core/pipeline/attention_implementation.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/utils/gguf_metadata.hpp"
#include "velto-nimbrel-quant/quant_method.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::models::quantized_llama {

using velto_nimbrel_quant::QuantMethodHandle;

using velto_nimbrel_core::AttentionImplementation;

// What every GGUF text-model builder is given.
struct GgufBuildInputs {
    gguf::GgufContent& content;
    tensor::Device device;
    std::unique_ptr<DeviceMapper> mapper;  // may be null
    AttentionImplementation attention = AttentionImplementation::Eager;
    tensor::DType dtype = tensor::DType::F32;
};

// Refuses head counts of 0 and a KV head count that does not divide the head count.
void check_head_counts(std::uint64_t head_count, std::uint64_t head_count_kv);
// Throws "Paged attention requires the CUDA or Metal feature flags.".
[[noreturn]] void refuse_paged_attention_build();
// The mapper's device for the layer, or `base`.
tensor::Device layer_device(const DeviceMapper* mapper, std::size_t layer, const tensor::Device& base);
// One rotary table set per device location, shared by the layers there.
using RotaryMap = std::vector<std::pair<tensor::Device, std::shared_ptr<const layers::RotaryEmbedding>>>;
template <typename Make>
RotaryMap rotary_map(const DeviceMapper* mapper, std::size_t layers, const tensor::Device& base, Make&& make) {
    RotaryMap out;
    for (std::size_t i = 0; i < layers; ++i) {
        tensor::Device d = layer_device(mapper, i, base);
        bool seen = false;
        for (const auto& e : out) seen = seen || e.first == d;
        if (!seen) out.emplace_back(d, std::make_shared<const layers::RotaryEmbedding>(make(d)));
    }
    return out;
}
// The entry of `device`; a missing one is a broken invariant.
std::shared_ptr<const layers::RotaryEmbedding> rotary_for(const RotaryMap& map, const tensor::Device& device);
// Paged-attention inputs of one step; this build never runs them.
struct PagedAttentionMetadata {
    bool is_first_prompt_chunk = true;
};

// x [b, s, h·d] to [b, h, s, d] (no transpose for one-token steps).
tensor::Tensor split_heads(const tensor::Tensor& x, std::size_t b, std::size_t s, std::size_t heads, std::size_t d);
// y [b, h, s, d] to [b, s, h·d].
tensor::Tensor merge_heads(const tensor::Tensor& y, std::size_t b, std::size_t s);

// The head layout and attention settings of one GGUF text layer.
struct GgufAttentionShape {
    std::shared_ptr<const layers::RotaryEmbedding> rotary;
    attention::AttentionParams attention_params;
    std::size_t n_head = 0, n_kv_head = 0, head_dim = 0;
    tensor::DType dtype = tensor::DType::F32;
};
// Fills the shape from the head counts; the score scale is 1/sqrt(head_dim).
void set_attention_shape(GgufAttentionShape& shape, std::uint64_t head_count, std::uint64_t head_count_kv,
                         std::size_t head_dim, tensor::DType dtype);

// Where q, k and v [b, heads, s, d] take the layer dtype, and the optional per-head norms of q and k.
struct AttentionHeadRules {
    bool cast_before_rotary = true;
    const layers::RmsNorm* q_norm = nullptr;  // both or neither
    const layers::RmsNorm* k_norm = nullptr;
    // Only the first `rotary_dim` features of each head are rotated (0: all).
    std::size_t rotary_dim = 0;
};
// Self-attention over projected q, k, v [b, s, h·d]: heads, norms, rotary, the layer's cache and attention;
// the result is [b, s, h·d] before the output projection.
tensor::Tensor attend(const GgufAttentionShape& shape, tensor::Tensor q, tensor::Tensor k, tensor::Tensor v,
                      kv_cache::KvCache& cache, const layers_masker::AttentionMask& mask,
                      const std::vector<std::size_t>& seqlen_offsets, const AttentionHeadRules& rules);
// The same over any cache: `append` joins the new keys and values [b, kv_heads, s, d] to the stored ones.
using KvAppend = std::function<std::pair<tensor::Tensor, tensor::Tensor>(const tensor::Tensor&, const tensor::Tensor&)>;
tensor::Tensor attend(const GgufAttentionShape& shape, tensor::Tensor q, tensor::Tensor k, tensor::Tensor v,
                      const KvAppend& append, const layers_masker::AttentionMask& mask,
                      const std::vector<std::size_t>& seqlen_offsets, const AttentionHeadRules& rules);

// The token embedding table in its stored block type: a lookup dequantises
// only the rows it selects, to the values the whole table dequantised holds.
struct TokenTable {
    tensor::QTensor table;  // [vocab, hidden]
    // ids [...] of an integer dtype: F32 [..., hidden].
    tensor::Tensor forward(const tensor::Tensor& ids) const;
};

// What every GGUF text model holds beside its layers.
struct GgufTextModelBase {
    kv_cache::SharedNormalCache cache;
    TokenTable tok_embeddings;
    std::size_t hidden_size = 0;
    layers::RmsNorm norm;
    std::optional<layers::LayerNorm> layer_norm;  // the final norm instead of `norm` when set
    bool last_position_only = false;             // the head sees each sequence's last position only
    QuantMethodHandle output;
    std::unique_ptr<DeviceMapper> mapper;
    tensor::Device device;
    tensor::DType dtype = tensor::DType::F32;
    std::size_t max_seq_len = 0;
};
// Reads the embeddings, final norm and hidden size into `m`; returns the head tensor ("output.weight" or the
// tied embeddings). Refuses key and value lengths that differ.
tensor::QTensor read_model_ends(GgufTextModelBase& m, gguf::GgufContent& c, const tensor::Device& dev,
                                std::uint64_t embedding_length, float rms_norm_eps, std::uint64_t key_length,
                                std::uint64_t value_length);
// Sets the head, a cache of `block_count` layers, the mapper, device and dtype.
void finish_model(GgufTextModelBase& m, tensor::QTensor head, std::size_t block_count, std::size_t max_seq_len,
                  GgufBuildInputs& in, std::optional<tensor::Tensor> head_bias = std::nullopt);
// The layer norm of "<stem>.weight" and "<stem>.bias", both dequantised.
layers::LayerNorm gguf_layer_norm(gguf::GgufContent& c, const std::string& stem, const tensor::Device& d, double eps);
// The layer of "<stem>.weight" with the dequantised "<stem>.bias".
QuantMethodHandle gguf_linear_with_bias(gguf::GgufContent& c, const std::string& stem, const tensor::Device& d);
// Columns [start, start + len) of x [..., n].
tensor::Tensor columns(const tensor::Tensor& x, std::size_t start, std::size_t len);
// One layer's step: layer index, hidden state, its cache, the mask; returns the new hidden state.
using LayerStep = std::function<tensor::Tensor(std::size_t, const tensor::Tensor&, kv_cache::KvCache&,
                                               const layers_masker::AttentionMask&)>;
// Embeddings, mask, `n_layers` steps (moved to each layer's device), final norm, the context rows and the head.
tensor::Tensor text_model_forward(GgufTextModelBase& m, std::size_t n_layers, const tensor::Tensor& input_ids,
                                  const std::vector<std::size_t>& seqlen_offsets,
                                  std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                  const std::optional<PagedAttentionMetadata>& paged, const LayerStep& step);

struct LlamaGgufParams {
    std::uint64_t n_expert = 0;
    std::uint64_t n_expert_used = 0;
    std::uint64_t head_count = 0;
    std::uint64_t head_count_kv = 0;
    std::uint64_t block_count = 0;
    std::uint64_t embedding_length = 0;
    std::uint64_t rope_dim = 0;
    std::uint64_t max_seq_len = 4096;
    std::uint64_t key_length = 0;
    std::uint64_t value_length = 0;
    float rms_norm_eps = 0;
    float rope_freq_base = 10000.0f;
};
// The metadata's prefix must be the file's architecture ("llama" or "mistral3").
LlamaGgufParams read_llama_gguf_params(const utils::GgufMetadata& md);

struct QuantizedLlamaMlp {
    QuantMethodHandle gate, down, up;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

// Top-k routing of x [b, s, h] over the router's experts: each expert runs on its rows only,
// `expert(e, rows)` giving [n, h], weighted by the renormalised routing weights.
using ExpertForward = std::function<tensor::Tensor(std::size_t, const tensor::Tensor&)>;
tensor::Tensor route_experts(const tensor::Tensor& x, const velto_nimbrel_quant::QuantMethod& router,
                             std::size_t n_experts, std::size_t experts_per_token, const ExpertForward& expert);

// One expert's gate, down and up matrices.
struct ExpertMatrices {
    tensor::QTensor gate, down, up;
};
// The packed experts of layer `prefix` ("blk.N") split into `n_expert`
// pieces, each quantised back to its packed tensor's type; nothing when the
// file holds no packed gate (the experts are then stored one by one). A
// packed gate that is present but unreadable fails the load.
std::optional<std::vector<ExpertMatrices>> read_packed_experts(gguf::GgufContent& c, const std::string& prefix,
                                                               std::size_t n_expert, const tensor::Device& device);

struct LlamaMoe {
    std::size_t experts_per_token = 0;
    QuantMethodHandle router;
    std::vector<QuantizedLlamaMlp> experts;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct QuantizedLlamaLayer : GgufAttentionShape {
    QuantMethodHandle attn_q, attn_k, attn_v, attn_output;
    layers::RmsNorm attn_norm, ffn_norm;
    std::optional<QuantizedLlamaMlp> mlp;  // dense
    std::optional<LlamaMoe> moe;           // or experts
};

struct QuantizedLlama : GgufTextModelBase {
    std::vector<QuantizedLlamaLayer> layers;
};

QuantizedLlama quantized_llama_from_gguf(GgufBuildInputs in);

// input_ids [batch, seq]; one offset and one (start, length) span per sequence.
tensor::Tensor quantized_llama_forward(QuantizedLlama& model, const tensor::Tensor& input_ids,
                                       const std::vector<std::size_t>& seqlen_offsets,
                                       std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                       const std::optional<PagedAttentionMetadata>& paged);

}  // namespace velto_nimbrel_core::models::quantized_llama
