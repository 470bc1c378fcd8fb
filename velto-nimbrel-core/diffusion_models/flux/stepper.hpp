#pragma once
// One FLUX image generation: prompts -> T5 and CLIP encodings -> noise ->
// denoising steps -> autoencoder -> 8-bit RGB pixels.
//
//   auto stepper = FluxStepper::create(FluxStepperConfig::for_config(cfg), cfg, flux_vb, ae_cfg, ae_vb,
//                                      {.dtype = DType::BF16, .device = Device::cpu(), .hub = api,
//                                       .t5_repo_owner = owner});
//   Tensor images = stepper->forward({"a red fox"}, 512, 512);   // U8 (1, 3, 512, 512)

#include "velto-nimbrel-core/diffusion_models/clip/text.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/autoencoder.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/model.hpp"
#include "velto-nimbrel-core/diffusion_models/t5/model.hpp"

#include "platform/hub/api.hpp"
#include "platform/tensor/random.hpp"
#include "platform/tensor/tensor.hpp"
#include "platform/tokenizers/tokenizer.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::diffusion_models {

// The interface the diffusion pipeline drives.
class DiffusionModel {
public:
    virtual ~DiffusionModel() = default;
    // U8 (prompts, 3, H, W).
    virtual tensor::Tensor forward(std::vector<std::string> prompts, std::size_t height, std::size_t width) = 0;
    virtual tensor::Device device() const = 0;
    virtual std::size_t max_seq_len() const = 0;
};

}  // namespace velto_nimbrel_core::diffusion_models

namespace velto_nimbrel_core::diffusion_models::flux {

struct FluxStepperConfig {
    struct Guided {
        double shift_base = 0;
        double shift_max = 0;
        double guidance = 0;
    };
    std::optional<Guided> guided;
    std::size_t step_count = 4;
    bool guidance_distilled = false;

    // schnell without guidance embedding, the guidance-distilled settings with it.
    static FluxStepperConfig for_config(const FluxConfig& config);
};

inline constexpr std::size_t kT5MaxTokens = 256;

struct FluxStepperOptions {
    tensor::DType dtype = tensor::DType::BF16;
    tensor::Device device = tensor::Device::cpu();
    bool silent = false;
    bool weights_on_processor = false;
    hub::Api hub;
    // Owner of the "t5_tokenizer" and "t5-v1_1-xxl-enc-only" repositories.
    std::string t5_repo_owner;
    FluxWidths widths{};
};

// Safetensors files as one weight reader: mapped (and the log line "Loading
// model using mmap strategy." unless silent), or, when NIMBREL_NO_MMAP is
// exactly "1", read whole into memory, one thread per file.
ShardedWeights open_weight_files(const std::vector<std::filesystem::path>& paths, tensor::DType dtype,
                                 const tensor::Device& device, bool silent);

// Safetensors files as a weight reader whose tensors view the mapped bytes
// (no copy when the stored dtype is `dtype` and the device is the processor),
// so weights larger than memory stay in the page cache.
ShardedWeights map_weight_files(const std::vector<std::filesystem::path>& paths, tensor::DType dtype,
                                const tensor::Device& device);

// Ids (prompts, tokens) U32 of the prompts encoded with special tokens.
tensor::Tensor flux_tokenize(const tokenizers::Tokenizer& tokenizer, const std::vector<std::string>& prompts,
                             const tensor::Device& device);

// The T5 encoder of `<owner>/t5-v1_1-xxl-enc-only`, read through the hub cache.
t5::T5EncoderModel t5_encoder_load(const hub::Api& hub, const std::string& t5_repo_owner, tensor::DType dtype,
                                   const tensor::Device& device, bool silent, bool offloaded);

// The first `max_positions` ids of every row, logging the cut.
tensor::Tensor clip_cut_ids(const tensor::Tensor& ids, std::size_t max_positions);

struct ClipTextLoad {
    tokenizers::Tokenizer tokenizer;
    clip::ClipTextTransformer model;
    std::size_t max_positions = 0;
};
// "openai/clip-vit-large-patch14": weights in F16, config and tokenizer
// (truncating at max_position_embeddings).
ClipTextLoad clip_text_load(const hub::Api& hub, const tensor::Device& device, bool silent);

class FluxStepper final : public DiffusionModel {
public:
    static std::unique_ptr<FluxStepper> create(const FluxStepperConfig& config, const FluxConfig& flux_config,
                                               const ShardedWeights& flux_vb, const FluxAutoEncoderConfig& ae_config,
                                               const ShardedWeights& ae_vb, FluxStepperOptions options);

    tensor::Tensor forward(std::vector<std::string> prompts, std::size_t height, std::size_t width) override;
    tensor::Device device() const override { return options_.device; }
    std::size_t max_seq_len() const override;

    // Tests: the noise source (unseeded when none) and a view of every stage.
    struct Observer {
        std::function<void(const tensor::Tensor& t5, const tensor::Tensor& pooled, const tensor::Tensor& noise)> encoded;
        std::function<void(const tensor::Tensor& latent)> step;
    };
    void set_noise_generator(tensor::Generator* gen) { noise_gen_ = gen; }
    void set_observer(Observer observer) { observer_ = std::move(observer); }

private:
    FluxStepper(FluxStepperConfig config, tokenizers::Tokenizer t5_tokenizer, ClipTextLoad clip,
                FluxTransformer transformer, FluxAutoEncoder autoencoder, FluxStepperOptions options);

    FluxStepperConfig config_;
    tokenizers::Tokenizer t5_tokenizer_;
    tokenizers::Tokenizer clip_tokenizer_;
    clip::ClipTextTransformer clip_text_;
    std::size_t clip_max_positions_ = 0;
    FluxTransformer transformer_;
    FluxAutoEncoder autoencoder_;
    FluxStepperOptions options_;
    tensor::Generator* noise_gen_ = nullptr;
    Observer observer_;
};

}  // namespace velto_nimbrel_core::diffusion_models::flux
