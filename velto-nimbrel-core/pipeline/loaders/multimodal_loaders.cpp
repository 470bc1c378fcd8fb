#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/pipeline/loaders/config_repr.hpp"
#include "velto-nimbrel-core/pipeline/loaders/extra_estimates.hpp"
#include "velto-nimbrel-core/pipeline/loaders/isq_patterns.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_estimates.hpp"
#include "velto-nimbrel-core/vision_models/gemma3/config.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/config.hpp"
#include "velto-nimbrel-core/vision_models/gemma4/config.hpp"
#include "velto-nimbrel-core/vision_models/idefics2/config.hpp"
#include "velto-nimbrel-core/vision_models/idefics3/config.hpp"
#include "velto-nimbrel-core/vision_models/llama4/config.hpp"
#include "velto-nimbrel-core/vision_models/minicpmo/config.hpp"
#include "velto-nimbrel-core/vision_models/mistral3/config.hpp"
#include "velto-nimbrel-core/vision_models/mllama/config.hpp"
#include "velto-nimbrel-core/vision_models/phi3/config.hpp"
#include "velto-nimbrel-core/vision_models/phi4/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen2_5_vl/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen2vl/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_5/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_5_moe/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_vl/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_vl_moe/config.hpp"
#include "velto-nimbrel-core/vision_models/voxtral/config.hpp"
#include "velto-nimbrel-quant/utils/log.hpp"

#include <fmt/format.h>

#include <any>
#include <array>
#include <cmath>
#include <limits>
#include <shared_mutex>

namespace velto_nimbrel_core {

const std::string_view kVoxtralChatTemplate =
    "{{ bos_token }}{% for message in messages %}{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
    "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{% endif %}"
    "{% if message['role'] == 'user' %}{{ '[INST] ' + message['content'] + ' [/INST]' }}"
    "{% elif message['role'] == 'assistant' %}{{ message['content'] + eos_token + ' ' }}"
    "{% else %}{{ raise_exception('Only user and assistant roles are supported!') }}{% endif %}{% endfor %}";

namespace {

namespace vm = vision_models;
using K = MultimodalLoaderKind;
namespace pi = processor_inputs;

std::size_t index_of(MultimodalLoaderKind kind) { return static_cast<std::size_t>(kind); }

// ---- Prompt prefixers

// Text repeated once per index, then the prompt.
class RepeatingPrefixer final : public PromptPrefixer {
public:
    explicit RepeatingPrefixer(std::string_view image) : image_(image) {}
    std::string prefix_image(std::vector<std::size_t> indexes, std::string prompt) const override {
        std::string out;
        for (std::size_t i = 0; i < indexes.size(); ++i) out += image_;
        return out + prompt;
    }

private:
    std::string_view image_;
};

std::string numbered(std::string_view head, const std::vector<std::size_t>& indexes, std::string prompt) {
    std::string out;
    for (const std::size_t i : indexes) out += fmt::format("<|{}_{}|>", head, i + 1);
    return out + prompt;
}

class NumberedImagesPrefixer final : public PromptPrefixer {
public:
    std::string prefix_image(std::vector<std::size_t> indexes, std::string prompt) const override {
        return numbered("image", indexes, std::move(prompt));
    }
};

class NumberedImagesAndAudioPrefixer final : public PromptPrefixer {
public:
    std::string prefix_image(std::vector<std::size_t> indexes, std::string prompt) const override {
        return numbered("image", indexes, std::move(prompt));
    }
    std::string prefix_audio(std::vector<std::size_t> indexes, std::string prompt) const override {
        return numbered("audio", indexes, std::move(prompt));
    }
};

enum class Prefixer : std::uint8_t { Plain, ImageTags, ImageTokens, MiniCpmOImages, NumberedImages, NumberedAudio, QwenVL };

std::shared_ptr<const PromptPrefixer> make_prefixer(Prefixer p) {
    switch (p) {
        case Prefixer::Plain: return std::make_shared<const PromptPrefixer>();
        case Prefixer::ImageTags: return std::make_shared<const RepeatingPrefixer>("<image>");
        case Prefixer::ImageTokens: return std::make_shared<const RepeatingPrefixer>("<|image|>");
        case Prefixer::MiniCpmOImages: return std::make_shared<const RepeatingPrefixer>("(<image>./</image>)");
        case Prefixer::NumberedImages: return std::make_shared<const NumberedImagesPrefixer>();
        case Prefixer::NumberedAudio: return std::make_shared<const NumberedImagesAndAudioPrefixer>();
        case Prefixer::QwenVL:
            return std::make_shared<const RepeatingPrefixer>("<|vision_start|><|image_pad|><|vision_end|>");
    }
    base::panic("unknown prompt prefixer");
}

// ---- The fixed answers of each architecture, in `MultimodalLoaderKind` order

struct Row {
    std::string_view name;
    bool paged_attention;
    bool prefix_cache;
    std::vector<Modality> input;
    Prefixer prefixer;
    std::optional<std::vector<SubModelKind>> sub_models;
};

const std::vector<Row>& rows() {
    using M = Modality;
    const std::vector<SubModelKind> vision{SubModelKind::Vision};
    const std::vector<SubModelKind> both{SubModelKind::Vision, SubModelKind::Audio};
    static const std::vector<Row> r = {
        {"phi3v", true, true, {M::Text, M::Vision}, Prefixer::NumberedImages, vision},
        {"idefics2", true, true, {M::Text, M::Vision}, Prefixer::Plain, vision},
        {"llava_next", true, true, {M::Text, M::Vision}, Prefixer::ImageTags, vision},
        {"llava", true, true, {M::Text, M::Vision}, Prefixer::ImageTags, vision},
        {"vllama", true, true, {M::Text, M::Vision}, Prefixer::ImageTokens, vision},
        {"qwen2vl", false, false, {M::Text, M::Vision}, Prefixer::QwenVL, vision},
        {"idefics3", true, true, {M::Text, M::Vision}, Prefixer::Plain, vision},
        {"minicpmo", true, false, {M::Text, M::Vision}, Prefixer::MiniCpmOImages, std::nullopt},
        {"phi4mm", true, true, {M::Text, M::Vision, M::Audio}, Prefixer::NumberedAudio, both},
        {"qwen2_5vl", false, false, {M::Text, M::Vision}, Prefixer::QwenVL, vision},
        {"gemma3", true, true, {M::Text, M::Vision}, Prefixer::Plain, vision},
        {"mistral3", true, true, {M::Text, M::Vision}, Prefixer::Plain, vision},
        {"llama4", true, false, {M::Text, M::Vision}, Prefixer::ImageTokens, vision},
        {"gemma3n", false, true, {M::Text, M::Vision, M::Audio}, Prefixer::Plain, both},
        {"qwen3vl", true, true, {M::Text, M::Vision}, Prefixer::Plain, vision},
        {"qwen3vlmoe", true, true, {M::Text, M::Vision}, Prefixer::Plain, vision},
        {"qwen3_5", true, true, {M::Text, M::Vision}, Prefixer::Plain, vision},
        {"qwen3_5moe", true, true, {M::Text, M::Vision}, Prefixer::Plain, vision},
        {"voxtral", false, false, {M::Text, M::Audio}, Prefixer::Plain, std::nullopt},
        {"gemma4", true, true, {M::Text, M::Vision, M::Video}, Prefixer::Plain, both},
    };
    return r;
}

// ---- Reading the records

template <class Config>
struct RecordIo {
    static Config parse(std::string_view text) { return json::read<Config>(text); }
    static std::unique_ptr<ConfigRepr> repr(Config c) { return make_config_repr(std::move(c)); }
};

class Gemma3Repr final : public ConfigRepr {
public:
    explicit Gemma3Repr(vm::gemma3::Gemma3Config c) : c_(std::move(c)) {}
    std::string debug() const override { return json::write(vm::gemma3::gemma3_config_kind(), c_); }

private:
    vm::gemma3::Gemma3Config c_;
};

template <>
struct RecordIo<vm::gemma3::Gemma3Config> {
    static vm::gemma3::Gemma3Config parse(std::string_view text) {
        return json::read(vm::gemma3::gemma3_config_kind(), text);
    }
    static std::unique_ptr<ConfigRepr> repr(vm::gemma3::Gemma3Config c) { return std::make_unique<Gemma3Repr>(std::move(c)); }
};

// The text configuration inherits a top-level quantisation it lacks.
template <>
struct RecordIo<vm::llama4::Llama4Config> {
    static vm::llama4::Llama4Config parse(std::string_view text) {
        auto c = json::read<vm::llama4::Llama4Config>(text);
        if (!c.text_config.quantization_config && c.quantization_config)
            c.text_config.quantization_config = c.quantization_config;
        return c;
    }
    static std::unique_ptr<ConfigRepr> repr(vm::llama4::Llama4Config c) { return make_config_repr(std::move(c)); }
};

// ---- Registries

struct Registry {
    std::shared_mutex mutex;
    std::array<std::any, kMultimodalLoaderKinds> constructors;
    std::array<ProcessorFactory, kMultimodalLoaderKinds> processors;
    std::array<std::shared_ptr<const MultimodalArchEstimates>, kMultimodalLoaderKinds> estimates;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The estimates built beside the loaders for the kinds without a built-in row.
const std::shared_ptr<const MultimodalArchEstimates>& extra_estimates_of(MultimodalLoaderKind kind) {
    static const auto table = [] {
        std::array<std::shared_ptr<const MultimodalArchEstimates>, kMultimodalLoaderKinds> t;
        for (std::size_t i = 0; i < kMultimodalLoaderKinds; ++i)
            t[i] = extra_multimodal_estimates(static_cast<MultimodalLoaderKind>(i));
        return t;
    }();
    return table[static_cast<std::size_t>(kind)];
}

template <class Config>
class ArchLoader final : public MultimodalArchLoader {
public:
    explicit ArchLoader(MultimodalLoaderKind kind) : kind_(kind), row_(rows()[index_of(kind)]) {}

    IsqPatterns immediate_isq_patterns(std::string_view c) const override {
        return patterns(c, IsqListOperation::Immediate, [&](const MultimodalArchEstimates& e) { return e.immediate_isq_patterns(c); });
    }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view c) const override {
        return patterns(c, IsqListOperation::ImmediateMoqe, [&](const MultimodalArchEstimates& e) { return e.immediate_isq_patterns_moqe(c); });
    }
    IsqPatterns isq_layer_patterns(std::string_view c) const override {
        return patterns(c, IsqListOperation::Layer, [&](const MultimodalArchEstimates& e) { return e.isq_layer_patterns(c); });
    }
    IsqPatterns isq_layer_patterns_moqe(std::string_view c) const override {
        return patterns(c, IsqListOperation::LayerMoqe, [&](const MultimodalArchEstimates& e) { return e.isq_layer_patterns_moqe(c); });
    }
    std::size_t unmapped_peak_activation_elems(std::string_view c, const device_map::AutoDeviceMapParams& p) const override {
        return sizes()->unmapped_peak_activation_elems(c, p);
    }
    std::size_t mapped_peak_activation_elems(std::string_view c, const device_map::AutoDeviceMapParams& p) const override {
        return sizes()->mapped_peak_activation_elems(c, p);
    }
    std::size_t unmapped_weight_bytes(std::string_view c, tensor::DType d, std::size_t f,
                                      const std::optional<MatformerChoice>& m) const override {
        return sizes()->unmapped_weight_bytes(c, d, f, m);
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view c, tensor::DType d, std::size_t f,
                                                const std::optional<MatformerChoice>& m) const override {
        return sizes()->layer_weight_bytes(c, d, f, m);
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return row_.sub_models; }
    std::size_t repeating_layer_count(std::string_view c) const override { return sizes()->repeating_layer_count(c); }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view c) const override {
        return sizes()->model_shape(c);
    }

    std::unique_ptr<MultimodalModel> load_model(std::string_view config, velto_nimbrel_quant::ShardedWeights weights,
                                                LoadingMetadata metadata, AttentionImplementation attention) const override {
        const Config record = RecordIo<Config>::parse(config);
        MultimodalModelConstructor<Config> ctor;
        {
            Registry& r = registry();
            std::shared_lock lock(r.mutex);
            const std::any& slot = r.constructors[index_of(kind_)];
            if (slot.has_value()) ctor = std::any_cast<MultimodalModelConstructor<Config>>(slot);
        }
        if (!ctor) base::fail("The {} model is not available in this build.", row_.name);
        return ctor(record, std::move(weights), std::move(metadata), attention);
    }
    std::unique_ptr<ConfigRepr> config_repr(std::string_view config) const override {
        return RecordIo<Config>::repr(RecordIo<Config>::parse(config));
    }
    std::shared_ptr<const Processor> input_processor(std::string_view config,
                                                     std::optional<vm::ProcessorConfig> processor,
                                                     vm::PreProcessorConfig preprocessor,
                                                     std::optional<std::uint32_t> max_edge) const override {
        const ProcessorInputs inputs =
            multimodal_processor_inputs(kind_, config, std::move(processor), std::move(preprocessor), max_edge);
        ProcessorFactory factory;
        {
            Registry& r = registry();
            std::shared_lock lock(r.mutex);
            factory = r.processors[index_of(kind_)];
        }
        if (!factory) base::fail("The {} request processor is not available in this build.", row_.name);
        return factory(inputs);
    }
    bool paged_attention_supported(std::string_view) const override { return row_.paged_attention; }
    bool prefix_cache_supported(std::string_view) const override { return row_.prefix_cache; }
    Modalities modalities(std::string_view config) const override {
        Modalities m{row_.input, {Modality::Text}};
        if constexpr (std::is_same_v<Config, vm::gemma4::Gemma4Config>) {
            if (RecordIo<Config>::parse(config).audio_config) m.input.push_back(Modality::Audio);
        }
        return m;
    }
    std::shared_ptr<const PromptPrefixer> prompt_prefixer(std::string_view) const override {
        return make_prefixer(row_.prefixer);
    }
    std::optional<std::string> default_chat_template(std::string_view) const override {
        if (kind_ == K::Voxtral) return std::string(kVoxtralChatTemplate);
        return std::nullopt;
    }
    DefaultBosEos default_bos_eos(std::string_view) const override {
        if (kind_ == K::Voxtral) return {"<s>", "</s>"};
        return {};
    }
    TensorPlacementFn tensor_device_fn(std::string_view config, const DeviceMapper&, bool for_isq) const override {
        return layer_tensor_device_fn(*this, config, for_isq);
    }

private:
    // A registered list replaces the built-in ones of the kind.
    template <class Op>
    IsqPatterns patterns(std::string_view c, IsqListOperation list, Op op) const {
        {
            Registry& r = registry();
            std::shared_lock lock(r.mutex);
            if (auto e = r.estimates[index_of(kind_)]) return op(*e);
        }
        if (auto p = multimodal_isq_patterns(kind_, list, c)) return std::move(*p);
        if (auto b = builtin_multimodal_isq_patterns(kind_, c)) return std::move(*b);
        return op(*estimates());
    }
    // A registered estimate replaces the built-in row of the kind.
    std::shared_ptr<const DeviceMappedModelLoader> sizes() const {
        {
            Registry& r = registry();
            std::shared_lock lock(r.mutex);
            if (auto e = r.estimates[index_of(kind_)]) return e;
        }
        if (const DeviceMappedModelLoader* b = builtin_multimodal_estimates(kind_))
            return std::shared_ptr<const DeviceMappedModelLoader>(std::shared_ptr<void>(), b);
        if (const auto& extra = extra_estimates_of(kind_)) return extra;
        return estimates();
    }
    std::shared_ptr<const MultimodalArchEstimates> estimates() const {
        Registry& r = registry();
        std::shared_lock lock(r.mutex);
        auto e = r.estimates[index_of(kind_)];
        if (!e) base::fail("The size estimates of the {} loader are not available in this build.", row_.name);
        return e;
    }

    MultimodalLoaderKind kind_;
    const Row& row_;
};

// ---- Detection

struct AutoMultimodalLoaderConfig {
    std::vector<std::string> architectures;
    std::optional<json::Value> multimodal;
};
const json::Record<AutoMultimodalLoaderConfig>& json_description(const AutoMultimodalLoaderConfig*) {
    static const json::Record<AutoMultimodalLoaderConfig> r(
        "AutoMultimodalLoaderConfig",
        {json::field("architectures", &AutoMultimodalLoaderConfig::architectures).or_default(),
         json::field("multimodal", &AutoMultimodalLoaderConfig::multimodal)});
    return r;
}

constexpr std::array<std::pair<std::string_view, MultimodalLoaderKind>, 22> kClassNames = {{
    {"Phi3VForCausalLM", K::Phi3V},
    {"Idefics2ForConditionalGeneration", K::Idefics2},
    {"LlavaNextForConditionalGeneration", K::LlavaNext},
    {"LlavaForConditionalGeneration", K::Llava},
    {"MllamaForConditionalGeneration", K::VLlama},
    {"Qwen2VLForConditionalGeneration", K::Qwen2VL},
    {"Idefics3ForConditionalGeneration", K::Idefics3},
    {"MiniCPMO", K::MiniCpmO},
    {"Phi4MMForCausalLM", K::Phi4MM},
    {"Qwen2_5_VLForConditionalGeneration", K::Qwen2_5VL},
    {"Gemma3ForConditionalGeneration", K::Gemma3},
    {"Gemma3ForCausalLM", K::Gemma3},
    {"Mistral3ForConditionalGeneration", K::Mistral3},
    {"Llama4ForConditionalGeneration", K::Llama4},
    {"Gemma3nForConditionalGeneration", K::Gemma3n},
    {"Qwen3VLForConditionalGeneration", K::Qwen3VL},
    {"Qwen3VLMoeForConditionalGeneration", K::Qwen3VLMoE},
    {"Qwen3_5ForConditionalGeneration", K::Qwen3_5},
    {"Qwen3_5MoeForConditionalGeneration", K::Qwen3_5MoE},
    {"VoxtralForConditionalGeneration", K::Voxtral},
    {"VoxtralRealtimeForConditionalGeneration", K::Voxtral},
    {"Gemma4ForConditionalGeneration", K::Gemma4},
}};

// ---- Processor inputs

[[noreturn]] void missing(std::string_view arch, std::string_view what) {
    base::fail("The {} request processor needs {}, which the model does not provide.", arch, what);
}

const vm::ProcessorConfig& required(const std::optional<vm::ProcessorConfig>& p, std::string_view arch) {
    if (!p) missing(arch, "processor_config.json");
    return *p;
}

template <class T>
T required_entry(const std::optional<T>& v, std::string_view arch, std::string_view file, std::string_view entry) {
    if (!v) missing(arch, fmt::format("`{}` in {}", entry, file));
    return *v;
}

std::uint64_t downsample_ratio(float pixel_shuffle_ratio) {
    const float v = std::round(1.0f / (pixel_shuffle_ratio * pixel_shuffle_ratio));
    if (!(v > 0)) return 0;
    if (v >= static_cast<float>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

MultimodalLoaderKind multimodal_loader_kind_from_class_name(std::string_view class_name) {
    for (const auto& [name, kind] : kClassNames)
        if (name == class_name) return kind;
    base::fail("Unsupported Hugging Face Transformers -CausalLM model class `{}`. Please raise an issue.", class_name);
}

ProcessorInputs multimodal_processor_inputs(MultimodalLoaderKind kind, std::string_view config,
                                            std::optional<vm::ProcessorConfig> processor,
                                            vm::PreProcessorConfig preprocessor, std::optional<std::uint32_t> max_edge) {
    const std::string_view arch = multimodal_architecture_name(kind);
    switch (kind) {
        case K::Llava:
        case K::LlavaNext: {
            vm::llava::Config record;
            try {
                record = json::read<vm::llava::Config>(config);
            } catch (const base::Error& e) {
                base::panicf("Failed to parse model config.: {}", e.what());
            }
            return {kind, pi::Llava{std::move(record), velto_nimbrel_quant::Pattern("<image>")}};
        }
        case K::Phi3V: return {kind, pi::Phi3V{velto_nimbrel_quant::Pattern("<\\|image_\\d+\\|>")}};
        case K::Phi4MM: {
            constexpr std::string_view file = "preprocessor_config.json";
            return {kind, pi::Phi4MM{
                              required_entry(preprocessor.audio_compression_rate, arch, file, "audio_compression_rate"),
                              required_entry(preprocessor.audio_downsample_rate, arch, file, "audio_downsample_rate"),
                              required_entry(preprocessor.audio_feat_stride, arch, file, "audio_feat_stride")}};
        }
        case K::Idefics2:
            return {kind, pi::Idefics2{required(processor, arch), std::move(preprocessor), max_edge,
                                       "<fake_token_around_image>", "<image>"}};
        case K::Idefics3: return {kind, pi::Idefics3{processor.value_or(vm::ProcessorConfig{}), max_edge}};
        case K::MiniCpmO: return {kind, pi::MiniCpmO{std::move(preprocessor)}};
        case K::VLlama: return {kind, pi::MLlama{}};
        case K::Qwen2VL:
        case K::Qwen2_5VL:
        case K::Qwen3VL:
        case K::Qwen3VLMoE:
        case K::Qwen3_5:
        case K::Qwen3_5MoE: return {kind, pi::QwenVL{max_edge}};
        case K::Gemma3: {
            vm::gemma3::Gemma3Config record;
            try {
                record = RecordIo<vm::gemma3::Gemma3Config>::parse(config);
            } catch (const base::Error& e) {
                base::panicf("Failed to parse Gemma3Config: {}", e.what());
            }
            const std::uint64_t n = processor && processor->image_seq_len ? *processor->image_seq_len : 256;
            std::string sequence = "\n\n<start_of_image>";
            for (std::uint64_t i = 0; i < n; ++i) sequence += "<image_soft_token>";
            sequence += "<end_of_image>\n\n";
            return {kind, pi::Gemma3{std::move(sequence), std::holds_alternative<vm::gemma3::Gemma3WithVision>(record)}};
        }
        case K::Gemma3n: {
            pi::Gemma3n g;
            if (processor) {
                g.image_seq_len = processor->image_seq_len.value_or(256);
                g.audio_seq_len = processor->audio_seq_length.value_or(188);
            }
            return {kind, g};
        }
        case K::Gemma4: {
            vm::gemma4::Gemma4Config record;
            try {
                record = json::read<vm::gemma4::Gemma4Config>(config);
            } catch (const base::Error& e) {
                base::panicf("Failed to parse Gemma4Config: {}", e.what());
            }
            pi::Gemma4 g;
            g.patch_size = record.vision_config.patch_size;
            g.pooling_kernel_size = record.vision_config.pooling_kernel_size;
            g.default_output_length = record.vision_config.default_output_length;
            g.max_soft_tokens = g.pooling_kernel_size * g.pooling_kernel_size * g.default_output_length;
            if (processor) {
                g.audio_seq_len = processor->audio_seq_length.value_or(750);
                g.video_max_soft_tokens = processor->video_max_soft_tokens.value_or(70);
            }
            g.supports_audio = record.audio_config.has_value();
            return {kind, g};
        }
        case K::Mistral3: {
            const vm::ProcessorConfig& p = required(processor, arch);
            constexpr std::string_view file = "processor_config.json";
            return {kind, pi::Mistral3{required_entry(p.image_token, arch, file, "image_token"),
                                       required_entry(p.image_break_token, arch, file, "image_break_token"),
                                       required_entry(p.image_end_token, arch, file, "image_end_token"),
                                       required_entry(p.patch_size, arch, file, "patch_size"),
                                       required_entry(p.spatial_merge_size, arch, file, "spatial_merge_size")}};
        }
        case K::Llama4: {
            const vm::ProcessorConfig& p = required(processor, arch);
            return {kind, pi::Llama4{p.patch_size.value_or(14), downsample_ratio(p.pixel_shuffle_ratio.value_or(0.5f))}};
        }
        case K::Voxtral: {
            vm::voxtral::VoxtralConfig record;
            try {
                record = json::read<vm::voxtral::VoxtralConfig>(config);
            } catch (const base::Error& e) {
                base::panicf("Failed to parse VoxtralConfig: {}", e.what());
            }
            const auto& a = record.multimodal.whisper_model_args.encoder_args.audio_encoding_args;
            return {kind, pi::Voxtral{a.num_mel_bins, a.hop_length, a.window_size, a.sampling_rate,
                                      static_cast<float>(a.frame_rate), static_cast<float>(a.global_log_mel_max)}};
        }
        case K::Auto: break;
    }
    base::panic("the automatic multimodal loader has no request processor of its own");
}

void install_multimodal_arch_loaders() {
    register_multimodal_arch_loader(K::Phi3V, std::make_shared<ArchLoader<vm::phi3::Config>>(K::Phi3V));
    register_multimodal_arch_loader(K::Idefics2, std::make_shared<ArchLoader<vm::idefics2::Config>>(K::Idefics2));
    register_multimodal_arch_loader(K::LlavaNext, std::make_shared<ArchLoader<vm::llava::Config>>(K::LlavaNext));
    register_multimodal_arch_loader(K::Llava, std::make_shared<ArchLoader<vm::llava::Config>>(K::Llava));
    register_multimodal_arch_loader(K::VLlama, std::make_shared<ArchLoader<vm::mllama::MLlamaConfig>>(K::VLlama));
    register_multimodal_arch_loader(K::Qwen2VL, std::make_shared<ArchLoader<vm::qwen2vl::Config>>(K::Qwen2VL));
    register_multimodal_arch_loader(K::Idefics3, std::make_shared<ArchLoader<vm::idefics3::Idefics3Config>>(K::Idefics3));
    register_multimodal_arch_loader(K::MiniCpmO, std::make_shared<ArchLoader<vm::minicpmo::MiniCpmOConfig>>(K::MiniCpmO));
    register_multimodal_arch_loader(K::Phi4MM, std::make_shared<ArchLoader<vm::phi4::Phi4MMConfig>>(K::Phi4MM));
    register_multimodal_arch_loader(K::Qwen2_5VL, std::make_shared<ArchLoader<vm::qwen2_5_vl::Config>>(K::Qwen2_5VL));
    register_multimodal_arch_loader(K::Gemma3, std::make_shared<ArchLoader<vm::gemma3::Gemma3Config>>(K::Gemma3));
    register_multimodal_arch_loader(K::Mistral3, std::make_shared<ArchLoader<vm::mistral3::Mistral3Config>>(K::Mistral3));
    register_multimodal_arch_loader(K::Llama4, std::make_shared<ArchLoader<vm::llama4::Llama4Config>>(K::Llama4));
    register_multimodal_arch_loader(K::Gemma3n, std::make_shared<ArchLoader<vm::gemma3n::Gemma3nConfig>>(K::Gemma3n));
    register_multimodal_arch_loader(K::Qwen3VL, std::make_shared<ArchLoader<vm::qwen3_vl::Config>>(K::Qwen3VL));
    register_multimodal_arch_loader(K::Qwen3VLMoE, std::make_shared<ArchLoader<vm::qwen3_vl_moe::Config>>(K::Qwen3VLMoE));
    register_multimodal_arch_loader(K::Qwen3_5, std::make_shared<ArchLoader<vm::qwen3_5::Config>>(K::Qwen3_5));
    register_multimodal_arch_loader(K::Qwen3_5MoE, std::make_shared<ArchLoader<vm::qwen3_5_moe::Config>>(K::Qwen3_5MoE));
    register_multimodal_arch_loader(K::Voxtral, std::make_shared<ArchLoader<vm::voxtral::VoxtralConfig>>(K::Voxtral));
    register_multimodal_arch_loader(K::Gemma4, std::make_shared<ArchLoader<vm::gemma4::Gemma4Config>>(K::Gemma4));
    register_multimodal_arch_loader(K::Auto, std::make_shared<AutoMultimodalLoader>());
    install_gemma3n_multimodal();
}

void register_multimodal_processor_factory(MultimodalLoaderKind kind, ProcessorFactory factory) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.processors.at(index_of(kind)) = std::move(factory);
}

template <class Config>
void register_multimodal_model_constructor(MultimodalLoaderKind kind, MultimodalModelConstructor<Config> constructor) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    if (constructor) r.constructors.at(index_of(kind)) = std::move(constructor);
    else r.constructors.at(index_of(kind)).reset();
}

#define PV_REGISTER(Type) \
    template void register_multimodal_model_constructor<Type>(MultimodalLoaderKind, MultimodalModelConstructor<Type>);
PV_REGISTER(vm::phi3::Config)
PV_REGISTER(vm::idefics2::Config)
PV_REGISTER(vm::llava::Config)
PV_REGISTER(vm::mllama::MLlamaConfig)
PV_REGISTER(vm::qwen2vl::Config)
PV_REGISTER(vm::idefics3::Idefics3Config)
PV_REGISTER(vm::minicpmo::MiniCpmOConfig)
PV_REGISTER(vm::phi4::Phi4MMConfig)
PV_REGISTER(vm::qwen2_5_vl::Config)
PV_REGISTER(vm::gemma3::Gemma3Config)
PV_REGISTER(vm::mistral3::Mistral3Config)
PV_REGISTER(vm::llama4::Llama4Config)
PV_REGISTER(vm::gemma3n::Gemma3nConfig)
PV_REGISTER(vm::qwen3_vl::Config)
PV_REGISTER(vm::qwen3_vl_moe::Config)
PV_REGISTER(vm::qwen3_5::Config)
PV_REGISTER(vm::qwen3_5_moe::Config)
PV_REGISTER(vm::voxtral::VoxtralConfig)
PV_REGISTER(vm::gemma4::Gemma4Config)
#undef PV_REGISTER

void register_multimodal_arch_estimates(MultimodalLoaderKind kind,
                                        std::shared_ptr<const MultimodalArchEstimates> estimates) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.estimates.at(index_of(kind)) = std::move(estimates);
}

// ---- The automatic loader

std::shared_ptr<const MultimodalArchLoader> AutoMultimodalLoader::get_loader(std::string_view config) {
    const auto c = json::read<AutoMultimodalLoaderConfig>(config);
    MultimodalLoaderKind kind;
    if (c.multimodal && !c.multimodal->is_null() && c.architectures.empty()) {
        kind = K::Voxtral;
    } else {
        if (c.architectures.size() != 1) base::fail("Expected exactly one architecture in config");
        kind = multimodal_loader_kind_from_class_name(c.architectures[0]);
    }
    velto_nimbrel_quant::log_info_once(
        fmt::format("Automatic loader type determined to be `{}`", multimodal_architecture_name(kind)));
    return multimodal_arch_loader(kind);
}

IsqPatterns AutoMultimodalLoader::immediate_isq_patterns(std::string_view c) const {
    return get_loader(c)->immediate_isq_patterns(c);
}
IsqPatterns AutoMultimodalLoader::immediate_isq_patterns_moqe(std::string_view c) const {
    return get_loader(c)->immediate_isq_patterns_moqe(c);
}
IsqPatterns AutoMultimodalLoader::isq_layer_patterns(std::string_view c) const { return get_loader(c)->isq_layer_patterns(c); }
IsqPatterns AutoMultimodalLoader::isq_layer_patterns_moqe(std::string_view c) const {
    return get_loader(c)->isq_layer_patterns_moqe(c);
}
std::size_t AutoMultimodalLoader::unmapped_peak_activation_elems(std::string_view c,
                                                                 const device_map::AutoDeviceMapParams& p) const {
    return get_loader(c)->unmapped_peak_activation_elems(c, p);
}
std::size_t AutoMultimodalLoader::mapped_peak_activation_elems(std::string_view c,
                                                               const device_map::AutoDeviceMapParams& p) const {
    return get_loader(c)->mapped_peak_activation_elems(c, p);
}
std::size_t AutoMultimodalLoader::unmapped_weight_bytes(std::string_view c, tensor::DType d, std::size_t f,
                                                        const std::optional<MatformerChoice>& m) const {
    return get_loader(c)->unmapped_weight_bytes(c, d, f, m);
}
std::vector<std::size_t> AutoMultimodalLoader::layer_weight_bytes(std::string_view c, tensor::DType d, std::size_t f,
                                                                  const std::optional<MatformerChoice>& m) const {
    return get_loader(c)->layer_weight_bytes(c, d, f, m);
}
std::size_t AutoMultimodalLoader::repeating_layer_count(std::string_view c) const {
    return get_loader(c)->repeating_layer_count(c);
}
std::unique_ptr<paged_attention::ShapeSummary> AutoMultimodalLoader::model_shape(std::string_view c) const {
    return get_loader(c)->model_shape(c);
}
std::unique_ptr<MultimodalModel> AutoMultimodalLoader::load_model(std::string_view c,
                                                                  velto_nimbrel_quant::ShardedWeights weights,
                                                                  LoadingMetadata metadata,
                                                                  AttentionImplementation attention) const {
    return get_loader(c)->load_model(c, std::move(weights), std::move(metadata), attention);
}
std::unique_ptr<ConfigRepr> AutoMultimodalLoader::config_repr(std::string_view c) const {
    return get_loader(c)->config_repr(c);
}
std::shared_ptr<const Processor> AutoMultimodalLoader::input_processor(std::string_view c,
                                                                       std::optional<vm::ProcessorConfig> processor,
                                                                       vm::PreProcessorConfig preprocessor,
                                                                       std::optional<std::uint32_t> max_edge) const {
    return get_loader(c)->input_processor(c, std::move(processor), std::move(preprocessor), max_edge);
}
bool AutoMultimodalLoader::paged_attention_supported(std::string_view c) const {
    return get_loader(c)->paged_attention_supported(c);
}
bool AutoMultimodalLoader::prefix_cache_supported(std::string_view c) const {
    return get_loader(c)->prefix_cache_supported(c);
}
Modalities AutoMultimodalLoader::modalities(std::string_view c) const { return get_loader(c)->modalities(c); }
std::shared_ptr<const PromptPrefixer> AutoMultimodalLoader::prompt_prefixer(std::string_view c) const {
    return get_loader(c)->prompt_prefixer(c);
}
std::optional<std::string> AutoMultimodalLoader::default_chat_template(std::string_view c) const {
    try {
        return get_loader(c)->default_chat_template(c);
    } catch (const base::Error&) {
        return std::nullopt;
    }
}
DefaultBosEos AutoMultimodalLoader::default_bos_eos(std::string_view c) const {
    try {
        return get_loader(c)->default_bos_eos(c);
    } catch (const base::Error&) {
        return {};
    }
}
TensorPlacementFn AutoMultimodalLoader::tensor_device_fn(std::string_view c, const DeviceMapper& mapper,
                                                         bool for_isq) const {
    return get_loader(c)->tensor_device_fn(c, mapper, for_isq);
}

}  // namespace velto_nimbrel_core
