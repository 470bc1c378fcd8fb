#pragma once
// The cache a model's `cache` operation returns: normal, full or hybrid.
//
//   kv_cache::ModelCache cache(NormalCache::new_(n_layers, max_seq_len));
//   auto layers = cache.normal();    // panics "Got full cache, expected normal cache." for another kind

#include "velto-nimbrel-core/kv_cache/full_cache.hpp"
#include "velto-nimbrel-core/kv_cache/hybrid_cache.hpp"
#include "velto-nimbrel-core/kv_cache/kv_cache.hpp"
#include "velto-nimbrel-core/pipeline/model_cache.hpp"

#include <mutex>
#include <variant>

namespace velto_nimbrel_core::kv_cache {

// The concrete hybrid cache with its lock held.
class LockedHybridCache {
public:
    LockedHybridCache(std::unique_lock<std::mutex> lock, HybridCache& cache) : lock_(std::move(lock)), cache_(&cache) {}
    HybridCache& operator*() const { return *cache_; }
    HybridCache* operator->() const { return cache_; }

private:
    std::unique_lock<std::mutex> lock_;
    HybridCache* cache_;
};

class ModelCache final : public velto_nimbrel_core::ModelCache {
public:
    explicit ModelCache(SharedNormalCache normal) : cache_(std::move(normal)) {}
    explicit ModelCache(FullCache full) : cache_(std::move(full)) {}
    explicit ModelCache(SharedHybridCache hybrid) : cache_(std::move(hybrid)) {}

    Kind kind() const override;
    // Each panics for another kind ("Got <kind> cache, expected <wanted> cache.").
    runtime::Mutex<NormalCache>::Guard normal();
    FullCache& full();
    LockedHybridCache hybrid_cache();
    HybridCacheGuard hybrid() override;
    std::vector<bool> plain_layers() override;

private:
    std::variant<SharedNormalCache, FullCache, SharedHybridCache> cache_;
};

// The concrete cache behind a pipeline's `cache()`; panics for any other implementation.
ModelCache& concrete(velto_nimbrel_core::ModelCache& cache);

}  // namespace velto_nimbrel_core::kv_cache
