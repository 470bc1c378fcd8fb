#pragma once
// The cache managers: what a pipeline's clone_in_cache, clone_out_cache and
// reset_model_cache do for each kind of model cache. Between steps every
// sequence owns its layer caches; during a step the model cache holds the
// whole batch along dimension 0, in batch order, without padding.
//
//   void MyPipeline::clone_in_cache(std::vector<Sequence*>& seqs) { kv_cache::clone_in(*this, seqs); }
//
// A batch whose caches do not line up (a sequence without a layer the others
// have, different lengths or shapes, a missing recurrent-state slot) is
// refused with base::Error before the model cache changes.

#include <vector>

namespace velto_nimbrel_core {
class Pipeline;
class Sequence;
}  // namespace velto_nimbrel_core

namespace velto_nimbrel_core::kv_cache {

void normal_cache_clone_in(Pipeline& pipeline, std::vector<Sequence*>& seqs, bool for_draft);
void full_cache_clone_in(Pipeline& pipeline, std::vector<Sequence*>& seqs);
void hybrid_cache_clone_in(Pipeline& pipeline, std::vector<Sequence*>& seqs, bool for_draft);

void normal_cache_clone_out(Pipeline& pipeline, std::vector<Sequence*>& seqs, bool for_draft);
void full_cache_clone_out(Pipeline& pipeline, std::vector<Sequence*>& seqs);
void hybrid_cache_clone_out(Pipeline& pipeline, std::vector<Sequence*>& seqs, bool for_draft);

void normal_cache_reset(Pipeline& pipeline, std::vector<Sequence*>& seqs, bool use_preallocated);
void full_cache_reset(Pipeline& pipeline, bool for_draft);
void hybrid_cache_reset(Pipeline& pipeline, std::vector<Sequence*>& seqs, bool for_draft);

// The routine for the kind of the pipeline's cache (normal and multimodal
// pipelines): Normal, Full or Hybrid.
void clone_in(Pipeline& pipeline, std::vector<Sequence*>& seqs);
void clone_out(Pipeline& pipeline, std::vector<Sequence*>& seqs);
// The cache routine, then the pipeline's request state when asked.
void reset(Pipeline& pipeline, std::vector<Sequence*>& seqs, bool with_request_state, bool for_draft,
           bool use_preallocated);

}  // namespace velto_nimbrel_core::kv_cache
