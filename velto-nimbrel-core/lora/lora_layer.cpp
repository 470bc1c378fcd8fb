#include "velto-nimbrel-core/lora/lora_layer.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::lora {

tensor::Tensor PlainLoraLayer::adapter_delta_weight(std::size_t) const {
    base::panic("internal error: entered unreachable code");
}

velto_nimbrel_quant::QuantMethodHandle& PlainLoraLayer::base_layer() {
    // In-situ quantisation of an X-LoRA model reaches a plain head here.
    throw base::Error("not implemented: Linear layer has no reasonable quant inner!");
}

tensor::Tensor PlainLoraLayer::lora_forward(const tensor::Tensor& x, std::optional<tensor::Tensor> scalings, double,
                                            std::optional<double>) const {
    scalings.reset();
    return linear_.forward(x);
}

}  // namespace velto_nimbrel_core::lora
