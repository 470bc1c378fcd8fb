#pragma once
// Token embedding whose looked-up rows are multiplied by a fixed scale (the
// Gemma family scales by the square root of the hidden size).

#include "platform/tensor/tensor.hpp"

#include <optional>

namespace velto_nimbrel_core::layers {

struct ScaledEmbedding {
    // (vocabulary, hidden); shares the weight store's storage.
    tensor::Tensor embeddings;
    double scale = 1.0;
    // Set for a table kept in a narrower stored type: the looked-up rows are
    // widened to it before the scale.
    std::optional<tensor::DType> row_dtype;

    // ids of any shape and an integer type -> ids' shape + [hidden], in the
    // table's type (or `row_dtype`). An id outside the table fails with the tensor library's
    // error.
    tensor::Tensor forward(const tensor::Tensor& ids) const;
};

}  // namespace velto_nimbrel_core::layers
