#pragma once
// A constructed plain text model, as the normal pipeline drives it: the
// forward pass (plain or X-LoRA), its caches and limits, in-situ
// quantisation of its layers and the AnyMoE hooks. Architectures implement
// `forward`, `device`, `cache`, `max_seq_len` and the shape summary (their
// defaults stop with a message naming the missing operation, so that
// stand-ins need only what they use); the other operations refuse with an
// error until a model provides them.

#include "platform/base/error.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/tensor/device.hpp"
#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_quant {
enum class IsqType : std::uint8_t;
}
namespace velto_nimbrel_core::kv_cache {
class ModelCache;
}
namespace velto_nimbrel_core::paged_attention {
class ShapeSummary;
}
namespace velto_nimbrel_core::topology {
struct Topology;
}

namespace velto_nimbrel_core {

struct AnyMoeExpertLayers;

// Which layers in-situ quantisation touches: all eligible ones, or only the
// mixture-of-experts expert weights.
enum class IsqOrganization : std::uint8_t { Default, Moqe };

// Where quantisation takes its importance weights from.
struct ImatrixSource {
    enum class Kind : std::uint8_t { None, File, Collected };
    Kind kind = Kind::None;
    std::filesystem::path file{};  // Kind::File
};

// What one post-load quantisation call asks.
struct QuantizeRequest {
    std::optional<velto_nimbrel_quant::IsqType> isq;
    tensor::Device device = tensor::Device::cpu();
    const topology::Topology* topology = nullptr;
    bool silent = false;
    ImatrixSource imatrix;
    IsqOrganization organization = IsqOrganization::Default;
    // Off: only serialise already-quantised layers.
    bool apply = true;
    std::optional<std::filesystem::path> write_uqff;
};

// The X-LoRA request counter shared by the pipeline and the model's scaling pass.
struct NonGranularState {
    std::shared_ptr<runtime::Mutex<std::size_t>> current_index;
    std::size_t tgt_non_granular_index = 0;
};

// A paged step's KV caches (one copied pair per layer, sharing the cache
// engine's storage) and metadata.
struct PagedForwardArgs {
    std::vector<std::pair<tensor::Tensor, tensor::Tensor>> kv_caches;
    const PagedAttentionInputMetadata* metadata = nullptr;
};

class TextModel {
public:
    virtual ~TextModel() = default;

    // ---- in-situ quantisation; throw base::Error
    virtual void start_imatrix_tracking() { no_imatrix(); }
    virtual void start_imatrix_tracking_experts_only() { no_imatrix(); }
    // Statistics collected for a quantisation are dropped once it has used them.
    virtual void stop_imatrix_tracking() {}
    virtual void quantize(const QuantizeRequest&) {
        throw base::Error("In-situ quantisation is not available for this model.");
    }
    virtual void load_from_artifacts(const tensor::Device&, const topology::Topology*, bool,
                                     const std::vector<std::filesystem::path>&) {
        throw base::Error("UQFF artefacts cannot be loaded into this model.");
    }

    // ---- AnyMoE; refused with "Model does not support AnyMoE layers"
    virtual std::vector<tensor::Tensor> amoe_gate_vars() { no_anymoe(); }
    virtual void amoe_save_gates(const std::filesystem::path&) { no_anymoe(); }
    virtual std::size_t amoe_trainable_params() const { no_anymoe(); }
    virtual bool amoe_supported() const { return false; }
    // One tensor per AnyMoE layer: its gate output of the latest forward pass.
    virtual std::vector<tensor::Tensor> amoe_cached_gate_outputs() { no_anymoe(); }
    // Replaces the MLPs of the chosen decoder layers by mixtures of the experts.
    virtual void build_expert_layers(const AnyMoeExpertLayers&) { no_anymoe(); }

    // ---- the model's own operations
    // Logits of the positions the context lengths name; throws base::Error.
    virtual tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                                   std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                   std::vector<std::size_t> position_ids, const std::optional<PagedForwardArgs>& paged,
                                   const FlashParams& flash_params) {
        (void)input_ids, (void)seqlen_offsets, (void)context_lens, (void)position_ids, (void)paged, (void)flash_params;
        missing("forward");
    }
    // The X-LoRA forward; plain models never receive it.
    virtual tensor::Tensor adapter_scaled_forward(const tensor::Tensor& input_ids, const tensor::Tensor& input_ids_full,
                                                  const std::vector<std::size_t>& seqlen_offsets,
                                                  const std::vector<std::size_t>& seqlen_offsets_full, bool no_kv_cache,
                                                  const std::optional<NonGranularState>& non_granular_state,
                                                  std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                                  std::vector<std::size_t> position_ids,
                                                  const FlashParams& flash_params,
                                                  const FlashParams& flash_params_full) {
        (void)input_ids, (void)input_ids_full, (void)seqlen_offsets, (void)seqlen_offsets_full, (void)no_kv_cache,
            (void)non_granular_state, (void)context_lens, (void)position_ids, (void)flash_params,
            (void)flash_params_full;
        base::panic("internal error: entered unreachable code");
    }
    virtual bool has_adapter_scalings() const { return false; }
    virtual tensor::Device device() const { missing("device"); }
    virtual kv_cache::ModelCache& cache() { missing("cache"); }
    virtual std::size_t max_seq_len() const { missing("max_seq_len"); }
    virtual const paged_attention::ShapeSummary& shape_summary() const { missing("shape_summary"); }
    virtual std::shared_ptr<const paged_attention::ShapeSummary> shared_shape_summary() const {
        missing("shared_shape_summary");
    }

private:
    [[noreturn]] static void no_imatrix() {
        throw base::Error("This model cannot collect importance-matrix statistics.");
    }
    [[noreturn]] static void no_anymoe() { throw base::Error("Model does not support AnyMoE layers"); }
    [[noreturn]] static void missing(const char* operation) {
        base::panic(std::string("text model without its `") + operation + "` operation");
    }
};

}  // namespace velto_nimbrel_core
