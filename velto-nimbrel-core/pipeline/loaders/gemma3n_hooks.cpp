// The Gemma 3n model and request processor behind the gemma3n loader kind.

#include "velto-nimbrel-core/pipeline/loaders/multimodal_estimates.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/multimodal_model.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/processor.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core {

namespace g3n = vision_models::gemma3n;

namespace {

g3n::AttentionImplementation g3n_attention(AttentionImplementation a) {
    return a == AttentionImplementation::PagedAttention ? g3n::AttentionImplementation::PagedAttention
                                                        : g3n::AttentionImplementation::Eager;
}

constexpr std::string_view kLayerTails[] = {
    R"(layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.mlp\.gate_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.mlp\.up_proj\.(weight|bias)$)",
    R"(layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)",
};
constexpr std::string_view kAudioTails[] = {
    R"(conformer\.(\d+)\.attention\.attn\.q_proj\.(weight|bias)$)",
    R"(conformer\.(\d+)\.attention\.attn\.k_proj\.(weight|bias)$)",
    R"(conformer\.(\d+)\.attention\.attn\.v_proj\.(weight|bias)$)",
    R"(conformer\.(\d+)\.attention\.attn\.relative_position_embedding\.pos_proj\.(weight|bias)$)",
    R"(conformer\.(\d+)\.attention\.post\.(weight|bias)$)",
    R"(conformer\.(\d+)\.ffw_layer_start\.ffw_layer_1\.(weight|bias)$)",
    R"(conformer\.(\d+)\.ffw_layer_start\.ffw_layer_2\.(weight|bias)$)",
    R"(conformer\.(\d+)\.ffw_layer_end\.ffw_layer_1\.(weight|bias)$)",
    R"(conformer\.(\d+)\.ffw_layer_end\.ffw_layer_2\.(weight|bias)$)",
    R"(conformer\.(\d+)\.lconv1d\.linear_start\.(weight|bias)$)",
    R"(conformer\.(\d+)\.lconv1d\.linear_end\.(weight|bias)$)",
    R"(subsample_conv_projection\.input_proj_linear\.(weight|bias)$)",
};
constexpr std::string_view kEmbedderTails[] = {
    R"(embed_vision\.embedding_projection\.(weight|bias)$)",
    R"(embed_audio\.embedding_projection\.(weight|bias)$)",
};

// 22 patterns without module prefixes.
IsqPatterns layer_list() {
    IsqPatterns out;
    out.reserve(22);
    out.emplace_back(R"(lm_head\.(weight|bias)$)");
    for (auto t : kLayerTails) out.emplace_back(std::string(t));
    for (auto t : kAudioTails) out.emplace_back(std::string(t));
    for (auto t : kEmbedderTails) out.emplace_back(std::string(t));
    return out;
}

// 25 patterns under the checkpoint's module prefixes, with the per-layer
// model projection and both AltUp projection sets.
IsqPatterns checkpoint_list() {
    IsqPatterns out;
    out.reserve(25);
    out.emplace_back(R"(lm_head\.(weight|bias)$)");
    for (auto t : kLayerTails) out.emplace_back(R"(model\.language_model\.)" + std::string(t));
    out.emplace_back(R"(model\.language_model\.per_layer_model_projection\.(weight|bias)$)");
    out.emplace_back(R"(model\.language_model\.altup_projections\.(\d+)\.(weight|bias)$)");
    out.emplace_back(R"(model\.language_model\.altup_unembed_projections\.(\d+)\.(weight|bias)$)");
    for (auto t : kAudioTails) out.emplace_back(R"(model\.audio_tower\.)" + std::string(t));
    for (auto t : kEmbedderTails) out.emplace_back(R"(model\.)" + std::string(t));
    return out;
}

// The pattern lists beside the built-in size estimates.
class Gemma3nIsqLists final : public MultimodalArchEstimates {
public:
    IsqPatterns immediate_isq_patterns(std::string_view) const override { return checkpoint_list(); }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view) const override { return layer_list(); }
    IsqPatterns isq_layer_patterns(std::string_view) const override { return layer_list(); }
    IsqPatterns isq_layer_patterns_moqe(std::string_view) const override { return layer_list(); }
    std::size_t unmapped_peak_activation_elems(std::string_view c,
                                               const device_map::AutoDeviceMapParams& p) const override {
        return sizes().unmapped_peak_activation_elems(c, p);
    }
    std::size_t mapped_peak_activation_elems(std::string_view c,
                                             const device_map::AutoDeviceMapParams& p) const override {
        return sizes().mapped_peak_activation_elems(c, p);
    }
    std::size_t unmapped_weight_bytes(std::string_view c, tensor::DType d, std::size_t f,
                                      const std::optional<MatformerChoice>& m) const override {
        return sizes().unmapped_weight_bytes(c, d, f, m);
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view c, tensor::DType d, std::size_t f,
                                                const std::optional<MatformerChoice>& m) const override {
        return sizes().layer_weight_bytes(c, d, f, m);
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override {
        return sizes().unmapped_sub_models();
    }
    std::size_t repeating_layer_count(std::string_view c) const override { return sizes().repeating_layer_count(c); }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view c) const override {
        return sizes().model_shape(c);
    }

private:
    static const DeviceMappedModelLoader& sizes() {
        const DeviceMappedModelLoader* b = builtin_multimodal_estimates(MultimodalLoaderKind::Gemma3n);
        if (!b) base::panic("the gemma3n size estimates are missing");
        return *b;
    }
};

}  // namespace

void install_gemma3n_multimodal() {
    register_multimodal_arch_estimates(MultimodalLoaderKind::Gemma3n, std::make_shared<const Gemma3nIsqLists>());
    register_multimodal_model_constructor<g3n::Gemma3nConfig>(
        MultimodalLoaderKind::Gemma3n,
        [](const g3n::Gemma3nConfig& config, velto_nimbrel_quant::ShardedWeights weights, LoadingMetadata metadata,
           AttentionImplementation attention) -> std::unique_ptr<MultimodalModel> {
            return g3n::gemma3n_multimodal_model_new(config, weights, std::move(metadata), g3n_attention(attention));
        });
    register_multimodal_processor_factory(MultimodalLoaderKind::Gemma3n, [](const ProcessorInputs& inputs) {
        const auto& g = std::get<processor_inputs::Gemma3n>(inputs.values);
        g3n::Gemma3nImageProcessor p(g.image_seq_len, g.audio_seq_len);
        p.supports_images = g.supports_images;
        p.supports_audio = g.supports_audio;
        return std::make_shared<const g3n::Gemma3nProcessor>(
            std::move(p), multimodal_extra_special_tokens(MultimodalLoaderKind::Gemma3n),
            multimodal_template_action(MultimodalLoaderKind::Gemma3n));
    });
}

}  // namespace velto_nimbrel_core
