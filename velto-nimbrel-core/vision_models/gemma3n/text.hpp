#pragma once
// The Gemma 3n text decoder: per-layer token embeddings, K alternating copies
// of the hidden state (AltUp), a low-rank learned residual (LAuReL), layers
// at the top that read the caches of two layers below them, activation
// sparsity, and MatFormer slicing to a nested smaller model.
//
//   auto d = Gemma3nTextDecoder::create(cfg.text_config, root.push_prefix("model").push_prefix("language_model"),
//                                       std::move(ctx), AttentionImplementation::Eager);
//   Tensor logits = d->forward(ids, per_layer_ids, d->embed_tokens.forward(ids), {0}, {{n - 1, 1}});

#include "velto-nimbrel-core/vision_models/gemma3n/config.hpp"

#include "velto-nimbrel-core/attention/attention_params.hpp"
#include "velto-nimbrel-core/kv_cache/kv_cache.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-core/layers/nn.hpp"
#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/layers/scaled_embedding.hpp"
#include "velto-nimbrel-core/layers_masker/layers_masker.hpp"
#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::vision_models::gemma3n {

using models::ContextLens;
using models::QuantMethodHandle;
using velto_nimbrel_quant::ShardedWeights;
using AttentionImplementation = models::AttentionImplementation;

// ---- MatFormer slicing

struct SlicedTextConfig {
    Gemma3nTextConfig config;
    // Kept checkpoint layer numbers, ascending (U32); absent without a slice.
    std::optional<tensor::Tensor> kept_layer_indices;
    std::size_t checkpoint_layer_count = 0;
    // Kept checkpoint layer number -> its position in the sliced model.
    std::optional<std::map<std::size_t, std::size_t>> layer_position;
    std::optional<std::vector<std::uint64_t>> skipped_layers;
};

// The configuration of the chosen nested model; the input copied whole
// without a choice. Fails for an unknown slice name or a slice dropping one
// of the two layers the shared layers read.
SlicedTextConfig apply_matformer_slice(const Gemma3nTextConfig& config, const std::optional<MatformerChoice>& choice,
                                       const DeviceMapper* mapper);

// The earlier position whose cache position `p` reads, if it shares one.
std::optional<std::size_t> kv_shared_layer_index(const Gemma3nTextConfig& config, std::size_t p);
// One cache plan entry per layer position.
std::vector<kv_cache::LayerCacheKind> cache_layer_kinds(const Gemma3nTextConfig& config);
bool is_sliding_layer(const Gemma3nTextConfig& config, std::size_t p);

// The standard normal quantile; -inf at 0, +inf at 1.
double normal_quantile(double p);

// Refuses the configurations the decoder cannot run, naming the field.
void check_text_config(const Gemma3nTextConfig& config);

// ---- layers

struct Gemma3nLayerAttention {
    attention::AttentionParams attention_params;
    std::optional<std::size_t> kv_shared_layer_index;
    QuantMethodHandle q_proj, k_proj, v_proj, o_proj;
    std::shared_ptr<const layers::RotaryEmbedding> rotary_emb_global, rotary_emb_local;
    layers::RmsNorm q_norm, k_norm, v_norm;
    std::size_t num_heads = 0, num_kv_heads = 0, head_dim = 0, layer_idx = 0;
    bool is_sliding = false;

    // x [B, S, H] -> [B, S, H]; `caches` holds every layer position's entry.
    tensor::Tensor forward(const tensor::Tensor& x, const layers_masker::AttentionMask& full_mask,
                           const layers_masker::AttentionMask& sliding_mask,
                           const std::vector<std::size_t>& seqlen_offsets, std::vector<kv_cache::KvCache>& caches) const;
    // t [B, heads, S, Dh] rotated at each row's offset, the arithmetic in F32.
    tensor::Tensor apply_rotary(const tensor::Tensor& t, const std::vector<std::size_t>& seqlen_offsets) const;
};

struct Gemma3nFeedForward {
    layers::Activation hidden_activation;
    QuantMethodHandle gate_proj, up_proj, down_proj;
    double activation_sparsity = 0;
    double std_multiplier = 0;

    tensor::Tensor forward(const tensor::Tensor& x) const;
};

// Keeps the gate entries above mean + multiplier · deviation of each
// position, lowered by that cutoff; the others become 0.
tensor::Tensor gaussian_topk(const tensor::Tensor& gate, double std_multiplier);

struct Gemma3nAltupBlock {
    tensor::Tensor correct_output_scale;
    layers::Linear correction_coefs, prediction_coefs, modality_router;
    layers::RmsNorm router_norm;
    double router_input_scale = 0;
    std::size_t altup_active_idx = 0, altup_num_inputs = 0;

    static Gemma3nAltupBlock create(const Gemma3nTextConfig& config, const ShardedWeights& vb);
    tensor::Tensor predict(const tensor::Tensor& stack) const;
    tensor::Tensor compute_router_modalities(const tensor::Tensor& x) const;
    tensor::Tensor correct(const tensor::Tensor& predictions, const tensor::Tensor& activated) const;
    tensor::Tensor scale_corrected_output(const tensor::Tensor& x) const;
};

struct Gemma3nLaurelResidual {
    layers::Linear linear_left, linear_right;
    layers::RmsNorm post_laurel_norm;

    static Gemma3nLaurelResidual create(const Gemma3nTextConfig& config, const ShardedWeights& vb);
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct Gemma3nTextLayer {
    Gemma3nLayerAttention self_attn;
    Gemma3nFeedForward mlp;
    Gemma3nAltupBlock altup;
    Gemma3nLaurelResidual laurel;
    layers::RmsNorm input_layernorm, post_attention_layernorm, pre_feedforward_layernorm, post_feedforward_layernorm;
    layers::Linear per_layer_input_gate, per_layer_projection;
    layers::RmsNorm post_per_layer_input_norm;
    layers::Activation hidden_activation;
    std::size_t altup_active_idx = 0;
    bool altup_correct_scale = false;

    // stack [K, B, S, H], per-layer input [B, S, P] -> the new stack.
    tensor::Tensor forward(const tensor::Tensor& stack, const tensor::Tensor& per_layer_input,
                           const layers_masker::AttentionMask& full_mask,
                           const layers_masker::AttentionMask& sliding_mask,
                           const std::vector<std::size_t>& seqlen_offsets, std::vector<kv_cache::KvCache>& caches) const;
};

// ---- decoder

class Gemma3nTextDecoder {
public:
    static std::unique_ptr<Gemma3nTextDecoder> create(const Gemma3nTextConfig& config, const ShardedWeights& vb,
                                                      LoadingMetadata ctx, AttentionImplementation attention);

    // Logits [B, n, V] of the spans `context_lens` names. `input_ids` shape
    // the masks; `per_layer_token_ids` index the per-layer table.
    tensor::Tensor forward(const tensor::Tensor& input_ids, const tensor::Tensor& per_layer_token_ids,
                           const tensor::Tensor& input_embeds, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens) const;
    // The per-layer inputs [B, S, L, P] of a step.
    tensor::Tensor per_layer_inputs(const tensor::Tensor& per_layer_token_ids, const tensor::Tensor& input_embeds) const;

    layers::ScaledEmbedding embed_tokens, embed_tokens_per_layer;
    std::vector<Gemma3nTextLayer> layers;
    layers::RmsNorm norm;
    QuantMethodHandle lm_head, per_layer_model_projection;
    layers::RmsNorm per_layer_projection_norm;
    std::vector<QuantMethodHandle> altup_projections, altup_unembed_projections;
    std::unique_ptr<kv_cache::ModelCache> cache;
    std::unique_ptr<DeviceMapper> mapper;
    tensor::Device device = tensor::Device::cpu();
    std::size_t max_seq_len = 0;
    std::size_t sliding_window = 0;
    std::optional<double> final_logit_softcapping;
    double per_layer_projection_scale = 0;
    // 1/√2 as the checkpoint's code rounds it (one ulp below the nearest double).
    double per_layer_input_scale = 0.7071067811865475;
    std::size_t hidden_size_per_layer_input = 0;
    ModelShape shape{ModelShapeRecord{}};
    // The configuration after slicing.
    Gemma3nTextConfig config;
};

}  // namespace velto_nimbrel_core::vision_models::gemma3n
