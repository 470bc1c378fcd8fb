#pragma once
// Building the loader of a multimodal (vision or audio) model: a builder
// filled by the caller, switched to LoRA adapters if asked, and `build` with
// the architecture.
//
//     MultimodalLoaderBuilder b;
//     b.model_id = "google/gemma-3n-E2B-it";
//     std::unique_ptr<Loader> loader = std::move(b).build(MultimodalLoaderKind::Gemma3n);

#include "platform/runtime/sync.hpp"
#include "velto-nimbrel-core/pipeline/loader.hpp"
#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"
#include "velto-nimbrel-core/pipeline/metadata.hpp"
#include "velto-nimbrel-core/pipeline/processing.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel-core/utils/tokens.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core {

// The architecture of a multimodal model; 20 determines it from the model's
// configuration when the loader runs.
enum class MultimodalLoaderKind : std::uint8_t {
    Phi3V = 0,
    Idefics2 = 1,
    LlavaNext = 2,
    Llava = 3,
    VLlama = 4,
    Qwen2VL = 5,
    Idefics3 = 6,
    MiniCpmO = 7,
    Phi4MM = 8,
    Qwen2_5VL = 9,
    Gemma3 = 10,
    Mistral3 = 11,
    Llama4 = 12,
    Gemma3n = 13,
    Qwen3VL = 14,
    Qwen3VLMoE = 15,
    Qwen3_5 = 16,
    Qwen3_5MoE = 17,
    Voxtral = 18,
    Gemma4 = 19,
    Auto = 20,
};
inline constexpr std::size_t kMultimodalLoaderKinds = 21;

// "phi3v", "idefics2", ..., "gemma4"; "auto" for the automatic loader.
std::string_view multimodal_architecture_name(MultimodalLoaderKind kind);

// How an architecture's request processor renders chat messages, and the
// extra special tokens it names (Qwen3-VL, Qwen3-VL-MoE, Qwen3.5 and
// Qwen3.5-MoE share one processor kind).
TemplateAction multimodal_template_action(MultimodalLoaderKind kind);
std::vector<std::string> multimodal_extra_special_tokens(MultimodalLoaderKind kind);

// The table entry of an architecture (a shared, stateless object).
std::shared_ptr<const MultimodalArchLoader> multimodal_arch_loader(MultimodalLoaderKind kind);
// Puts an architecture's loader into the table, in place of its placeholder
// (which refuses every question).
void register_multimodal_arch_loader(MultimodalLoaderKind kind, std::shared_ptr<const MultimodalArchLoader> loader);

// What the model selection gives a multimodal loader besides its files.
struct MultimodalLoaderSettings {
    std::optional<topology::Topology> topology;
    std::optional<std::filesystem::path> write_uqff;
    // Artefact paths or short names ("4", "q4k") of the repository's files.
    std::optional<std::vector<std::filesystem::path>> from_uqff;
    std::optional<std::filesystem::path> imatrix;
    std::optional<std::filesystem::path> calibration_file;
    // Carried along; no load reads it.
    std::optional<std::filesystem::path> hf_cache_path;
    std::optional<std::filesystem::path> matformer_config_path;
    std::optional<std::string> matformer_slice_name;
    // The longest image edge, for the architecture's input processor.
    std::optional<std::uint32_t> max_edge;
    IsqOrganization organization = IsqOrganization::Default;
};

class MultimodalLoader;

struct MultimodalLoaderBuilder {
    std::optional<std::string> model_id;
    MultimodalLoaderSettings settings;
    // A ".json" or ".jinja" file name, or a literal template.
    std::optional<std::string> chat_template;
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> jinja_explicit;
    std::optional<std::filesystem::path> hf_cache_path;
    std::optional<std::vector<std::string>> lora_adapter_ids;
    ModelKind kind;

    // Switches to LoRA adapters with these ids (replacing any earlier list).
    MultimodalLoaderBuilder with_lora(std::vector<std::string> adapter_ids) &&;
    // Panics without a model id. (Defined beside the loading code, in
    // core_pipeline_multimodal.)
    std::unique_ptr<Loader> build(MultimodalLoaderKind architecture) &&;
};

class MultimodalLoader final : public Loader {
public:
    // Resolves the files from a local folder or the hub cache, then loads
    // them. Throws base::Error.
    SharedPipeline load_from_hub(const std::optional<std::string>& revision, const utils::TokenSource& token_source,
                                 const DtypeRequest& dtype, const tensor::Device& device, bool silent,
                                 device_map::DeviceMapChoice& mapper,
                                 std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                 std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) override;
    // Reads the configuration, the weights, the processor, the tokenizer and
    // the chat template and builds the model and its pipeline. Throws
    // base::Error; nothing of a failed load stays installed.
    SharedPipeline load_from_paths(const ModelPaths& paths, const DtypeRequest& dtype, const tensor::Device& device,
                                   bool silent, device_map::DeviceMapChoice& mapper,
                                   std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                   std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) override;

    std::string model_id() const override { return model_id_; }
    ModelKind model_kind() const override { return kind_; }

    const MultimodalLoaderSettings& settings() const { return settings_; }
    const std::optional<std::string>& chat_template() const { return chat_template_; }
    const std::optional<std::string>& tokenizer_json() const { return tokenizer_json_; }
    const std::optional<std::string>& xlora_model_id() const { return xlora_model_id_; }
    const std::optional<lora::Ordering>& xlora_order() const { return xlora_order_; }
    const std::optional<std::string>& jinja_explicit() const { return jinja_explicit_; }
    const std::optional<std::filesystem::path>& hf_cache_path() const { return hf_cache_path_; }
    const std::optional<std::vector<std::string>>& lora_adapter_ids() const { return lora_adapter_ids_; }
    const std::shared_ptr<const MultimodalArchLoader>& arch_loader() const { return arch_loader_; }

    // Written by each `load_from_hub`: its token source, its revision (absent
    // stays absent) and the UQFF shards it found.
    runtime::RwLock<std::optional<utils::TokenSource>> token_source;
    runtime::RwLock<std::optional<std::string>> revision;
    runtime::RwLock<std::optional<std::vector<std::filesystem::path>>> uqff_files;

private:
    friend struct MultimodalLoaderBuilder;
    std::string model_id_;
    MultimodalLoaderSettings settings_;
    std::optional<std::string> chat_template_;
    std::optional<std::string> tokenizer_json_;
    std::optional<std::string> xlora_model_id_;
    std::optional<lora::Ordering> xlora_order_;
    std::optional<std::string> jinja_explicit_;
    std::optional<std::filesystem::path> hf_cache_path_;
    std::optional<std::vector<std::string>> lora_adapter_ids_;
    ModelKind kind_;
    std::shared_ptr<const MultimodalArchLoader> arch_loader_;
};

}  // namespace velto_nimbrel_core
