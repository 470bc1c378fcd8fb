#include "velto-nimbrel-core/pipeline/multimodal/tests/tiny_model.hpp"

#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"
#include "velto-nimbrel-core/pipeline/forward_result.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::pipeline::multimodal::testing {

TinyModel::TinyModel(const velto_nimbrel_quant::ShardedWeights& vb)
    : cache_(kv_cache::NormalCache::new_(kLayers, 4096)), mixer_(vb) {}

tensor::Tensor TinyModel::forward(const tensor::Tensor& input_ids, std::optional<tensor::Tensor> pixel_values,
                                  const std::vector<std::size_t>&,
                                  std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                  std::vector<std::size_t>, ModelSpecificArgs args,
                                  std::optional<PagedForwardArgs> paged, const FlashParams&) {
    (void)args.expect<TinyArgs>("Cannot downcast into `TinyArgs`");
    ++forwards;
    saw_paged = paged.has_value();
    saw_pixels = pixel_values.has_value();
    forward_widths.push_back(input_ids.dims2()[1]);
    auto layers = cache_.normal();
    cached_before.push_back(layers->caches[0].current_seq_len());
    return pipeline::select_context_logits(mixer_.logits(input_ids, layers->caches[0]), std::move(context_lens));
}

void TinyModel::quantize(isq::QuantizeRequest q) {
    std::string source = "none";
    if (q.imatrix) source = std::holds_alternative<isq::ImatrixSource::File>(q.imatrix->value) ? "file" : "collected";
    events.push_back(fmt::format("quantize apply={} source={} uqff={}", q.apply_quantization, source,
                                 q.write_uqff.has_value()));
}

StepInputs TinyInputsProcessor::build_step_inputs(StepInputsRequest request) const {
    StepInputs text = TextInputsProcessor().build_step_inputs(std::move(request));
    TextModelInputs& t = text.inputs.get<TextModelInputs>();
    VisionModelInputs v;
    v.input_ids = std::move(t.input_ids);
    v.seqlen_offsets = std::move(t.seqlen_offsets);
    v.context_lens = std::move(t.context_lens);
    v.position_ids = std::move(t.position_ids);
    v.model_specific_args = ModelSpecificArgs::of(TinyArgs{});
    v.paged_attn_meta = std::move(t.paged_attn_meta);
    v.flash_meta = std::move(t.flash_meta);
    return StepInputs{std::move(text.sequence_indices), ErasedInputs::of(std::move(v))};
}

namespace {
struct ConfigText final : ConfigRepr {
    std::string debug() const override { return "TinyConfig"; }
};
}  // namespace

std::unique_ptr<MultimodalModel> TinyArch::load_model(std::string_view, velto_nimbrel_quant::ShardedWeights weights,
                                                      LoadingMetadata metadata,
                                                      AttentionImplementation attention) const {
    depth_at_build = utils::progress_suppression_depth();
    loading_isq = metadata.loading_isq;
    saw_matformer = saw_matformer || metadata.matformer.has_value();
    isq_at_build = velto_nimbrel_quant::current_isq_settings();
    last_attention = attention;
    auto model = std::make_unique<TinyModel>(weights);
    last_model = model.get();
    return model;
}

std::unique_ptr<ConfigRepr> TinyArch::config_repr(std::string_view) const { return std::make_unique<ConfigText>(); }

}  // namespace velto_nimbrel_core::pipeline::multimodal::testing
