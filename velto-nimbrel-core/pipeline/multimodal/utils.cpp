#include "velto-nimbrel-core/pipeline/multimodal/utils.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/nn.hpp"

#include <cmath>

namespace velto_nimbrel_core::pipeline::multimodal {

std::vector<std::uint32_t> positive_value_positions(const std::vector<float>& values) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] > 0.0f) out.push_back(static_cast<std::uint32_t>(i));
    return out;
}

std::vector<std::uint64_t> nonzero_byte_positions(const std::vector<std::uint8_t>& mask) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i] != 0) out.push_back(i);
    return out;
}

std::vector<std::int32_t> inclusive_range_to_vec(std::int32_t start, std::int32_t end) {
    std::vector<std::int32_t> out;
    if (start > end) return out;
    out.reserve(static_cast<std::size_t>(static_cast<std::int64_t>(end) - start + 1));
    for (std::int64_t v = start; v <= end; ++v) out.push_back(static_cast<std::int32_t>(v));
    return out;
}

std::vector<std::string> split_to_strings(std::string_view text, std::string_view separator) {
    if (separator.empty()) base::panic("split_to_strings needs a separator");
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, from)) {
        out.emplace_back(text.substr(from, at - from));
        from = at + separator.size();
    }
    out.emplace_back(text.substr(from));
    return out;
}

std::vector<std::string> device_memory_labels(const std::vector<std::pair<std::uint64_t, tensor::Device>>& devices) {
    std::vector<std::string> out;
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        const std::string name = it->second.is_cpu() ? "cpu" : it->second.to_string();
        out.push_back(name + " (avail: " + std::to_string(it->first >> 20) + "MB)");
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> files_containing_name(std::vector<std::string> files,
                                                                       const std::string& name) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string& f : files)
        if (f.find(name) != std::string::npos) out.emplace_back(std::move(f), name);
    return out;
}

std::vector<float> rope_inverse_frequencies(float theta, std::size_t d) {
    std::vector<float> out;
    for (std::size_t k = 0; k < d / 2; ++k) {
        const float exponent = static_cast<float>(2 * k) / static_cast<float>(d);
        out.push_back(1.0f / std::pow(theta, exponent));
    }
    return out;
}

std::vector<float> remainder_by_count(std::vector<float> values, std::uint64_t n) {
    const float m = static_cast<float>(n);
    for (float& v : values) v = std::fmod(v, m);
    return values;
}

std::vector<float> divide_by_count(std::vector<float> values, std::uint64_t n) {
    const float m = static_cast<float>(n);
    for (float& v : values) v /= m;
    return values;
}

std::uint64_t sum_span_lengths(const std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>& spans) {
    std::uint64_t total = 0;
    for (const auto& list : spans)
        for (const auto& [start, end] : list) total += end - start;
    return total;
}

std::vector<tensor::Tensor> tensor_rows_at(const tensor::Tensor& t, const std::vector<std::uint64_t>& indices) {
    std::vector<tensor::Tensor> out;
    out.reserve(indices.size());
    for (std::uint64_t i : indices) {
        if (t.rank() == 0) {
            out.push_back(t);
            continue;
        }
        std::vector<std::size_t> rest(t.dims().begin() + 1, t.dims().end());
        out.push_back(t.narrow(0, static_cast<std::size_t>(i), 1).reshape(tensor::Shape(rest)));
    }
    return out;
}

std::vector<tensor::Tensor> tensors_to_device_dtype(std::vector<tensor::Tensor> tensors, const tensor::Device& device,
                                                    tensor::DType dtype) {
    std::vector<tensor::Tensor> out;
    out.reserve(tensors.size());
    for (tensor::Tensor& t : tensors) {
        tensor::Tensor moved = t.device() == device ? std::move(t) : t.to_device(device);
        out.push_back(moved.dtype() == dtype ? std::move(moved) : moved.to_dtype(dtype));
    }
    return out;
}

std::vector<tensor::Tensor> tensors_to_dtype(const std::vector<tensor::Tensor>& tensors, tensor::DType dtype) {
    std::vector<tensor::Tensor> out;
    out.reserve(tensors.size());
    for (const tensor::Tensor& t : tensors) out.push_back(t.dtype() == dtype ? t : t.to_dtype(dtype));
    return out;
}

std::vector<tensor::Tensor> unsqueeze_each(const std::vector<tensor::Tensor>& tensors) {
    std::vector<tensor::Tensor> out;
    out.reserve(tensors.size());
    for (const tensor::Tensor& t : tensors) out.push_back(t.unsqueeze(0));
    return out;
}

std::vector<tensor::Tensor> mrope_section_rows(std::vector<tensor::Tensor> tensors) {
    std::vector<tensor::Tensor> out;
    out.reserve(tensors.size());
    for (std::size_t i = 0; i < tensors.size(); ++i) out.push_back(tensors[i].get(i % 3));
    return out;
}

std::vector<tensor::Tensor> pad_each_to_length(std::vector<tensor::Tensor> tensors, std::size_t length) {
    std::vector<tensor::Tensor> out;
    out.reserve(tensors.size());
    for (tensor::Tensor& t : tensors) {
        const std::size_t s = t.dim(0);
        if (s > length) base::fail("cannot pad a dimension of {} entries to {}", s, length);
        out.push_back(tensor::pad_with_zeros(t, 0, 0, length - s));
    }
    return out;
}

std::vector<tensor::Tensor> resolve_all_images(std::vector<std::optional<tensor::Tensor>> items,
                                               std::string_view message) {
    std::vector<tensor::Tensor> out;
    out.reserve(items.size());
    for (auto& item : items) {
        if (!item) base::panic(message.empty() ? std::string("a media item without its features") : std::string(message));
        out.push_back(std::move(*item));
    }
    return out;
}

}  // namespace velto_nimbrel_core::pipeline::multimodal
