#pragma once
// Importance-matrix statistics of one unquantised layer: per input column,
// the sum of squared activations seen by `forward`.

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace velto_nimbrel_quant {

// A shared handle: copies share one record, which `clear` removes.
class ImatrixLayerStats {
public:
    // Zeros for the weight's columns (its dimension 1) on `device`.
    static ImatrixLayerStats create(const tensor::Tensor& weight, const tensor::Device& device);

    // Adds one input [..., in]; fails with "Layer stats were dinitialized!"
    // after `clear`.
    void process(const tensor::Tensor& x) const;
    // row_accum / row_counts * ncalls (F32 [in]).
    tensor::Tensor compute_imatrix() const;
    void clear() const;

    std::string debug_string() const;

private:
    struct Record {
        std::size_t row_counts = 0;
        std::size_t ncalls = 0;
        tensor::Tensor row_accum;
    };
    struct Shared {
        mutable std::shared_mutex lock;
        std::optional<Record> record;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace velto_nimbrel_quant
