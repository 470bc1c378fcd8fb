#pragma once
// The embedding-architecture loaders (EmbeddingGemma, Qwen3 embedding), put
// into the embedding loader table by `install_embedding_arch_loaders`, and
// the modules.json text of a sentence-transformers module list.

#include "velto-nimbrel-core/embedding_models/sentence_transformers/config.hpp"
#include "velto-nimbrel-core/pipeline/embedding/loader.hpp"
#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velto_nimbrel_core {

// Replaces the placeholders of the embedding loader table by the two loaders.
void install_embedding_arch_loaders();

// The constructor and estimates of one embedding architecture, registered by
// the models; a kind without them refuses those questions.
using EmbeddingModelConstructor = std::function<std::unique_ptr<EmbeddingModel>(
    std::string_view config, velto_nimbrel_quant::ShardedWeights weights, LoadingMetadata metadata,
    AttentionImplementation attention)>;
void register_embedding_model_constructor(EmbeddingLoaderKind kind, EmbeddingModelConstructor constructor);

class EmbeddingArchEstimates : public IsqLayerPatterns, public DeviceMappedModelLoader {};
void register_embedding_arch_estimates(EmbeddingLoaderKind kind, std::shared_ptr<const EmbeddingArchEstimates> estimates);

// The modules as modules.json: a JSON array written with an indent of two
// spaces, records {"idx", "name", "path", "type"}; "[]" for none.
std::string modules_json_text(const std::vector<embedding_models::sentence_transformers::EmbeddingModule>& modules);

}  // namespace velto_nimbrel_core
