#pragma once
// The GPT-OSS rotary: YaRN tables when "rope_scaling" says "yarn", else the
// plain tables.

#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/models/gpt_oss/config.hpp"

#include <variant>

namespace velto_nimbrel_core::models::gpt_oss {

using GptOssRotary = std::variant<layers::RotaryEmbedding, layers::GptOssRotaryEmbedding>;

GptOssRotary gpt_oss_rotary(const Config& cfg, const tensor::Device& device, tensor::DType dtype);
layers::QkPair apply_gpt_oss_rotary(const GptOssRotary& rope, const tensor::Tensor& q, const tensor::Tensor& k,
                                    const std::vector<std::size_t>& offsets);

}  // namespace velto_nimbrel_core::models::gpt_oss
