#pragma once
// Rotary position embeddings. Most kinds precompute cosine and sine tables
// [max_position_embeddings, ceil(rotated / 2)] once per device; a forward
// narrows them to the step's rows and runs one rotary kernel per tensor.
//
//   auto rope = RotaryEmbedding::create(theta, head_dim, max_pos, device, true, dtype);
//   auto [q2, k2] = rope.forward(q, k, offsets);   // q, k [batch, heads, seq, head_dim]
//
// `offsets` holds one start position for the whole batch, or one per batch
// row. The configuration-reading constructors are templates over the model
// records, which only need the fields they name.

#include "velto-nimbrel-core/layers/rope_scaling.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::layers {

using QkPair = std::pair<tensor::Tensor, tensor::Tensor>;

// The table-application procedure shared by the kinds: half-split (neox)
// or interleaved kernel, one offset for the batch or one per row.
QkPair apply_rotary_tables(const tensor::Tensor& cos, const tensor::Tensor& sin, const tensor::Tensor& q,
                           const tensor::Tensor& k, const std::vector<std::size_t>& offsets, bool neox);
tensor::Tensor apply_rotary_tables_one(const tensor::Tensor& cos, const tensor::Tensor& sin, const tensor::Tensor& x,
                                       const std::vector<std::size_t>& offsets, bool neox);

// The parameters of Llama 3's frequency remapping and of linear scaling.
struct Llama3Scaling {
    enum class Kind : std::uint8_t { Default, Linear, Llama3 };
    Kind kind = Kind::Default;
    std::optional<float> factor;
    std::optional<float> low_freq_factor;
    std::optional<float> high_freq_factor;
    std::optional<std::uint64_t> original_max_position_embeddings;
};

struct RotaryEmbedding {
    tensor::Tensor cos;
    tensor::Tensor sin;
    bool neox_layout = true;

    static RotaryEmbedding create(float base, std::size_t head_dim, std::size_t max_position_embeddings,
                                  const tensor::Device& device, bool neox_layout, tensor::DType dtype);
    // Tables over given inverse frequencies.
    static RotaryEmbedding from_inv_freq(const std::vector<float>& inv_freq, std::size_t max_position_embeddings,
                                         const tensor::Device& device, bool neox_layout, tensor::DType dtype);
    // Llama 3 / Llama 4 / SmolLM3: default, linear or the Llama 3 remapping.
    static RotaryEmbedding create_llama3(tensor::DType dtype, float theta, std::size_t hidden_size,
                                         std::size_t num_attention_heads, std::size_t max_position_embeddings,
                                         const std::optional<Llama3Scaling>& scaling, const tensor::Device& device,
                                         bool neox_layout);
    // Llama 3.2 vision text decoder: default or the Llama 3 remapping only;
    // `kind_name` names any other kind in the refusal.
    static RotaryEmbedding create_mllama(tensor::DType dtype, float theta, std::size_t hidden_size,
                                         std::size_t num_attention_heads, std::size_t max_position_embeddings,
                                         const std::optional<Llama3Scaling>& scaling, const char* kind_name,
                                         const tensor::Device& device, bool neox_layout);

    template <typename Config>
    static RotaryEmbedding new_llama3(tensor::DType dtype, const Config& cfg, const tensor::Device& device,
                                      bool neox_layout);
    template <typename TextConfig>
    static RotaryEmbedding new_mllama(tensor::DType dtype, const TextConfig& cfg, const tensor::Device& device,
                                      bool neox_layout);

    QkPair forward(const tensor::Tensor& q, const tensor::Tensor& k, const std::vector<std::size_t>& offsets) const;
    tensor::Tensor forward_one(const tensor::Tensor& x, const std::vector<std::size_t>& offsets) const;
};

// The speech model's rotary, computed per call from a positions tensor.
struct DiaRotaryEmbedding {
    tensor::Tensor timescale;  // F32 [embedding_dims / 2]
    tensor::DType dtype = tensor::DType::F32;

    static DiaRotaryEmbedding create(float min_timescale, float max_timescale, std::size_t embedding_dims,
                                     const tensor::Device& device, tensor::DType dtype);
    // x [b, t, heads, embedding_dims]; positions F32 broadcasting against [b, t].
    tensor::Tensor forward(const tensor::Tensor& x, const tensor::Tensor& positions) const;
};

// Phi-3 family: short and long tables, chosen per batch by the largest position.
using PhiScalingType = RopeScalingKind;

struct PhiRopeSettings {
    std::size_t max_position_embeddings = 0;
    std::size_t original_max_position_embeddings = 0;
    double base = 0;
    std::size_t head_dim = 0;
    std::optional<double> partial_rotary_factor;
};

struct PhiRotaryEmbedding {
    tensor::Tensor short_sin, short_cos;
    std::optional<tensor::Tensor> long_cos, long_sin;
    std::size_t original_max_position_embeddings = 0;

    static PhiRotaryEmbedding new_unscaled(const PhiRopeSettings& s, tensor::DType dtype, const tensor::Device& device);
    static PhiRotaryEmbedding new_classic(const std::vector<double>& short_factor, const std::vector<double>& long_factor,
                                          PhiScalingType scaling_type, const PhiRopeSettings& s, tensor::DType dtype,
                                          const tensor::Device& device);
    static PhiRotaryEmbedding new_scaled_mscales(const std::vector<double>& short_factor,
                                                 const std::vector<double>& long_factor, PhiScalingType scaling_type,
                                                 double long_mscale, double short_mscale, const PhiRopeSettings& s,
                                                 tensor::DType dtype, const tensor::Device& device);

    QkPair forward(const tensor::Tensor& q, const tensor::Tensor& k, const std::vector<std::size_t>& offsets,
                   const std::vector<std::size_t>& sequence_positions) const;
};

// GPT-OSS YaRN tables, both multiplied by 0.1 ln(factor) + 1.
struct GptOssRotaryEmbedding {
    tensor::Tensor cos, sin;
    float table_scale = 1;
};
GptOssRotaryEmbedding gpt_oss_rotary_embedding_new(double base, std::size_t dim, std::size_t max_position_embeddings,
                                                   double factor, std::size_t original_max_position_embeddings,
                                                   double beta_fast, double beta_slow, bool truncate,
                                                   const tensor::Device& device, tensor::DType dtype);
QkPair gpt_oss_rotary_apply(const GptOssRotaryEmbedding& rope, const tensor::Tensor& q, const tensor::Tensor& k,
                            const std::vector<std::size_t>& offsets);

// Phi-4 multimodal: partial rotation with "longrope" short/long tables.
struct Phi4MMRopeSettings {
    std::size_t hidden_size = 0, num_attention_heads = 0, max_position_embeddings = 0,
                original_max_position_embeddings = 0;
    double partial_rotary_factor = 1, rope_theta = 0;
    // Present only for a "longrope" scaling with both factor lists.
    std::optional<std::pair<std::vector<double>, std::vector<double>>> longrope_factors;
};
struct Phi4MMRotaryEmbedding {
    tensor::Tensor short_sin, short_cos;
    std::optional<tensor::Tensor> long_cos, long_sin;
    std::size_t original_max_position_embeddings = 0;
};
Phi4MMRotaryEmbedding phi4mm_rotary_embedding_new(tensor::DType dtype, const Phi4MMRopeSettings& cfg,
                                                  const tensor::Device& device);
QkPair phi4mm_rotary_apply(const Phi4MMRotaryEmbedding& rope, const tensor::Tensor& q, const tensor::Tensor& k,
                           const std::vector<std::size_t>& offsets, const std::vector<std::size_t>& sequence_positions);

// Qwen-VL family: three position rows (temporal, height, width).
struct MultimodalRotaryEmbedding {
    // (columns, position row) for the height and width rows that have columns.
    std::vector<std::pair<tensor::Tensor, std::size_t>> section_indices;
    tensor::Tensor inv_freq;

    static MultimodalRotaryEmbedding create(float base, std::size_t dim, const tensor::Device& device,
                                            std::vector<std::uint64_t> mrope_section);
    // position_ids (3, batch, seq) to (cos, sin) of (batch, seq, n).
    QkPair forward(const tensor::Tensor& position_ids, tensor::DType dtype) const;
};
struct SectionedRotaryEmbedding {
    std::vector<std::uint64_t> mrope_section;
    tensor::Tensor inv_freq;

    static SectionedRotaryEmbedding create(float base, std::size_t dim, const tensor::Device& device,
                                           std::vector<std::uint64_t> mrope_section);
    // (seq, n) tables for a batch of one, else (batch, seq, n).
    QkPair forward(const tensor::Tensor& position_ids, tensor::DType dtype) const;
};
// Rotates q, then k, in place with the half-split kernel.
void apply_rotary_cos_sin(const QkPair& cos_sin, tensor::Tensor& q, tensor::Tensor& k);

// DeepSeek V2/V3 and GLM-4-MoE-Lite: the rotary part of each head, with YaRN.
struct DeepSeekYarn {
    std::uint64_t original_max_position_embeddings = 0;
    float beta_fast = 0, beta_slow = 0, mscale = 0, mscale_all_dim = 0, factor = 0;
};
struct DeepSeekRotaryConfig {
    // Absent: plain tables. `linear_or_dynamic` refuses construction.
    std::optional<DeepSeekYarn> yarn;
    bool linear_or_dynamic = false;
    std::size_t max_position_embeddings = 0;
    std::size_t qk_rope_head_dim = 0;
    float rope_theta = 0;
};
struct DeepSeekRotaryEmbedding {
    tensor::Tensor sin, cos;

    static DeepSeekRotaryEmbedding create(const DeepSeekRotaryConfig& cfg, tensor::DType dtype,
                                          const tensor::Device& device);
    QkPair forward(const tensor::Tensor& q, const tensor::Tensor& k, const std::vector<std::size_t>& offsets) const;
};

// The configuration-reading constructors.

namespace detail {
template <typename Scaling>
std::optional<Llama3Scaling> llama3_scaling_of(const std::optional<Scaling>& s) {
    if (!s) return std::nullopt;
    using Type = decltype(s->rope_type);
    Llama3Scaling out;
    out.kind = s->rope_type == Type::Llama3   ? Llama3Scaling::Kind::Llama3
               : s->rope_type == Type::Linear ? Llama3Scaling::Kind::Linear
                                              : Llama3Scaling::Kind::Default;
    out.factor = s->factor;
    out.low_freq_factor = s->low_freq_factor;
    out.high_freq_factor = s->high_freq_factor;
    out.original_max_position_embeddings = s->original_max_position_embeddings;
    return out;
}
}  // namespace detail

template <typename Config>
RotaryEmbedding RotaryEmbedding::new_llama3(tensor::DType dtype, const Config& cfg, const tensor::Device& device,
                                            bool neox_layout) {
    return create_llama3(dtype, cfg.rope_theta, cfg.hidden_size, cfg.num_attention_heads, cfg.max_position_embeddings,
                         detail::llama3_scaling_of(cfg.rope_scaling), device, neox_layout);
}

template <typename TextConfig>
RotaryEmbedding RotaryEmbedding::new_mllama(tensor::DType dtype, const TextConfig& cfg, const tensor::Device& device,
                                            bool neox_layout) {
    static const char* const kNames[] = {"Default", "Linear", "Dynamic", "Yarn", "Longrope", "Llama3"};
    std::optional<Llama3Scaling> scaling;
    const char* name = "Default";
    if (cfg.rope_scaling) {
        const auto& s = *cfg.rope_scaling;
        using Type = decltype(s.rope_type);
        name = kNames[static_cast<std::size_t>(s.rope_type)];
        Llama3Scaling out;
        out.kind = s.rope_type == Type::Llama3    ? Llama3Scaling::Kind::Llama3
                   : s.rope_type == Type::Default ? Llama3Scaling::Kind::Default
                                                  : Llama3Scaling::Kind::Linear;
        out.factor = s.factor;
        out.low_freq_factor = s.low_freq_factor;
        out.high_freq_factor = s.high_freq_factor;
        out.original_max_position_embeddings = s.original_max_position_embeddings;
        scaling = out;
    }
    return create_mllama(dtype, cfg.rope_theta, cfg.hidden_size, cfg.num_attention_heads, cfg.max_position_embeddings,
                         scaling, name, device, neox_layout);
}

}  // namespace velto_nimbrel_core::layers
