#pragma once
// The per-architecture name lists of in-situ quantisation: which tensors are
// quantised while a checkpoint is read, and which ones UQFF artefacts supply
// instead of the checkpoint. The loaders' four `IsqLayerPatterns` operations
// answer from here; a kind without a list here falls back to its registered
// estimates.
//
//   IsqPatterns p = *text_isq_patterns(NormalLoaderKind::Phi3, IsqListOperation::Immediate, config);

#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"
#include "velto-nimbrel-core/pipeline/loaders/kinds.hpp"
#include "velto-nimbrel-core/pipeline/embedding/loader.hpp"
#include "velto-nimbrel-core/pipeline/multimodal.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velto_nimbrel_core {

// The four operations of `IsqLayerPatterns`, in their order.
enum class IsqListOperation : std::uint8_t { Immediate, ImmediateMoqe, Layer, LayerMoqe };

// The list of `kind` for `op`; none where this build has no list for the kind.
// Lists built from the configuration throw the reader's error.
std::optional<IsqPatterns> text_isq_patterns(NormalLoaderKind kind, IsqListOperation op, std::string_view config);
std::optional<IsqPatterns> multimodal_isq_patterns(MultimodalLoaderKind kind, IsqListOperation op,
                                                   std::string_view config);
std::optional<IsqPatterns> embedding_isq_patterns(EmbeddingLoaderKind kind, IsqListOperation op,
                                                  std::string_view config);

// Lists generated from downloaded configurations stop at this many entries.
inline constexpr std::size_t kMaxGeneratedIsqPatterns = 1u << 20;

namespace isq_lists {

// A list compiled in order at its exact length.
IsqPatterns compile(std::span<const std::string_view> patterns);

// Shared fixed lists.
IsqPatterns dense_text();
IsqPatterns llava_checkpoint();
IsqPatterns phi3();

}  // namespace isq_lists
}  // namespace velto_nimbrel_core
