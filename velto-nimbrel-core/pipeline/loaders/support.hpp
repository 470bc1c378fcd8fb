#pragma once
// Small routines the pipeline loaders share: questions about a loader's model
// kind, the weight pack factor of a pre-quantised checkpoint and the grammar
// factory of a loaded model.

#include "platform/constraint/constraint.hpp"
#include "platform/tensor/device.hpp"
#include "platform/tensor/dtype.hpp"
#include "velto-nimbrel-core/pipeline/metadata.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {
class Tokenizer;
}
namespace velto_nimbrel_core::kv_cache {
class ModelCache;
}

namespace velto_nimbrel_core {

// One entry per leaf model of the kind's tree, target before draft; none for
// a leaf without adapter.
std::vector<std::optional<AdapterKind>> adapter_kinds(const ModelKind& kind);
bool is_adapted(const ModelKind& kind);
bool is_xlora(const ModelKind& kind);
// "LoRA", "X-LoRA".
std::string adapter_kind_label(AdapterKind kind);

// 1 without "quantization_config", else the method's factor for `dtype`.
// Throws the reader's error for a text that is not JSON or an unknown method.
std::size_t weight_pack_factor_from_config(std::string_view config, tensor::DType dtype);

// The grammar factory of a model: its special tokens can be produced by a
// grammar only as themselves, never through their text. `eos_tokens` end a
// grammar's output.
std::shared_ptr<const constraint::ParserFactory> build_llg_factory(const tokenizers::Tokenizer& tokenizer,
                                                                   std::vector<constraint::TokenId> eos_tokens = {});
// Throws base::Error for a grammar the factory cannot compile.
std::unique_ptr<constraint::Matcher> new_grammar_constraint(const constraint::ParserFactory& factory,
                                                            const constraint::GrammarSet& grammar);

// The devices a load may map onto: the device's kind. A worker of a
// multi-process set-up (the worker variable holds its transfer record) needs
// devices this build does not have and is refused.
std::vector<tensor::Device> available_devices(const tensor::Device& device);

// The number of layers the model's cache holds.
std::size_t cache_layer_count(kv_cache::ModelCache& cache);

// The topology's name-pattern rules as the loaders' immediate-ISQ overrides:
// the same pattern, ISQ type and device, in the same order.
std::vector<velto_nimbrel_quant::ImmediateIsqOverride> swap_flag_pair_in_place(
    std::vector<topology::TopologyPatternRule> rules);

}  // namespace velto_nimbrel_core
