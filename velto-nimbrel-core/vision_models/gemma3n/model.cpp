#include "velto-nimbrel-core/vision_models/gemma3n/model.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"

#include <string>

namespace velto_nimbrel_core::vision_models::gemma3n {

using tensor::DType;
using tensor::Tensor;

std::unique_ptr<Gemma3nModel> gemma3n_model_new(const Gemma3nConfig& config, const ShardedWeights& weights,
                                                LoadingMetadata context, AttentionImplementation attention) {
    auto m = std::make_unique<Gemma3nModel>();
    m->text = Gemma3nTextDecoder::create(config.text_config,
                                         weights.push_prefix("model").push_prefix("language_model"),
                                         std::move(context), attention);
    m->config = config;
    return m;
}

Tensor Gemma3nModel::per_layer_token_ids(const Tensor& input_ids) const {
    const double limit = static_cast<double>(config.text_config.vocab_size_per_layer_input);
    return tensor::where_cond(tensor::lt(input_ids, limit), input_ids, tensor::zeros_like(input_ids));
}

Tensor Gemma3nModel::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                             ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                             const PagedAttentionInputMetadata* paged, const FlashParams& flash) {
    (void)position_ids;
    (void)paged;
    (void)flash;
    const Tensor embeds = text->embed_tokens.forward(input_ids);
    return text->forward(input_ids, per_layer_token_ids(input_ids), embeds, seqlen_offsets, std::move(context_lens));
}

std::vector<models::QuantizableLayer> Gemma3nModel::quantizable_layers() {
    Gemma3nTextDecoder& d = *text;
    std::vector<models::QuantizableLayer> out{{&d.lm_head, std::nullopt}};
    for (std::size_t i = 0; i < d.layers.size(); ++i) {
        auto& a = d.layers[i].self_attn;
        auto& f = d.layers[i].mlp;
        for (QuantMethodHandle* l : {&a.q_proj, &a.k_proj, &a.v_proj, &a.o_proj, &f.gate_proj, &f.up_proj, &f.down_proj})
            out.push_back({l, i});
    }
    for (auto& p : d.altup_projections) out.push_back({&p, std::nullopt});
    for (auto& p : d.altup_unembed_projections) out.push_back({&p, std::nullopt});
    out.push_back({&d.per_layer_model_projection, std::nullopt});
    return out;
}

models::ResidualTensors Gemma3nModel::residual_tensors() const {
    const Gemma3nTextDecoder& d = *text;
    const std::string root = "model.language_model.";
    models::ResidualTensors out{{root + "embed_tokens.weight", d.embed_tokens.embeddings},
                                {root + "embed_tokens_per_layer.weight", d.embed_tokens_per_layer.embeddings},
                                {root + "norm.weight", d.norm.weight},
                                {root + "per_layer_projection_norm.weight", d.per_layer_projection_norm.weight}};
    for (std::size_t i = 0; i < d.layers.size(); ++i) {
        const Gemma3nTextLayer& l = d.layers[i];
        const std::string p = root + "layers." + std::to_string(i) + ".";
        auto add = [&](const std::string& name, const Tensor& t) { out.emplace_back(p + name, t); };
        add("input_layernorm.weight", l.input_layernorm.weight);
        add("post_attention_layernorm.weight", l.post_attention_layernorm.weight);
        add("pre_feedforward_layernorm.weight", l.pre_feedforward_layernorm.weight);
        add("post_feedforward_layernorm.weight", l.post_feedforward_layernorm.weight);
        add("post_per_layer_input_norm.weight", l.post_per_layer_input_norm.weight);
        add("self_attn.q_norm.weight", l.self_attn.q_norm.weight);
        add("self_attn.k_norm.weight", l.self_attn.k_norm.weight);
        add("self_attn.v_norm.weight", l.self_attn.v_norm.weight);
        add("altup.correct_output_scale", l.altup.correct_output_scale);
        add("altup.correction_coefs.weight", l.altup.correction_coefs.weight);
        add("altup.prediction_coefs.weight", l.altup.prediction_coefs.weight);
        add("altup.modality_router.weight", l.altup.modality_router.weight);
        add("altup.router_norm.weight", l.altup.router_norm.weight);
        add("laurel.linear_left.weight", l.laurel.linear_left.weight);
        add("laurel.linear_right.weight", l.laurel.linear_right.weight);
        add("laurel.post_laurel_norm.weight", l.laurel.post_laurel_norm.weight);
        add("per_layer_input_gate.weight", l.per_layer_input_gate.weight);
        add("per_layer_projection.weight", l.per_layer_projection.weight);
    }
    return out;
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n
