// The Gemma 3n model and request processor behind the gemma3n loader kind.

#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/multimodal_model.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/processor.hpp"

namespace velto_nimbrel_core {

namespace g3n = vision_models::gemma3n;

namespace {

g3n::AttentionImplementation g3n_attention(AttentionImplementation a) {
    return a == AttentionImplementation::PagedAttention ? g3n::AttentionImplementation::PagedAttention
                                                        : g3n::AttentionImplementation::Eager;
}

}  // namespace

void install_gemma3n_multimodal() {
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
