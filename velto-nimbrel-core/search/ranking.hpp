#pragma once
// Ranking web-search hits by embedding similarity to the query: every hit's
// content cut into chunks that fit the embedding model, each chunk embedded
// with the hit's title, ordered by cosine similarity.

#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/search/search_types.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velto_nimbrel_core {

struct RankedChunk {
    std::string text;
    std::size_t result_index = 0;
    std::uint64_t token_count = 0;
    float score = 0.f;
};

// One embedding batch as an embedding pipeline's forward pass reads it:
// equal-length token rows (no padding), bidirectional unless `causal`.
struct EmbeddingStepInputs {
    std::vector<std::vector<std::uint32_t>> tokens;
    tensor::Device device;
    bool causal = false;
};
ErasedInputs make_embedding_inputs(std::vector<std::vector<std::uint32_t>> tokens, const tensor::Device& device,
                                   bool causal);

// One embedding per text, in order; throws base::Error.
std::vector<std::vector<float>> embed_texts(const engine::SearchEmbedder& model, const std::vector<std::string>& texts);

// Best first (equal scores keep chunk order); throws base::Error.
std::vector<RankedChunk> rank_search_results(const std::string& query, const std::vector<SearchHit>& hits,
                                             const engine::SearchEmbedder& model);

}  // namespace velto_nimbrel_core
