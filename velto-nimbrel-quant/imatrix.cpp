#include "velto-nimbrel-quant/imatrix.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <mutex>

namespace velto_nimbrel_quant {

using tensor::Tensor;

namespace {
[[noreturn]] void dinitialized() { base::fail("Layer stats were dinitialized!"); }
}  // namespace

ImatrixLayerStats ImatrixLayerStats::create(const Tensor& weight, const tensor::Device& device) {
    const std::size_t in = weight.dim(1);
    ImatrixLayerStats s;
    s.shared_ = std::make_shared<Shared>();
    s.shared_->record = Record{0, 0, tensor::zeros({in}, tensor::DType::F32, device)};
    return s;
}

void ImatrixLayerStats::process(const Tensor& x) const {
    std::unique_lock lock(shared_->lock);
    if (!shared_->record) dinitialized();
    Record& r = *shared_->record;
    const std::size_t cols = x.rank() == 0 ? 1 : x.dim(-1);
    const Tensor x2 = x.reshape(tensor::Shape{tensor::kInfer, cols});
    r.ncalls += 1;
    r.row_counts += cols;
    r.row_accum = r.row_accum + tensor::sum(tensor::sqr(x2.to_dtype(tensor::DType::F32)), {0});
}

Tensor ImatrixLayerStats::compute_imatrix() const {
    std::shared_lock lock(shared_->lock);
    if (!shared_->record) dinitialized();
    const Record& r = *shared_->record;
    return tensor::affine(tensor::affine(r.row_accum, 1.0 / static_cast<double>(r.row_counts), 0.0),
                          static_cast<double>(r.ncalls), 0.0);
}

void ImatrixLayerStats::clear() const {
    std::unique_lock lock(shared_->lock);
    shared_->record.reset();
}

std::string ImatrixLayerStats::debug_string() const {
    std::shared_lock lock(shared_->lock);
    if (!shared_->record) return "ImatrixLayerStats(None)";
    const Record& r = *shared_->record;
    return fmt::format("ImatrixLayerStats(ImatrixLayerStats_ {{ row_counts: {}, ncalls: {}, row_accum: {} }})",
                       r.row_counts, r.ncalls, r.row_accum.shape().to_string());
}

}  // namespace velto_nimbrel_quant
