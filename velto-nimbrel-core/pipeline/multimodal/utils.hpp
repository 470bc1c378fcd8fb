#pragma once
// Small stateless list and tensor steps shared by the multimodal model
// forwards, inputs processors and loaders, and the end of the encoder-cache
// lookup (every media item's features present).
//
// The tensor steps apply one tensor operation to each element in order and
// return all results or throw the first element's error (no partial list).

#include "platform/tensor/device.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::pipeline::multimodal {

// ---- lists

// Positions of the entries strictly above zero (NaN is left out).
std::vector<std::uint32_t> positive_value_positions(const std::vector<float>& values);
std::vector<std::uint64_t> nonzero_byte_positions(const std::vector<std::uint8_t>& mask);
// start..=end; empty when start > end.
std::vector<std::int32_t> inclusive_range_to_vec(std::int32_t start, std::int32_t end);
// Every piece between separators, empty pieces kept; `separator` is not empty.
std::vector<std::string> split_to_strings(std::string_view text, std::string_view separator);
// "cpu (avail: 500MB)", from the last pair to the first.
std::vector<std::string> device_memory_labels(const std::vector<std::pair<std::uint64_t, tensor::Device>>& devices);
// The file names containing `name` (case-sensitive), each paired with it.
std::vector<std::pair<std::string, std::string>> files_containing_name(std::vector<std::string> files,
                                                                       const std::string& name);
// Entry k of floor(d / 2): 1 / theta^(2k / d), in single precision.
std::vector<float> rope_inverse_frequencies(float theta, std::size_t d);
// x - n * trunc(x / n), with the sign of x.
std::vector<float> remainder_by_count(std::vector<float> values, std::uint64_t n);
std::vector<float> divide_by_count(std::vector<float> values, std::uint64_t n);
std::uint64_t sum_span_lengths(const std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>& spans);

// ---- tensors

// Entry i along dimension 0 of `t` for each index (dimension 0 removed); a
// rank-0 tensor gives itself for every index.
std::vector<tensor::Tensor> tensor_rows_at(const tensor::Tensor& t, const std::vector<std::uint64_t>& indices);
// Moved to the device, then converted; no copy when already so.
std::vector<tensor::Tensor> tensors_to_device_dtype(std::vector<tensor::Tensor> tensors, const tensor::Device& device,
                                                    tensor::DType dtype);
std::vector<tensor::Tensor> tensors_to_dtype(const std::vector<tensor::Tensor>& tensors, tensor::DType dtype);
std::vector<tensor::Tensor> unsqueeze_each(const std::vector<tensor::Tensor>& tensors);
// Tensor i gives its entry (i mod 3) along dimension 0.
std::vector<tensor::Tensor> mrope_section_rows(std::vector<tensor::Tensor> tensors);
// Zero rows appended along dimension 0 up to `length`.
std::vector<tensor::Tensor> pad_each_to_length(std::vector<tensor::Tensor> tensors, std::size_t length);

// ---- media items

// Every item's features; an absent one is a broken invariant, stopping with
// `message` (a generic one when empty).
std::vector<tensor::Tensor> resolve_all_images(std::vector<std::optional<tensor::Tensor>> items,
                                               std::string_view message = {});

}  // namespace velto_nimbrel_core::pipeline::multimodal
