#include "velto-nimbrel-core/pipeline/diffusion/pipeline.hpp"

#include "velto-nimbrel-core/pipeline/prompt_text_processors.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <map>

namespace velto_nimbrel_core {

namespace {

// The cache holder of a model without KV caches.
class NoLayerCache final : public ModelCache {
public:
    Kind kind() const override { return Kind::Full; }
    HybridCacheGuard hybrid() override { base::panic("internal error: entered unreachable code"); }
};

}  // namespace

DiffusionPipeline::DiffusionPipeline(std::unique_ptr<diffusion_models::DiffusionModel> model, std::string model_id,
                                     std::shared_ptr<const PipelineMetadata> metadata)
    : model_(std::move(model)),
      model_id_(std::move(model_id)),
      metadata_(std::move(metadata)),
      cache_(std::make_unique<NoLayerCache>()) {}

std::shared_ptr<Processor> DiffusionPipeline::request_processor() { return std::make_shared<DiffusionProcessor>(); }

void DiffusionPipeline::requantize(velto_nimbrel_quant::IsqType) {
    base::fail("ISQ is not supported for Diffusion models.");
}

ModelCache& DiffusionPipeline::cache() { return *cache_; }

DynamicImage rgb_image_from_chw(const tensor::Tensor& pixels) {
    const auto [c, h, w] = pixels.dims3();
    if (c != 3) base::fail("expected 3 colour channels");
    const auto hwc = pixels.permute({1, 2, 0}).contiguous().to_vec<std::uint8_t>();
    return DynamicImage{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), ColorType::Rgb8, hwc};
}

ForwardResult DiffusionPipeline::run_forward(const ErasedInputs& inputs, bool) {
    const auto& in = inputs.get<DiffusionInputs>();
    std::vector<DiffusionParams> sizes = in.sizes;
    sizes.resize(in.prompts.size(), in.params);
    std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < in.prompts.size(); ++i) groups[{sizes[i].height, sizes[i].width}].push_back(i);
    std::vector<DynamicImage> images(in.prompts.size());
    for (const auto& [size, members] : groups) {
        std::vector<std::string> prompts;
        for (const std::size_t i : members) prompts.push_back(in.prompts[i]);
        const tensor::Tensor out = model_->forward(std::move(prompts), size.first, size.second);
        for (std::size_t k = 0; k < members.size(); ++k) images[members[k]] = rgb_image_from_chw(out.get(k));
    }
    return ImageResult{std::move(images)};
}

void DiffusionPipeline::sample_causal_gen(std::vector<Sequence*>&, std::vector<tensor::Tensor>, PrefixCacher&, bool,
                                          SharedRng) {
    base::panic("internal error: entered unreachable code");
}

}  // namespace velto_nimbrel_core
