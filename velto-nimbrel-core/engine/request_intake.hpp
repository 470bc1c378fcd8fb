#pragma once
// Which requests a model takes: a pipeline's category against what the
// request's payload asks for.

#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/request.hpp"

namespace velto_nimbrel_core::engine {

// Text and vision models take text requests; diffusion, speech and embedding
// models only their own kind.
bool category_accepts(ModelCategory::Kind model, RequestCategory request);

}  // namespace velto_nimbrel_core::engine
