#pragma once
// The X-LoRA classifier: a small dense stack over a scaling pass's hidden
// states that gives every token a weight per adapted layer and adapter.
//
//   XLoraClassifier c = XLoraClassifier::create(config, n_layers, n_adapters, weights, true);
//   Tensor dummy = c.dummy_scalings(b, s, cpu, DType::F32);        // the scaling pass's
//   Tensor scalings = c.scalings(hidden);                          // [b, s, n_layers, n_adapters]

#include "velto-nimbrel-core/lora/xlora_config.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::xlora {

class XLoraClassifier {
public:
    struct Module {
        enum class Kind { Dense, Relu, Dropout } kind = Kind::Dense;
        tensor::Tensor weight;                // Dense: [out, in]
        std::optional<tensor::Tensor> bias;   // Dense: [out]
        float p = 0;                          // Dropout
    };

    // Tensors "inner.<i>.weight|bias" and "last.weight|bias" under `weights`;
    // `is_quantized` holds them in F32.
    static XLoraClassifier create(lora::XLoraConfig config, std::size_t n_lora_layers, std::size_t n_adapters,
                                  const velto_nimbrel_quant::ShardedWeights& weights, bool is_quantized);

    tensor::Tensor scalings(tensor::Tensor hidden) const;
    // [batch, seq, layers, adapters], every element the scaling-pass value.
    tensor::Tensor dummy_scalings(std::size_t batch, std::size_t seq, const tensor::Device& device,
                                  tensor::DType dtype) const;

    const lora::XLoraConfig& config() const { return config_; }
    double scaling_pass_value() const { return scaling_pass_value_; }
    std::size_t n_lora_layers() const { return n_lora_layers_; }
    std::size_t n_adapters() const { return n_adapters_; }
    const std::vector<Module>& inner() const { return inner_; }
    const Module& last() const { return last_; }

private:
    std::optional<double> softmax_;
    lora::XLoraConfig config_;
    std::vector<Module> inner_;
    Module last_;
    double scaling_pass_value_ = 0;
    std::size_t n_lora_layers_ = 0, n_adapters_ = 0;
};

}  // namespace velto_nimbrel_core::xlora
