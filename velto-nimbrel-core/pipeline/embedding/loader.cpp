#include "velto-nimbrel-core/pipeline/embedding/loader.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace velto_nimbrel_core {
namespace {

class NamedEmbeddingLoader final : public EmbeddingArchLoader {
public:
    explicit NamedEmbeddingLoader(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }

private:
    std::string_view name_;
};

const NamedEmbeddingLoader kGemma("embeddinggemma");
const NamedEmbeddingLoader kQwen3("qwen3embedding");
const AutoEmbeddingLoader kAuto;

}  // namespace

std::string_view embedding_architecture_name(EmbeddingLoaderKind kind) { return embedding_arch_loader(kind).name(); }

const EmbeddingArchLoader& embedding_arch_loader(EmbeddingLoaderKind kind) {
    switch (kind) {
        case EmbeddingLoaderKind::EmbeddingGemma: return kGemma;
        case EmbeddingLoaderKind::Qwen3Embedding: return kQwen3;
    }
    base::panicf("embedding loader kind {} out of range", int(kind));
}

const EmbeddingArchLoader& AutoEmbeddingLoader::get_loader(std::string_view config_json) {
    const json::Value config = json::parse(config_json);
    const json::Value* names = config.is_object() ? config.find("architectures") : nullptr;
    if (!names || !names->is_array() || names->as_array().size() != 1 || !names->as_array()[0].is_string())
        base::fail("Expected to have one name for `architectures` config field.");
    const std::string& name = names->as_array()[0].as_string();
    if (name == "Gemma3TextModel") return kGemma;
    if (name == "Qwen3Model" || name == "Qwen3ForCausalLM") return kQwen3;
    base::fail("Unsupported embedding model class `{}`. Please raise an issue.", name);
}

EmbeddingLoaderBuilder EmbeddingLoaderBuilder::with_lora(std::vector<std::string> adapter_ids) && {
    kind = lora_adapter_kind();
    lora_adapter_ids = std::move(adapter_ids);
    return std::move(*this);
}

std::unique_ptr<Loader> EmbeddingLoaderBuilder::build(std::uint8_t loader_kind) && {
    const EmbeddingArchLoader* arch = nullptr;
    if (loader_kind == kAutoEmbeddingLoader) arch = &kAuto;
    else if (loader_kind < kAutoEmbeddingLoader) arch = &embedding_arch_loader(EmbeddingLoaderKind(loader_kind));
    else base::panicf("embedding loader kind {} out of range", int(loader_kind));
    if (!model_id) base::panic("called `Option::unwrap()` on a `None` value");
    auto loader = std::make_unique<EmbeddingLoader>();
    loader->model_id_ = std::move(*model_id);
    loader->config_ = std::move(config);
    loader->tokenizer_json_ = std::move(tokenizer_json);
    loader->hub_cache_ = std::move(hub_cache);
    loader->lora_adapter_ids_ = std::move(lora_adapter_ids);
    loader->kind_ = std::move(kind);
    loader->arch_ = arch;
    return loader;
}

}  // namespace velto_nimbrel_core
