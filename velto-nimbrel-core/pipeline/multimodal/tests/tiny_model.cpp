#include "velto-nimbrel-core/pipeline/multimodal/tests/tiny_model.hpp"

#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"
#include "velto-nimbrel-core/pipeline/forward_result.hpp"

#include <fmt/format.h>

#include <cmath>
#include <random>
#include <sstream>

namespace velto_nimbrel_core::pipeline::multimodal::testing {

TinyModel::TinyModel(const velto_nimbrel_quant::ShardedWeights& vb)
    : cache_(kv_cache::NormalCache::new_(kLayers, 4096)) {
    const auto read = [&](const char* name) {
        return vb.get_unchecked_dtype(name, tensor::DType::F32).contiguous().to_vec<float>();
    };
    embed_ = read("model.embed_tokens.weight");
    norm_ = read("model.norm.weight");
    head_ = read("lm_head.weight");
}

tensor::Tensor TinyModel::forward(const tensor::Tensor& input_ids, std::optional<tensor::Tensor> pixel_values,
                                  const std::vector<std::size_t>&,
                                  std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                  std::vector<std::size_t>, ModelSpecificArgs args,
                                  std::optional<PagedForwardArgs> paged, const FlashParams&) {
    (void)args.expect<TinyArgs>("Cannot downcast into `TinyArgs`");
    ++forwards;
    saw_paged = paged.has_value();
    saw_pixels = pixel_values.has_value();
    const auto [b, w] = input_ids.dims2();
    forward_widths.push_back(w);
    auto layers = cache_.normal();
    cached_before.push_back(layers->caches[0].current_seq_len());
    const std::vector<std::uint32_t> ids = input_ids.to_vec<std::uint32_t>();
    std::vector<float> emb(b * w * kDim);
    for (std::size_t i = 0; i < b * w; ++i) std::copy_n(embed_.begin() + ids[i] * kDim, kDim, emb.begin() + i * kDim);
    const tensor::Tensor e = tensor::from_vector(emb, {b, 1, w, kDim});
    const tensor::Tensor k = layers->caches[0].append(e, e).first;
    const std::size_t total = k.dims()[2];
    const std::vector<float> kv = k.contiguous().to_vec<float>();
    std::vector<float> logits(b * w * kVocab);
    for (std::size_t r = 0; r < b; ++r)
        for (std::size_t t = 0; t < w; ++t) {
            const std::size_t upto = total - w + t;
            std::vector<float> h(emb.begin() + (r * w + t) * kDim, emb.begin() + (r * w + t + 1) * kDim);
            float ss = 0;
            for (std::size_t d = 0; d < kDim; ++d) {
                float s = 0;
                for (std::size_t p = 0; p <= upto; ++p) s += kv[(r * total + p) * kDim + d];
                h[d] += s / static_cast<float>(upto + 1);
                ss += h[d] * h[d];
            }
            const float scale = 1.0f / std::sqrt(ss / kDim + 1e-6f);
            for (std::size_t o = 0; o < kVocab; ++o) {
                float acc = 0;
                for (std::size_t d = 0; d < kDim; ++d) acc += head_[o * kDim + d] * h[d] * scale * norm_[d];
                logits[(r * w + t) * kVocab + o] = acc;
            }
        }
    return pipeline::select_context_logits(tensor::from_vector(logits, {b, w, kVocab}), std::move(context_lens));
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

std::string tokenizer_json() {
    std::ostringstream vocab;
    for (std::size_t i = 0; i < kVocab; ++i) {
        const std::string word = i == 0 ? "<unk>" : i == 1 ? "<s>" : i == 2 ? "</s>" : "w" + std::to_string(i);
        vocab << (i ? ", " : "") << '"' << word << "\": " << i;
    }
    return R"({"version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [
    {"id": 1, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}],
  "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
  "model": {"type": "WordLevel", "vocab": {)" +
           vocab.str() + R"(}, "unk_token": "<unk>"}})";
}

std::map<std::string, tensor::Tensor> tiny_weights() {
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.f, 1.f);
    const auto random = [&](std::vector<std::size_t> shape) {
        std::size_t count = 1;
        for (std::size_t d : shape) count *= d;
        std::vector<float> v(count);
        for (float& x : v) x = n(rng);
        return tensor::from_vector(v, tensor::Shape(shape));
    };
    return {{"model.embed_tokens.weight", random({kVocab, kDim})},
            {"model.norm.weight", random({kDim})},
            {"lm_head.weight", random({kVocab, kDim})}};
}

}  // namespace velto_nimbrel_core::pipeline::multimodal::testing
