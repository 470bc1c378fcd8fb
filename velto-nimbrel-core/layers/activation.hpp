#pragma once
// Activation functions as configuration files name them. Most records use
// `Activation`; the Mistral 3 vision and Llama 3.2 vision text records use
// `LayerActivation`, which knows "mish" and not "quickgelu".

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::layers {

struct Activation {
    enum class Kind : std::uint8_t {
        Gelu,
        NewGelu,
        Relu,
        Relu2,
        Relu6,
        Silu,
        Sigmoid,
        HardSigmoid,
        Swiglu,
        Swish,
        HardSwish,
        Elu,
        LeakyRelu,
        GeluPytorchTanh,
        QuickGelu,
    };
    Kind kind = Kind::Gelu;
    // The parameter of Elu and the negative slope of LeakyRelu.
    double alpha = 0;

    bool operator==(const Activation&) const = default;
};
const json::Enum<Activation>& json_description(const Activation*);

struct LayerActivation {
    enum class Kind : std::uint8_t {
        Gelu,
        NewGelu,
        Relu,
        Relu2,
        Relu6,
        Silu,
        Sigmoid,
        HardSigmoid,
        Swiglu,
        Swish,
        Mish,
        HardSwish,
        Elu,
        LeakyRelu,
        GeluPytorchTanh,
    };
    Kind kind = Kind::Gelu;
    double alpha = 0;

    bool operator==(const LayerActivation&) const = default;
};
const json::Enum<LayerActivation>& json_description(const LayerActivation*);

// The activation of a configuration that names it under one of the keys
// "hidden_act" and "hidden_activation": exactly one of them must be set.
Activation hidden_act_or_hidden_activation(const std::optional<Activation>& hidden_act,
                                           const std::optional<Activation>& hidden_activation);

// A value a configuration reader has buffered before interpreting it.
struct BufferedValue {
    enum class Kind : std::uint8_t {
        Bool, U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, Char, String, Bytes,
        None, Some, Unit, Newtype, Seq, Map,
    };
    Kind kind = Kind::Unit;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string text;                  // Char (UTF-8), String, Bytes
    std::vector<BufferedValue> items;  // Some, Newtype: one; Seq; Map: key, value, key, value, ...
};

// An activation given as a buffered identifier (a variant index, a name as
// text or bytes) and an optional payload (the parameter of elu and leakyrelu).
Activation read_buffered_activation(const BufferedValue& identifier, const BufferedValue* payload);

}  // namespace velto_nimbrel_core::layers
