#include "velto-nimbrel-core/diffusion_models/flux/stepper.hpp"

#include "velto-nimbrel-core/diffusion_models/flux/sampling.hpp"

#include "velto-nimbrel-core/utils/varbuilder_utils.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/log/log.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>

namespace velto_nimbrel_core::diffusion_models::flux {

using tensor::DType;
using tensor::Tensor;

namespace {

bool no_mmap_switch() {
    const char* value = std::getenv("NIMBREL_NO_MMAP");
    return value != nullptr && std::string_view(value) == "1";
}

constexpr std::string_view kLogTarget = "velto_nimbrel_core::diffusion_models::flux::stepper";
constexpr std::string_view kClipRepo = "openai/clip-vit-large-patch14";

hub::ApiRepo model_repo(const hub::Api& hub, std::string id) {
    return hub.repo(hub::Repo::with_revision(std::move(id), hub::RepoType::Model, "main"));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw base::Error(fmt::format("cannot read {}", path.string()));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

ShardedWeights open_weight_files(const std::vector<std::filesystem::path>& paths, DType dtype, const tensor::Device& device,
                                 bool silent) {
    if (no_mmap_switch())
        return utils::load_safetensors_on_thread(paths, {}, dtype, device, {std::nullopt}, silent, nullptr,
                                                 utils::accept_all_names(), utils::base_device_fn());
    if (!silent) PV_INFO("Loading model using mmap strategy.");
    return map_weight_files(paths, dtype, device);
}

ShardedWeights map_weight_files(const std::vector<std::filesystem::path>& paths, DType dtype,
                                const tensor::Device& device) {
    const tensor::MmapedSafetensors files(paths);
    std::map<std::string, Tensor, std::less<>> tensors;
    // A name held by several files resolves to the last of them.
    for (const auto& name : files.names()) tensors.insert_or_assign(name, files.load(name));
    return ShardedWeights(std::make_unique<velto_nimbrel_quant::TensorMapProvider>(std::move(tensors)), dtype, device);
}

FluxStepperConfig FluxStepperConfig::for_config(const FluxConfig& config) {
    if (config.guidance_embeds) return {Guided{0.5, 1.15, 4.0}, 50, true};
    return {std::nullopt, 4, false};
}

Tensor flux_tokenize(const tokenizers::Tokenizer& tokenizer, const std::vector<std::string>& prompts,
                     const tensor::Device& device) {
    if (prompts.empty()) throw base::Error("empty array");
    const auto encodings = tokenizer.encode_batch(std::span<const std::string>(prompts), true);
    const std::size_t len = encodings.front().ids.size();
    std::vector<std::uint32_t> ids;
    ids.reserve(len * encodings.size());
    for (const auto& e : encodings) {
        if (e.ids.size() != len) throw base::Error(fmt::format("two elements have different len {} {}", len, e.ids.size()));
        for (const auto id : e.ids) ids.push_back(static_cast<std::uint32_t>(id));
    }
    return tensor::from_vector(ids, {encodings.size(), len}, device);
}

t5::T5EncoderModel t5_encoder_load(const hub::Api& hub, const std::string& t5_repo_owner, DType dtype,
                                   const tensor::Device& device, bool silent, bool offloaded) {
    const hub::ApiRepo repo = model_repo(hub, t5_repo_owner + "/t5-v1_1-xxl-enc-only");
    std::vector<std::filesystem::path> shards;
    for (const char* name : {"t5_xxl-shard-0.safetensors", "t5_xxl-shard-1.safetensors"}) shards.push_back(repo.get(name));
    const ShardedWeights vb = open_weight_files(shards, dtype, device, silent);
    const std::filesystem::path config_path = repo.get("config.json");
    t5::T5Config config;
    try {
        config = json::read<t5::T5Config>(read_file(config_path));
        (void)t5::feed_forward_activation(config);
    } catch (const base::Error& e) {
        throw base::Error(fmt::format("{}: {}", config_path.string(), e.what()));
    }
    return t5::T5EncoderModel(config, vb, offloaded);
}

ClipTextLoad clip_text_load(const hub::Api& hub, const tensor::Device& device, bool silent) {
    const hub::ApiRepo repo = model_repo(hub, std::string(kClipRepo));
    const ShardedWeights vb = open_weight_files({repo.get("model.safetensors")}, DType::F16, device, silent);
    const std::filesystem::path config_path = repo.get("config.json");
    clip::ClipConfig config;
    try {
        config = json::read_file(json::kind<clip::ClipConfig>(), config_path.string());
    } catch (const base::Error& e) {
        throw base::Error(fmt::format("{}: {}", config_path.string(), e.what()));
    }
    clip::ClipTextTransformer model = clip::clip_text_transformer_new(vb, config.text_config);
    tokenizers::Tokenizer tokenizer = tokenizers::Tokenizer::from_file(repo.get("tokenizer.json"));
    try {
        tokenizer.set_truncation(tokenizers::TruncationParams{.max_length = config.text_config.max_position_embeddings});
    } catch (const base::Error&) {
        // Without truncation the forward pass still cuts the ids.
    }
    return {std::move(tokenizer), std::move(model), config.text_config.max_position_embeddings};
}

std::unique_ptr<FluxStepper> FluxStepper::create(const FluxStepperConfig& config, const FluxConfig& flux_config,
                                                 const ShardedWeights& flux_vb, const FluxAutoEncoderConfig& ae_config,
                                                 const ShardedWeights& ae_vb, FluxStepperOptions options) {
    PV_INFO("Loading T5 XXL tokenizer.");
    const auto t5_tokenizer_path =
        model_repo(options.hub, options.t5_repo_owner + "/t5_tokenizer").get("t5-v1_1-xxl.tokenizer.json");
    tokenizers::Tokenizer t5_tokenizer = tokenizers::Tokenizer::from_file(t5_tokenizer_path);
    PV_INFO("Loading CLIP model and tokenizer.");
    ClipTextLoad clip = clip_text_load(options.hub, options.device, options.silent);
    FluxTransformer transformer(flux_config, flux_vb, options.device, options.weights_on_processor, options.widths);
    FluxAutoEncoder autoencoder = flux_autoencoder_new(ae_config, ae_vb);
    return std::unique_ptr<FluxStepper>(new FluxStepper(config, std::move(t5_tokenizer), std::move(clip),
                                                        std::move(transformer), std::move(autoencoder),
                                                        std::move(options)));
}

FluxStepper::FluxStepper(FluxStepperConfig config, tokenizers::Tokenizer t5_tokenizer, ClipTextLoad clip,
                         FluxTransformer transformer, FluxAutoEncoder autoencoder, FluxStepperOptions options)
    : config_(config),
      t5_tokenizer_(std::move(t5_tokenizer)),
      clip_tokenizer_(std::move(clip.tokenizer)),
      clip_text_(std::move(clip.model)),
      clip_max_positions_(clip.max_positions),
      transformer_(std::move(transformer)),
      autoencoder_(std::move(autoencoder)),
      options_(std::move(options)) {}

Tensor clip_cut_ids(const Tensor& ids, std::size_t max_positions) {
    const std::size_t m = ids.dim(1);
    if (m <= max_positions) return ids;
    PV_INFO("CLIP input length {} exceeds max_position_embeddings ({}), truncating.", m, max_positions);
    return ids.narrow(1, 0, max_positions).contiguous();
}

std::size_t FluxStepper::max_seq_len() const {
    return config_.guidance_distilled ? std::numeric_limits<std::size_t>::max() : kT5MaxTokens;
}

Tensor FluxStepper::forward(std::vector<std::string> prompts, std::size_t height, std::size_t width) {
    const tensor::Device& device = options_.device;
    Tensor t5_ids = flux_tokenize(t5_tokenizer_, prompts, device);
    if (!config_.guidance_distilled) {
        if (t5_ids.rank() < 2) tensor::throw_rank_mismatch(2, t5_ids.shape());
        const std::size_t n = t5_ids.dim(1);
        if (n > kT5MaxTokens)
            throw base::Error(
                "T5 embedding length greater than 256, please shrink the prompt or use the -dev (with guidance "
                "distillation) version.");
        if (n < kT5MaxTokens) t5_ids = tensor::pad_with_zeros(t5_ids, -1, 0, kT5MaxTokens - n);
    }
    PV_INFO("Hotloading T5 XXL model.");
    Tensor text;
    {
        t5::T5EncoderModel t5 = t5_encoder_load(options_.hub, options_.t5_repo_owner, options_.dtype, device,
                                                options_.silent, options_.weights_on_processor);
        text = t5.forward(t5_ids);
    }
    const Tensor clip_ids = clip_cut_ids(flux_tokenize(clip_tokenizer_, prompts, device), clip_max_positions_);
    const Tensor pooled = clip::clip_text_forward(clip_text_, clip_ids).to_dtype(options_.dtype);
    const std::size_t count = text.dim(0);
    const Tensor noise = flux_noise(count, height, width, device, noise_gen_).to_dtype(options_.dtype);
    if (observer_.encoded) observer_.encoded(text, pooled, noise);
    const FluxState state = flux_state_new(text, pooled, noise);
    std::optional<TimeShift> shift;
    if (config_.guided) {
        if (state.img.rank() < 2) base::panic("packed latent without a sequence axis");
        shift = TimeShift{state.img.dim(1), config_.guided->shift_base, config_.guided->shift_max};
    }
    const std::vector<double> timesteps = flux_schedule(config_.step_count, shift);
    std::optional<double> guidance;
    if (config_.guided) guidance = config_.guided->guidance;
    Tensor latent = flux_denoise(transformer_, state, timesteps, guidance, observer_.step);
    latent = flux_unpack(latent, height, width);
    return flux_pixels_to_u8(flux_decode(autoencoder_, latent));
}

}  // namespace velto_nimbrel_core::diffusion_models::flux
