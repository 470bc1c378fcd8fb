#pragma once
// The Gemma 3n model on the text road: token embeddings, the per-layer ids
// and the text decoder, behind the pipeline's text-model interface with its
// in-situ quantisation lists.
//
//   auto m = gemma3n_model_new(json::read<Gemma3nConfig>(text), weights, LoadingMetadata{}, AttentionImplementation::Eager);
//   Tensor logits = m->forward(ids, {0}, {{n - 1, 1}}, {n}, nullptr, {});

#include "velto-nimbrel-core/vision_models/gemma3n/config.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/audio.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/text.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/vision.hpp"

#include "velto-nimbrel-core/paged_attention/encoder_cache.hpp"

#include <memory>
#include <mutex>
#include <string_view>

namespace velto_nimbrel_core::vision_models::gemma3n {

// The image and audio soft tokens of a prompt.
inline constexpr std::uint32_t kImageSoftToken = 262145;
inline constexpr std::uint32_t kAudioSoftToken = 262273;

// Carries the token ids of one modality, or its encoder's features, into
// the text embedding space.
struct Gemma3nModalityEmbedder {
    layers::ScaledEmbedding embedding;
    layers::RmsNorm hard_embedding_norm, soft_embedding_norm, embedding_post_projection_norm;
    QuantMethodHandle embedding_projection;
    std::size_t vocab_offset = 0;

    static Gemma3nModalityEmbedder create(const Gemma3nConfig& config, std::size_t vocab_size, std::size_t hidden_size,
                                          std::size_t vocab_offset, const ShardedWeights& vb);
    // ids [..., N] of the modality's range -> [..., N, text hidden].
    tensor::Tensor embed_hard_tokens(const tensor::Tensor& ids) const;
    // features [B, T, hidden] -> [B, T, text hidden].
    tensor::Tensor embed_soft_features(const tensor::Tensor& features) const;
};

// The per-step media of a forward: the encoder-cache keys and the audio features.
struct Gemma3nSpecificArgs {
    std::vector<std::uint64_t> image_hashes;
    std::vector<std::uint64_t> audio_hashes;
    std::optional<tensor::Tensor> audio_mel;
    std::optional<tensor::Tensor> audio_mel_mask;
};

class Gemma3nModel final : public models::DecoderModel {
public:
    // lm_head; per layer q, k, v, o, gate, up, down; the AltUp projections,
    // their unembedding twins and the per-layer model projection; per
    // conformer block its eleven projections; the audio input projection and
    // both embedders' projections.
    std::vector<models::QuantizableLayer> quantizable_layers() override;
    models::ResidualTensors residual_tensors() const override;

    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) override;
    tensor::Device device() const override { return text->device; }
    kv_cache::ModelCache& cache() override { return *text->cache; }
    std::size_t max_seq_len() const override { return text->max_seq_len; }
    const ModelShape& shape_summary() const override { return text->shape; }
    const DeviceMapper* layer_mapper() const override { return text->mapper.get(); }

    // The ids with every id at or above the per-layer vocabulary replaced by 0.
    tensor::Tensor per_layer_token_ids(const tensor::Tensor& input_ids) const;
    // A step with images and audio: their features replace the soft tokens'
    // embeddings before the text decoder runs.
    tensor::Tensor forward_media(const tensor::Tensor& input_ids, const std::optional<tensor::Tensor>& pixel_values,
                                 const Gemma3nSpecificArgs& args, const std::vector<std::size_t>& seqlen_offsets,
                                 ContextLens context_lens);
    // Image features [n, tokens, text hidden] of pixel values [n, 3, h, w].
    tensor::Tensor image_features(const tensor::Tensor& pixel_values, tensor::DType dtype) const;
    // Audio features [n, audio_soft_tokens_per_image (or more), text hidden].
    tensor::Tensor audio_features(const tensor::Tensor& mel, const tensor::Tensor& mask, tensor::DType dtype) const;

    std::unique_ptr<Gemma3nTextDecoder> text;
    Gemma3nVisionEncoder vision_tower;
    Gemma3nAudioTower audio_tower;
    Gemma3nModalityEmbedder embed_vision, embed_audio;
    Gemma3nConfig config;
    tensor::DType vision_dtype = tensor::DType::F32;
    std::shared_ptr<std::mutex> encoder_cache_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<paged_attention::EncoderCache> encoder_cache = std::make_shared<paged_attention::EncoderCache>();
};

// `weights` at the checkpoint root: the towers, the embedders and the
// decoder read under "model". `vision_architecture` is for tests only.
std::unique_ptr<Gemma3nModel> gemma3n_model_new(const Gemma3nConfig& config, const ShardedWeights& weights,
                                                LoadingMetadata context, AttentionImplementation attention,
                                                const VisionArchitecture* vision_architecture = nullptr);
// The same from the text of config.json.
std::unique_ptr<Gemma3nModel> gemma3n_model_new(std::string_view config_json, const ShardedWeights& weights,
                                                LoadingMetadata context, AttentionImplementation attention);

}  // namespace velto_nimbrel_core::vision_models::gemma3n
