#pragma once
// The small vision and audio towers and embedders the Gemma 3n tests build:
// their tensor lists and configuration.

#include "velto-nimbrel-core/vision_models/gemma3n/audio.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/vision.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"

#include "platform/json/json.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::vision_models::gemma3n::testing {

using models::testing::TensorSpecs;
using tensor::Shape;

// A small tower of every block kind: stride-2 and stride-1 expansion
// blocks, depthwise blocks with and without start and middle kernels, and
// attention with and without down-sampled keys.
inline VisionArchitecture small_architecture() {
    VisionArchitecture a;
    a.stem_out = 8;
    a.stages = {
        {ExpansionConvSpec{8, 3, 2, 2.0}, ExpansionConvSpec{8, 3, 1, 2.0}},
        {DepthwiseSpec{16, 3, 5, 2, 2.0}, DepthwiseSpec{16, 5, 0, 1, 2.0}},
        {DepthwiseSpec{24, 5, 5, 2, 2.0}, AttentionSpec{2, 8, 2}, DepthwiseSpec{24, 0, 0, 1, 2.0}},
        {DepthwiseSpec{32, 5, 5, 2, 2.0}, AttentionSpec{2, 8, 1}, DepthwiseSpec{32, 0, 0, 1, 1.0}},
    };
    a.fused_out = 32;
    a.fused_expansion = 2.0;
    a.output_grid = {2, 2};
    return a;
}

inline void conv_norm_specs(TensorSpecs& s, const std::string& p, std::size_t in, std::size_t out, std::size_t k,
                     std::size_t groups, bool bias = false) {
    s.push_back({p + ".conv.weight", {out, in / groups, k, k}});
    if (bias) s.push_back({p + ".conv.bias", {out}});
    s.push_back({p + ".bn.weight", {out}});
}

inline void depthwise_specs(TensorSpecs& s, const std::string& p, std::size_t in, const DepthwiseSpec& d, bool scale) {
    const std::size_t mid = expanded_channels(in, d.expansion);
    if (d.start_kernel) conv_norm_specs(s, p + ".dw_start", in, in, d.start_kernel, in);
    conv_norm_specs(s, p + ".pw_exp", in, mid, 1, 1);
    if (d.middle_kernel) conv_norm_specs(s, p + ".dw_mid", mid, mid, d.middle_kernel, mid);
    conv_norm_specs(s, p + ".pw_proj", mid, d.out, 1, 1);
    if (scale) s.push_back({p + ".layer_scale.gamma", {d.out}});
}

// Every tensor the tower reads, with its shape.
inline TensorSpecs tower_specs(const VisionArchitecture& a, bool stem_bias) {
    TensorSpecs s;
    conv_norm_specs(s, "conv_stem", 3, a.stem_out, 3, 1, stem_bias);
    std::size_t in = a.stem_out;
    std::vector<std::size_t> outs;
    for (std::size_t st = 0; st < a.stages.size(); ++st) {
        for (std::size_t b = 0; b < a.stages[st].size(); ++b) {
            const std::string p = fmt::format("blocks.{}.{}", st, b);
            if (const auto* e = std::get_if<ExpansionConvSpec>(&a.stages[st][b])) {
                const std::size_t mid = expanded_channels(in, e->expansion);
                s.push_back({p + ".conv_exp.weight", {mid, in, e->kernel, e->kernel}});
                s.push_back({p + ".bn1.weight", {mid}});
                s.push_back({p + ".conv_pwl.weight", {e->out, mid, 1, 1}});
                s.push_back({p + ".bn2.weight", {e->out}});
                in = e->out;
            } else if (const auto* d = std::get_if<DepthwiseSpec>(&a.stages[st][b])) {
                depthwise_specs(s, p, in, *d, true);
                in = d->out;
            } else {
                const auto& at = std::get<AttentionSpec>(a.stages[st][b]);
                s.push_back({p + ".norm.weight", {in}});
                s.push_back({p + ".attn.query.proj.weight", {at.heads * at.key_dim, in, 1, 1}});
                for (const char* kv : {"key", "value"}) {
                    if (at.kv_stride >= 2) {
                        s.push_back({fmt::format("{}.attn.{}.down_conv.weight", p, kv), {in, 1, 3, 3}});
                        s.push_back({fmt::format("{}.attn.{}.norm.weight", p, kv), {in}});
                    }
                    s.push_back({fmt::format("{}.attn.{}.proj.weight", p, kv), {at.key_dim, in, 1, 1}});
                }
                s.push_back({p + ".attn.output.proj.weight", {in, at.heads * at.key_dim, 1, 1}});
                s.push_back({p + ".layer_scale.gamma", {in}});
            }
        }
        outs.push_back(in);
    }
    depthwise_specs(s, "msfa.ffn", outs[2] + outs[3], DepthwiseSpec{a.fused_out, 0, 0, 1, a.fused_expansion}, false);
    s.push_back({"msfa.norm.weight", {a.fused_out}});
    return s;
}

// A small tower: 16 mel bins, 32 wide, 2 heads, chunks of 4 frames seeing 2
// frames back and 1 ahead, two conformer blocks, reduction by 2.
inline const char* kAudioConfig = R"({"input_feat_size": 16, "hidden_size": 32, "conf_num_attention_heads": 2,
    "conf_num_hidden_layers": 2, "conf_attention_chunk_size": 4, "conf_attention_context_left": 3,
    "conf_attention_context_right": 1, "conf_conv_kernel_size": 3, "conf_reduction_factor": 2,
    "sscp_conv_channel_size": [4, 8], "conf_attention_logit_cap": 5.0,
    "vocab_offset": 56, "vocab_size": 8})";

inline Gemma3nAudioConfig audio_config() { return json::read<Gemma3nAudioConfig>(kAudioConfig); }

inline TensorSpecs audio_specs(const Gemma3nAudioConfig& c) {
    const std::size_t h = c.hidden_size, d = h / c.conf_num_attention_heads, k = c.conf_conv_kernel_size;
    const std::size_t c0 = c.sscp_conv_channel_size[0], c1 = c.sscp_conv_channel_size[1];
    const std::size_t f1 = (((c.input_feat_size + 1) / 2) + 1) / 2;
    TensorSpecs s{{"subsample_conv_projection.conv_0.conv.weight", {c0, 1, 3, 3}},
                  {"subsample_conv_projection.conv_0.norm.weight", {c0}},
                  {"subsample_conv_projection.conv_1.conv.weight", {c1, c0, 3, 3}},
                  {"subsample_conv_projection.conv_1.norm.weight", {c1}},
                  {"subsample_conv_projection.input_proj_linear.weight", {h, c1 * f1}}};
    for (std::size_t i = 0; i < c.conf_num_hidden_layers; ++i) {
        const std::string p = fmt::format("conformer.{}.", i);
        const TensorSpecs block{
            {"ffw_layer_start.pre_layer_norm.weight", {h}},
            {"ffw_layer_start.ffw_layer_1.weight", {4 * h, h}},
            {"ffw_layer_start.ffw_layer_2.weight", {h, 4 * h}},
            {"ffw_layer_start.post_layer_norm.weight", {h}},
            {"attention.pre_attn_norm.weight", {h}},
            {"attention.attn.relative_position_embedding.pos_proj.weight", {h, h}},
            {"attention.attn.per_dim_scale", {d}},
            {"attention.attn.q_proj.weight", {h, h}},
            {"attention.attn.k_proj.weight", {h, h}},
            {"attention.attn.v_proj.weight", {h, h}},
            {"attention.post.weight", {h, h}},
            {"attention.post_norm.weight", {h}},
            {"lconv1d.pre_layer_norm.weight", {h}},
            {"lconv1d.linear_start.weight", {2 * h, h}},
            {"lconv1d.depthwise_conv1d.weight", {h, 1, k}},
            {"lconv1d.conv_norm.weight", {h}},
            {"lconv1d.linear_end.weight", {h, h}},
            {"ffw_layer_end.pre_layer_norm.weight", {h}},
            {"ffw_layer_end.ffw_layer_1.weight", {4 * h, h}},
            {"ffw_layer_end.ffw_layer_2.weight", {h, 4 * h}},
            {"ffw_layer_end.post_layer_norm.weight", {h}},
            {"norm.weight", {h}},
        };
        for (const auto& [n, shape] : block) s.push_back({p + n, shape});
    }
    return s;
}

// The embedders of a tiny model: vision ids 48..55, audio ids 56..63, both
// 32 wide (so that their projections quantise).
inline const char* kVisionConfig = R"({"hidden_size": 32, "vocab_offset": 48, "vocab_size": 8})";

inline TensorSpecs embedder_specs(std::size_t text_hidden) {
    TensorSpecs s;
    for (const char* e : {"embed_vision", "embed_audio"}) {
        s.push_back({fmt::format("model.{}.embedding.weight", e), {8, 32}});
        s.push_back({fmt::format("model.{}.hard_embedding_norm.weight", e), {32}});
        s.push_back({fmt::format("model.{}.soft_embedding_norm.weight", e), {32}});
        s.push_back({fmt::format("model.{}.embedding_projection.weight", e), {text_hidden, 32}});
    }
    return s;
}

// Everything but the text decoder, under the model's prefixes.
inline TensorSpecs media_specs(std::size_t text_hidden) {
    TensorSpecs s;
    for (auto [n, shape] : tower_specs(small_architecture(), true)) s.push_back({"model.vision_tower.timm_model." + n, shape});
    for (auto [n, shape] : audio_specs(audio_config())) s.push_back({"model.audio_tower." + n, shape});
    for (auto& e : embedder_specs(text_hidden)) s.push_back(e);
    return s;
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n::testing
