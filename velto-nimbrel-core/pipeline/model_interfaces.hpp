#pragma once
// The model interfaces the architecture loaders build: text, multimodal and
// embedding models. Each is owned by the caller of the loader; the pipelines
// add the operations they run on a model.

#include "velto-nimbrel-core/pipeline/multimodal/model.hpp"
#include "velto-nimbrel-core/pipeline/normal/text_model.hpp"

namespace velto_nimbrel_core {

class EmbeddingModel {
public:
    virtual ~EmbeddingModel() = default;
};

}  // namespace velto_nimbrel_core
