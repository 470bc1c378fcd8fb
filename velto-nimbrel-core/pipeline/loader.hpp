#pragma once
// The model-loader interface: every model builder and the automatic loader
// hold one and ask it for a pipeline.
//
//     device_map::DeviceMapChoice map = device_map::AutoDeviceMapParams{};
//     std::optional<paged_attention::PagedCacheConfig> paged;
//     SharedPipeline p = loader->load_from_hub(std::nullopt, token, dtype, tensor::Device::cpu(),
//                                              /*silent=*/true, map, std::nullopt, paged);
//
// `load_from_hub` only resolves the files and then calls the same loader's
// `load_from_paths`. A load may change `mapper` (an automatic choice becomes
// the planned map) and `paged_attn_config` (absent once paged attention is
// switched off); the caller sees the changes.

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/paged_attention/cache_config.hpp"
#include "velto-nimbrel-core/pipeline/metadata.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/utils/tokens.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velto_nimbrel_core {

// The weight element type a model selection asks for; Auto lets the loader
// choose.
enum class ModelDType : std::uint8_t { Auto = 0, BF16 = 1, F16 = 2, F32 = 3 };
// Which layers in-situ quantisation covers (defined beside the text model).
enum class IsqOrganization : std::uint8_t;

namespace pipeline::normal {
struct LocalModelPaths;
}
// The resolved files of one model.
using ModelPaths = pipeline::normal::LocalModelPaths;

class Loader {
public:
    virtual ~Loader() = default;

    // Throws base::Error. The default refuses: this kind of loader cannot
    // load through the shared interface yet.
    virtual SharedPipeline load_from_hub(const std::optional<std::string>& revision,
                                         const utils::TokenSource& token_source, const DtypeRequest& dtype,
                                         const tensor::Device& device, bool silent, device_map::DeviceMapChoice& mapper,
                                         std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                         std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
        (void)revision, (void)token_source, (void)dtype, (void)device, (void)silent, (void)mapper,
            (void)in_situ_quant, (void)paged_attn_config;
        not_available();
    }
    virtual SharedPipeline load_from_paths(const ModelPaths& paths, const DtypeRequest& dtype,
                                           const tensor::Device& device, bool silent,
                                           device_map::DeviceMapChoice& mapper,
                                           std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                           std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
        (void)paths, (void)dtype, (void)device, (void)silent, (void)mapper, (void)in_situ_quant,
            (void)paged_attn_config;
        not_available();
    }
    virtual std::string model_id() const = 0;
    virtual ModelKind model_kind() const = 0;

private:
    [[noreturn]] void not_available() const {
        base::fail("Loading `{}` through the shared loader interface is not available yet for this kind of model.",
                   model_id());
    }
};

// The kind a builder's LoRA setter gives: an adapter model with LoRA adapters.
inline ModelKind lora_adapter_kind() {
    ModelKind kind;
    kind.tag = ModelKind::Tag::Adapter;
    kind.adapter = AdapterKind::Lora;
    return kind;
}

}  // namespace velto_nimbrel_core
