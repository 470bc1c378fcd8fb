#include "velto-nimbrel-core/pipeline/loaders/support.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/constraint/from_tokenizer.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/kv_cache/full_cache.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/utils/worker_transfer.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include <cstdlib>

namespace velto_nimbrel_core {
namespace {

// The one key of config.json the pack factor needs.
struct QuantizationProbe {
    std::optional<velto_nimbrel_quant::QuantizationConfig> quantization_config;
};
const json::Record<QuantizationProbe>& json_description(const QuantizationProbe*) {
    static const json::Record<QuantizationProbe> r(
        "QuantizationProbe", {json::field("quantization_config", &QuantizationProbe::quantization_config)});
    return r;
}

void collect_adapter_kinds(const ModelKind& kind, std::vector<std::optional<AdapterKind>>& out) {
    const ModelKind* node = &kind;
    while (node->tag == ModelKind::Tag::AnyMoe) node = node->target.get();
    switch (node->tag) {
        case ModelKind::Tag::Speculative:
            collect_adapter_kinds(*node->target, out);
            collect_adapter_kinds(*node->draft, out);
            return;
        case ModelKind::Tag::Adapter:
        case ModelKind::Tag::QuantizedAdapter: out.emplace_back(node->adapter); return;
        default: out.emplace_back(std::nullopt); return;
    }
}

}  // namespace

std::vector<std::optional<AdapterKind>> adapter_kinds(const ModelKind& kind) {
    std::vector<std::optional<AdapterKind>> out;
    collect_adapter_kinds(kind, out);
    return out;
}

bool is_adapted(const ModelKind& kind) {
    for (const auto& a : adapter_kinds(kind))
        if (a) return true;
    return false;
}

bool is_xlora(const ModelKind& kind) {
    for (const auto& a : adapter_kinds(kind))
        if (a == AdapterKind::XLora) return true;
    return false;
}

std::string adapter_kind_label(AdapterKind kind) { return kind == AdapterKind::Lora ? "LoRA" : "X-LoRA"; }

std::size_t weight_pack_factor_from_config(std::string_view config, tensor::DType dtype) {
    const auto probe = json::read<QuantizationProbe>(config);
    if (!probe.quantization_config) return 1;
    return probe.quantization_config->pack_factor(dtype);
}

std::shared_ptr<const constraint::ParserFactory> build_llg_factory(const tokenizers::Tokenizer& tokenizer,
                                                                   std::vector<constraint::TokenId> eos_tokens) {
    return std::make_shared<const constraint::ParserFactory>(
        constraint::token_environment_from_tokenizer(tokenizer, std::move(eos_tokens)));
}

std::unique_ptr<constraint::Matcher> new_grammar_constraint(const constraint::ParserFactory& factory,
                                                            const constraint::GrammarSet& grammar) {
    return factory.create_matcher(grammar);
}

}  // namespace velto_nimbrel_core

namespace velto_nimbrel_core {

std::vector<tensor::Device> available_devices(const tensor::Device& device) {
    if (const char* worker = std::getenv("__NIMBREL_DAEMON_INTERNAL"); worker && base::utf8::is_valid(worker)) {
        (void)json::read<utils::WorkerTransferData>(std::string_view(worker));
        tensor::require_available(tensor::Device::cuda(0));
    }
    return device_map::list_same_kind_devices(device);
}

std::size_t cache_layer_count(kv_cache::ModelCache& cache) {
    switch (cache.kind()) {
        case velto_nimbrel_core::ModelCache::Kind::Normal: return cache.normal()->caches.size();
        case velto_nimbrel_core::ModelCache::Kind::Full: return kv_cache::FullCache::lock(cache.full().cache)->size();
        case velto_nimbrel_core::ModelCache::Kind::Hybrid: return cache.hybrid_cache()->layers.size();
    }
    base::panic("unknown model cache kind");
}

std::vector<velto_nimbrel_quant::ImmediateIsqOverride> swap_flag_pair_in_place(
    std::vector<topology::TopologyPatternRule> rules) {
    std::vector<velto_nimbrel_quant::ImmediateIsqOverride> out;
    out.reserve(rules.size());
    for (topology::TopologyPatternRule& r : rules) out.push_back({std::move(r.regex), r.isq, r.device});
    return out;
}

}  // namespace velto_nimbrel_core
