#include "velto-nimbrel-core/pipeline/multimodal.hpp"

#include "platform/base/error.hpp"

#include <array>
#include <mutex>

namespace velto_nimbrel_core {
namespace {

constexpr std::array<std::string_view, kMultimodalLoaderKinds> kNames = {
    "phi3v",   "idefics2", "llava_next", "llava",  "vllama",     "qwen2vl", "idefics3",
    "minicpmo", "phi4mm",  "qwen2_5vl",  "gemma3", "mistral3",   "llama4",  "gemma3n",
    "qwen3vl", "qwen3vlmoe", "qwen3_5",  "qwen3_5moe", "voxtral", "gemma4", "auto"};

// Stands for an architecture whose loading code has not registered itself:
// every question is refused.
class PlaceholderArchLoader final : public MultimodalArchLoader {
public:
    explicit PlaceholderArchLoader(MultimodalLoaderKind kind) : name_(kNames[static_cast<std::size_t>(kind)]) {}

    IsqPatterns immediate_isq_patterns(std::string_view) const override { refuse(); }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view) const override { refuse(); }
    IsqPatterns isq_layer_patterns(std::string_view) const override { refuse(); }
    IsqPatterns isq_layer_patterns_moqe(std::string_view) const override { refuse(); }
    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        refuse();
    }
    std::size_t mapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        refuse();
    }
    std::size_t unmapped_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                      const std::optional<MatformerChoice>&) const override {
        refuse();
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                                const std::optional<MatformerChoice>&) const override {
        refuse();
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view) const override { refuse(); }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view) const override { refuse(); }
    std::unique_ptr<MultimodalModel> load_model(std::string_view, velto_nimbrel_quant::ShardedWeights, LoadingMetadata,
                                                AttentionImplementation) const override {
        refuse();
    }
    std::unique_ptr<ConfigRepr> config_repr(std::string_view) const override { refuse(); }
    std::shared_ptr<const Processor> input_processor(std::string_view, std::optional<vision_models::ProcessorConfig>,
                                                     vision_models::PreProcessorConfig,
                                                     std::optional<std::uint32_t>) const override {
        refuse();
    }
    bool paged_attention_supported(std::string_view) const override { refuse(); }
    bool prefix_cache_supported(std::string_view) const override { refuse(); }
    Modalities modalities(std::string_view) const override { refuse(); }
    std::shared_ptr<const PromptPrefixer> prompt_prefixer(std::string_view) const override { refuse(); }
    std::optional<std::string> default_chat_template(std::string_view) const override { refuse(); }
    DefaultBosEos default_bos_eos(std::string_view) const override { refuse(); }
    TensorPlacementFn tensor_device_fn(std::string_view, const DeviceMapper&, bool) const override { refuse(); }

private:
    [[noreturn]] void refuse() const { base::fail("The {} loader is not available in this build.", name_); }
    std::string_view name_;
};

struct ArchTable {
    std::mutex mutex;
    std::array<std::shared_ptr<const MultimodalArchLoader>, kMultimodalLoaderKinds> entries;
    ArchTable() {
        for (std::size_t i = 0; i < entries.size(); ++i)
            entries[i] = std::make_shared<PlaceholderArchLoader>(static_cast<MultimodalLoaderKind>(i));
    }
};

ArchTable& arch_table() {
    static ArchTable table;
    return table;
}

std::size_t index_of(MultimodalLoaderKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    if (i >= kMultimodalLoaderKinds) base::panicf("multimodal loader kind {} out of range", i);
    return i;
}

}  // namespace

std::string_view multimodal_architecture_name(MultimodalLoaderKind kind) { return kNames[index_of(kind)]; }

TemplateAction multimodal_template_action(MultimodalLoaderKind kind) {
    using K = MultimodalLoaderKind;
    switch (kind) {
        case K::Idefics2:
        case K::Idefics3:
        case K::Gemma3:
        case K::Mistral3:
        case K::Gemma3n:
        case K::Qwen3VL:
        case K::Qwen3VLMoE:
        case K::Qwen3_5:
        case K::Qwen3_5MoE:
        case K::Gemma4: return TemplateAction::Keep;
        default: return TemplateAction::FlattenText;
    }
}

std::vector<std::string> multimodal_extra_special_tokens(MultimodalLoaderKind kind) {
    using K = MultimodalLoaderKind;
    switch (kind) {
        case K::Idefics2:
        case K::Idefics3: return {"<fake_token_around_image>", "<image>", "<end_of_utterance>"};
        case K::VLlama: return {"<|image|>", "<|python_tag|>"};
        case K::Qwen2VL:
        case K::Qwen2_5VL:
        case K::Qwen3VL:
        case K::Qwen3VLMoE:
        case K::Qwen3_5:
        case K::Qwen3_5MoE: return {"<|image_pad|>", "<|video_pad|>", "<|placeholder|>"};
        case K::MiniCpmO: return {"<image>", "</image>", "<slice>", "</slice>", "<unk>"};
        case K::Gemma3: return {"<start_of_image>", "<end_of_image>", "<image_soft_token>"};
        case K::Llama4:
            return {"<|image_start|>", "<|image_end|>", "<|patch|>", "<|tile_x_separator|>", "<|tile_y_separator|>",
                    "<|image|>"};
        case K::Gemma3n:
            return {"<image_soft_token>", "<start_of_image>", "<end_of_image>",
                    "<audio_soft_token>", "<start_of_audio>", "<end_of_audio>"};
        case K::Gemma4: return {"<|image|>", "<|image>", "<image|>", "<|audio|>", "<|audio>", "<audio|>", "<|video|>"};
        default: return {};
    }
}

std::shared_ptr<const MultimodalArchLoader> multimodal_arch_loader(MultimodalLoaderKind kind) {
    ArchTable& t = arch_table();
    std::lock_guard lock(t.mutex);
    return t.entries[index_of(kind)];
}

void register_multimodal_arch_loader(MultimodalLoaderKind kind, std::shared_ptr<const MultimodalArchLoader> loader) {
    ArchTable& t = arch_table();
    std::lock_guard lock(t.mutex);
    t.entries[index_of(kind)] = std::move(loader);
}

MultimodalLoaderBuilder MultimodalLoaderBuilder::with_lora(std::vector<std::string> adapter_ids) && {
    kind = lora_adapter_kind();
    lora_adapter_ids = std::move(adapter_ids);
    return std::move(*this);
}

}  // namespace velto_nimbrel_core
