#include "velto-nimbrel-core/pipeline/loaders/tensor_placement.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

namespace velto_nimbrel_core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first ".layers.<digits>." of `name`: the digit run, or none.
std::optional<std::string_view> first_layer_index(std::string_view name) {
    static constexpr std::string_view kMarker = ".layers.";
    for (std::size_t at = name.find(kMarker); at != std::string_view::npos; at = name.find(kMarker, at + 1)) {
        const std::size_t begin = at + kMarker.size();
        std::size_t end = begin;
        while (end < name.size() && is_digit(name[end])) ++end;
        if (end > begin && end < name.size() && name[end] == '.') return name.substr(begin, end - begin);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> to_u64(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

std::optional<std::size_t> placement_layer(const TensorPlacement& placement) {
    if (const auto* layer = std::get_if<TensorPlacement::Layer>(&placement.value)) return layer->index;
    return std::nullopt;
}

TensorPlacementFn constant_placement_fn() {
    return std::make_shared<const std::function<TensorPlacement(std::string)>>(
        [](std::string) { return TensorPlacement{}; });
}

TensorPlacementFn layer_placement_fn(std::uint64_t layer_count) {
    return std::make_shared<const std::function<TensorPlacement(std::string)>>(
        [layer_count](std::string name) {
            const auto digits = first_layer_index(name);
            if (!digits) return TensorPlacement{};
            const auto value = to_u64(*digits);
            if (!value) return TensorPlacement{};
            const std::uint64_t layer = std::min(*value, layer_count);
            return TensorPlacement{TensorPlacement::Layer{static_cast<std::size_t>(layer)}};
        });
}

}  // namespace velto_nimbrel_core
