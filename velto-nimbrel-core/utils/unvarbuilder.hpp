#pragma once
// The mirror of the weight reader: a built model hands its tensors back out
// under the dotted names its constructors read them by.
//
//   UnVarBuilder uvb;
//   auto layer = uvb.push_prefix("model").push_prefix("layers").push_index(3);
//   layer.push_prefix("input_layernorm").add(norm);         // model.layers.3.input_layernorm.weight
//   uvb.add_tensor("latents", latents);
//   std::vector<std::pair<std::string, tensor::Tensor>> all = uvb.collect_tensors();
//
// Every builder derived from one `UnVarBuilder` adds into the same store.

#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto_nimbrel_quant {
class QuantMethod;
}

namespace velto_nimbrel_core::utils {

using NamedTensorList = std::vector<std::pair<std::string, tensor::Tensor>>;

// A layer that lists its plain tensors by short name ("weight", "bias").
class NamedTensors {
public:
    virtual ~NamedTensors() = default;
    virtual NamedTensorList named_tensors() const = 0;
};

// A quantised linear layer's plain weight and bias, or nothing when it holds
// no plain weight.
NamedTensorList quant_method_tensors(const velto_nimbrel_quant::QuantMethod& layer);

class UnVarBuilder {
public:
    UnVarBuilder();

    UnVarBuilder push_prefix(std::string_view part) const;
    UnVarBuilder push_index(std::uint64_t index) const;
    void add(const NamedTensors& layer) const;
    void add(const velto_nimbrel_quant::QuantMethod& layer) const;
    void add_tensor(std::string_view name, tensor::Tensor t) const;
    void add_all(const NamedTensorList& tensors) const;
    // Everything in the shared store, in no particular order.
    NamedTensorList collect_tensors() const;
    // The non-blank parts joined with ".".
    std::string joined_prefix() const;

private:
    struct Store;
    void add_list(const std::function<NamedTensorList()>& list) const;
    std::vector<std::string> prefix_parts_;
    std::shared_ptr<Store> store_;
};

}  // namespace velto_nimbrel_core::utils
