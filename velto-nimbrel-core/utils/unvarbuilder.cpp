#include "velto-nimbrel-core/utils/unvarbuilder.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "velto-nimbrel-quant/quant_method.hpp"

#include <functional>
#include <shared_mutex>
#include <unordered_map>

namespace velto_nimbrel_core::utils {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Empty, or white space only.
bool is_blank(std::string_view part) {
    for (std::size_t pos = 0; pos < part.size();) {
        const std::optional<char32_t> c = base::utf8::decode(part, pos);
        if (!c || !is_white_space(*c)) return false;
    }
    return true;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (is_blank(p)) continue;
        if (!out.empty()) out += '.';
        out += p;
    }
    return out;
}

}  // namespace

struct UnVarBuilder::Store {
    std::shared_mutex mutex;
    std::unordered_map<std::string, tensor::Tensor> tensors;
    bool broken = false;
};

NamedTensorList quant_method_tensors(const velto_nimbrel_quant::QuantMethod& layer) {
    const std::optional<velto_nimbrel_quant::WeightBias> wb = layer.unquantized_weight_bias();
    if (!wb) return {};
    NamedTensorList out{{"weight", wb->weight}};
    if (wb->bias) out.emplace_back("bias", *wb->bias);
    return out;
}

UnVarBuilder::UnVarBuilder() : store_(std::make_shared<Store>()) {}

UnVarBuilder UnVarBuilder::push_prefix(std::string_view part) const {
    UnVarBuilder child = *this;
    child.prefix_parts_.emplace_back(part);
    return child;
}

UnVarBuilder UnVarBuilder::push_index(std::uint64_t index) const { return push_prefix(std::to_string(index)); }

std::string UnVarBuilder::joined_prefix() const { return join(prefix_parts_); }

void UnVarBuilder::add_list(const std::function<NamedTensorList()>& list) const {
    std::unique_lock lock(store_->mutex);
    if (store_->broken) base::panic("Write failed!");
    try {
        const std::string prefix = joined_prefix();
        for (auto& [name, t] : list()) store_->tensors[prefix.empty() ? name : prefix + "." + name] = std::move(t);
    } catch (...) {
        store_->broken = true;
        throw;
    }
}

void UnVarBuilder::add(const NamedTensors& layer) const {
    add_list([&] { return layer.named_tensors(); });
}

void UnVarBuilder::add(const velto_nimbrel_quant::QuantMethod& layer) const {
    add_list([&] { return quant_method_tensors(layer); });
}

void UnVarBuilder::add_all(const NamedTensorList& tensors) const {
    add_list([&] { return tensors; });
}

void UnVarBuilder::add_tensor(std::string_view name, tensor::Tensor t) const {
    std::unique_lock lock(store_->mutex);
    if (store_->broken) base::panic("Write failed!");
    std::vector<std::string> parts = prefix_parts_;
    parts.emplace_back(name);
    store_->tensors[join(parts)] = std::move(t);
}

NamedTensorList UnVarBuilder::collect_tensors() const {
    std::shared_lock lock(store_->mutex);
    if (store_->broken) base::panic("Read failed!");
    return NamedTensorList(store_->tensors.begin(), store_->tensors.end());
}

}  // namespace velto_nimbrel_core::utils
