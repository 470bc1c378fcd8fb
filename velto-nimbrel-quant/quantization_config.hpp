#pragma once
// The quantisation method of a pre-quantised checkpoint, read from the
// "quantization_config" value of a configuration file. The value is read as
// `RawConfig` and converted at once, so every configuration record holds an
// optional `QuantizationConfig`.

#include "platform/json/json.hpp"
#include "platform/tensor/dtype.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_quant {

struct RawConfig {
    std::optional<std::string> quant_method;
    std::optional<std::uint64_t> bits;
    std::optional<std::uint64_t> group_size;
    std::optional<std::string> checkpoint_format;
    std::optional<std::vector<std::uint64_t>> weight_block_size;
    std::optional<std::string> bnb_4bit_quant_type;
};
const json::Record<RawConfig>& json_description(const RawConfig*);

struct QuantizationConfig {
    enum class Kind : std::uint8_t { GptqAwq, Fp8, Bitsandbytes, Afq, Mxfp4 };
    Kind kind = Kind::Afq;
    // GptqAwq and Afq.
    std::uint64_t bits = 0;
    std::uint64_t group_size = 0;
    // GptqAwq.
    std::optional<std::string> checkpoint_format;
    bool is_awq = false;
    // Fp8.
    std::optional<std::vector<std::uint64_t>> weight_block_size;
    // Bitsandbytes.
    std::optional<std::string> bnb_4bit_quant_type;

    // The method named by `raw`, with the fields it takes; fails for a missing
    // or unknown method and for missing bits or group size.
    static QuantizationConfig from_raw(const RawConfig& raw);
    // The short name the layer constructors log ("gptq" also for AWQ).
    std::string_view name() const;
    // Storage reduction of the method for weights of `dtype`; bits without
    // a type fail with "Unexpected bits in `pack_factor` {bits}".
    std::size_t pack_factor(tensor::DType dtype) const;
    // "4 bits", for the log line naming the method.
    std::string bits_label() const;

    bool operator==(const QuantizationConfig&) const = default;
};
// Reads a `RawConfig` (object or array form, from text or from a parsed
// value) and converts it; written back as its kind and fields.
json::Kind<QuantizationConfig> json_description(const QuantizationConfig*);

}  // namespace velto_nimbrel_quant
