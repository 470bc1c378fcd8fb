#include "velto-nimbrel-core/kv_cache/model_cache.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::kv_cache {

namespace {
const char* kind_name(ModelCache::Kind kind) {
    switch (kind) {
        case ModelCache::Kind::Normal: return "normal";
        case ModelCache::Kind::Full: return "full";
        case ModelCache::Kind::Hybrid: return "hybrid";
    }
    return "unknown";
}

[[noreturn]] void wrong_kind(ModelCache::Kind got, const char* expected) {
    base::panicf("Got {} cache, expected {} cache.", kind_name(got), expected);
}
}  // namespace

ModelCache::Kind ModelCache::kind() const {
    switch (cache_.index()) {
        case 0: return Kind::Normal;
        case 1: return Kind::Full;
        default: return Kind::Hybrid;
    }
}

runtime::Mutex<NormalCache>::Guard ModelCache::normal() {
    auto* normal = std::get_if<SharedNormalCache>(&cache_);
    if (!normal) wrong_kind(kind(), "normal");
    return (*normal)->lock();
}

FullCache& ModelCache::full() {
    auto* full = std::get_if<FullCache>(&cache_);
    if (!full) wrong_kind(kind(), "full");
    return *full;
}

LockedHybridCache ModelCache::hybrid_cache() {
    auto* hybrid = std::get_if<SharedHybridCache>(&cache_);
    if (!hybrid) wrong_kind(kind(), "hybrid");
    return LockedHybridCache(std::unique_lock((*hybrid)->mutex), (*hybrid)->cache);
}

HybridCacheGuard ModelCache::hybrid() {
    auto* hybrid = std::get_if<SharedHybridCache>(&cache_);
    if (!hybrid) wrong_kind(kind(), "hybrid");
    return HybridCacheGuard(std::unique_lock((*hybrid)->mutex), (*hybrid)->cache);
}

std::vector<bool> ModelCache::plain_layers() {
    std::vector<bool> notes;
    auto* normal = std::get_if<SharedNormalCache>(&cache_);
    if (!normal) return notes;
    auto guard = (*normal)->lock();
    for (const KvCache& layer : guard->caches) notes.push_back(layer.kind() == KvCache::Kind::Normal);
    return notes;
}

ModelCache& concrete(velto_nimbrel_core::ModelCache& cache) {
    auto* c = dynamic_cast<ModelCache*>(&cache);
    if (!c) base::panic("the pipeline's model cache is not a KV cache of this engine");
    return *c;
}

}  // namespace velto_nimbrel_core::kv_cache
