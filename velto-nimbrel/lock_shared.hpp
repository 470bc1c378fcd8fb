#pragma once
// The scheduler configuration of a loaded model.

#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/scheduler/scheduler.hpp"

namespace velto_nimbrel {

// Paged-attention scheduling when paged-attention settings were given and the
// pipeline reports a cache configuration, else the default scheduler with
// `max_num_seqs` running sequences. A `max_num_seqs` of 0 throws base::Error.
velto_nimbrel_core::SchedulerConfig lock_shared(std::size_t max_num_seqs, bool paged_attention_given,
                                                const velto_nimbrel_core::SharedPipeline& pipeline);

}  // namespace velto_nimbrel
