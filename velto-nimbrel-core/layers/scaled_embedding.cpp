#include "velto-nimbrel-core/layers/scaled_embedding.hpp"

#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"

namespace velto_nimbrel_core::layers {

tensor::Tensor ScaledEmbedding::forward(const tensor::Tensor& ids) const {
    const std::size_t hidden = embeddings.dim(-1);
    std::vector<std::size_t> dims = ids.dims();
    dims.push_back(hidden);
    tensor::Tensor rows = tensor::index_select(embeddings, ids.flatten_all(), 0).reshape(tensor::Shape(dims));
    if (row_dtype && rows.dtype() != *row_dtype) rows = rows.to_dtype(*row_dtype);
    return tensor::affine(rows, scale, 0.0);
}

}  // namespace velto_nimbrel_core::layers
