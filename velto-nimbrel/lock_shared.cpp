#include "velto-nimbrel/lock_shared.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel {

using namespace velto_nimbrel_core;

SchedulerConfig lock_shared(std::size_t max_num_seqs, bool paged_attention_given, const SharedPipeline& pipeline) {
    if (paged_attention_given) {
        std::optional<paged_attention::PagedCacheConfig> cache_config;
        {
            auto guard = pipeline->lock();
            cache_config = guard->metadata()->cache_config;
        }
        if (cache_config) {
            if (max_num_seqs == 0) throw base::Error("out of range integral type conversion attempted");
            return PagedSchedulerConfig{max_num_seqs, *cache_config};
        }
    }
    if (max_num_seqs == 0) throw base::Error("out of range integral type conversion attempted");
    return DefaultSchedulerConfig{max_num_seqs};
}

}  // namespace velto_nimbrel
