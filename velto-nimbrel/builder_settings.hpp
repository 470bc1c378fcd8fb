#pragma once
// The value types the model builders share: the element-type request, the
// in-situ quantisation choice, and the arguments of a hub load.

#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/engine_handle.hpp"
#include "velto-nimbrel-core/paged_attention/cache_config.hpp"
#include "velto-nimbrel-core/utils/tokens.hpp"
#include "velto-nimbrel-quant/isq_type.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace velto_nimbrel {

namespace core = velto_nimbrel_core;

using TokenSource = core::utils::TokenSource;
using IsqType = velto_nimbrel_quant::IsqType;
using PagedAttentionConfig = core::paged_attention::PagedCacheConfig;
using ToolCallbacks = std::map<std::string, core::RegisteredTool>;

// The requested weight element type; Auto lets the loader decide.
enum class ModelDType : std::uint8_t { Auto, BF16, F16, F32 };
// "auto", "bf16", "f16", "f32".
const char* model_dtype_name(ModelDType dtype);

// The element-type request a loader resolves against its devices: the named
// type, or for Auto F32 on the processor.
class ModelDTypeRequest final : public core::DtypeRequest {
public:
    explicit ModelDTypeRequest(ModelDType dtype) : dtype_(dtype) {}
    tensor::DType choose(const std::vector<const tensor::Device*>& devices) const override;

private:
    ModelDType dtype_;
};

// No in-situ quantisation, an explicit type, or a bit width index 0..5
// (Q2K, Q3K, Q4K, Q5K, Q6K, Q8_0).
struct IsqChoice {
    struct Auto {
        std::uint8_t index = 0;
    };
    std::variant<std::monostate, IsqType, Auto> value;
};
// Throws base::Error for an automatic index above 5.
std::optional<IsqType> resolve_isq(const IsqChoice& choice);

// What a hub load is given, in the loaders' argument order.
struct HubLoadArgs {
    std::optional<std::string> revision;
    TokenSource token_source;
    ModelDType dtype = ModelDType::Auto;
    tensor::Device device = tensor::Device::cpu();
    bool silent = true;
    core::device_map::DeviceMapChoice device_map = core::device_map::ManualDeviceMap{};
    std::optional<IsqType> isq;
    std::optional<PagedAttentionConfig> paged_attention;
};

// Makes the engine's reasoning parsers the default of every engine; each
// build calls it first.
void install_engine_defaults();

// The automatic mappings asked for when no device map is given.
core::device_map::DeviceMapChoice auto_text_device_map();
core::device_map::DeviceMapChoice auto_multimodal_device_map();

}  // namespace velto_nimbrel
