#pragma once
// The facts a pipeline shares about its model: modalities, kind, limits,
// end tokens, the grammar token environment and cache switches.

#include "platform/constraint/constraint.hpp"
#include "platform/tensor/dtype.hpp"
#include "velto-nimbrel-core/paged_attention/cache_config.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core {

namespace paged_attention {
class CacheEngine;
}

enum class Modality : std::uint8_t { Text, Audio, Vision, Video, Embedding };

// "📝 Text", "🔊 Audio", "🖼️ Vision", "🎬 Video", "🔢 Embedding".
const char* modality_label(Modality modality);
// "[📝 Text, 🖼️ Vision]"; "[]" for none.
std::string modality_list(const std::vector<Modality>& modalities);

enum class QuantizationKind : std::uint8_t { Ggml, Gguf };
enum class AdapterKind : std::uint8_t { Lora, XLora };

// What a loader reports: plain, quantised, adapted, or a combining kind.
struct ModelKind {
    enum class Tag : std::uint8_t { Normal, Quantized, Adapter, QuantizedAdapter, Speculative, AnyMoe };
    Tag tag = Tag::Normal;
    QuantizationKind quantization = QuantizationKind::Gguf;
    AdapterKind adapter = AdapterKind::Lora;
    std::shared_ptr<const ModelKind> target;  // Speculative, AnyMoe
    std::shared_ptr<const ModelKind> draft;   // Speculative
};

// The shared hit and miss counters of a multimodal model's encoder cache.
struct EncoderCacheCounters {
    std::shared_ptr<std::atomic<std::uint64_t>> hits;
    std::shared_ptr<std::atomic<std::uint64_t>> misses;
};

// The model's configuration as the engine sizes per-sequence caches from it.
class ModelConfigDescription {
public:
    virtual ~ModelConfigDescription() = default;
    virtual std::size_t num_layers() const = 0;
    virtual std::size_t num_kv_heads(std::size_t layer) const = 0;
    virtual std::size_t k_head_dim(std::size_t layer) const = 0;
    virtual std::size_t v_head_dim(std::size_t layer) const = 0;
    // Whether the layer keeps a KV cache at all.
    virtual bool layer_has_kv_cache(std::size_t layer) const = 0;
};

// The default sampling values a model's generation_config.json gives.
struct SamplingDefaults {
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<std::uint64_t> top_k;
    std::optional<double> min_p;
    std::optional<std::uint64_t> max_new_tokens;
    std::optional<std::uint64_t> max_length;
    std::optional<float> repetition_penalty;
    std::optional<bool> do_sample;
    bool operator==(const SamplingDefaults&) const = default;
};

// A pipeline's general metadata record.
struct PipelineMetadata {
    // Handed unchanged to paged steps (the model's sliding window).
    std::optional<std::size_t> sliding_window;
    std::vector<std::uint32_t> eos_tok;
    std::vector<Modality> input_modalities{Modality::Text};
    std::vector<Modality> output_modalities{Modality::Text};
    ModelKind kind;
    std::size_t max_seq_len = 0;
    // The grammar token environment: the vocabulary trie with the parser
    // limits from which grammar constraints are made.
    std::shared_ptr<const constraint::ParserFactory> tok_env;
    std::size_t num_hidden_layers = 0;
    bool no_kv_cache = false;
    bool no_prefix_cache = false;
    bool is_xlora = false;
    std::optional<tensor::DType> activation_dtype;
    std::optional<paged_attention::PagedCacheConfig> cache_config;
    std::shared_ptr<paged_attention::CacheEngine> cache_engine;
    // The model's configuration description, for whoever sizes its caches.
    std::shared_ptr<const ModelConfigDescription> model_metadata;
};

}  // namespace velto_nimbrel_core
