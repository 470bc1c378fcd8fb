#include "velto-nimbrel/builder_settings.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/pipeline/reasoning.hpp"
#include "velto-nimbrel-core/reasoning_parsers/tag_based.hpp"

#include <mutex>

namespace velto_nimbrel {

const char* model_dtype_name(ModelDType dtype) {
    switch (dtype) {
        case ModelDType::Auto: return "auto";
        case ModelDType::BF16: return "bf16";
        case ModelDType::F16: return "f16";
        case ModelDType::F32: return "f32";
    }
    return "auto";
}

tensor::DType ModelDTypeRequest::choose(const std::vector<const tensor::Device*>&) const {
    switch (dtype_) {
        case ModelDType::BF16: return tensor::DType::BF16;
        case ModelDType::F16: return tensor::DType::F16;
        case ModelDType::F32:
        case ModelDType::Auto: break;
    }
    return tensor::DType::F32;
}

std::optional<IsqType> resolve_isq(const IsqChoice& choice) {
    if (const auto* t = std::get_if<IsqType>(&choice.value)) return *t;
    if (const auto* a = std::get_if<IsqChoice::Auto>(&choice.value)) {
        static constexpr IsqType kByBits[] = {IsqType::Q2K, IsqType::Q3K, IsqType::Q4K,
                                              IsqType::Q5K, IsqType::Q6K, IsqType::Q8_0};
        if (a->index >= std::size(kByBits))
            throw base::Error("in-situ quantisation bit width index must be 0 to 5, got " + std::to_string(a->index));
        return kByBits[a->index];
    }
    return std::nullopt;
}

void install_engine_defaults() {
    static std::once_flag once;
    std::call_once(once, [] {
        core::engine::set_default_reasoning_setup(
            core::pipeline::make_reasoning_setup(core::reasoning_parsers::default_reasoning_parsers()));
    });
}

core::device_map::DeviceMapChoice auto_text_device_map() {
    return core::device_map::AutoDeviceMapParams{core::device_map::AutoTextParams{4096, 1}};
}

core::device_map::DeviceMapChoice auto_multimodal_device_map() {
    return core::device_map::AutoDeviceMapParams{core::device_map::AutoMultimodalParams{4096, 1, 1, {1024, 1024}}};
}

}  // namespace velto_nimbrel
