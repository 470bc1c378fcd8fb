#pragma once
// The cache instructions of one pipeline step: operations before and after
// the forward pass (default scheduler), or the paged-attention metadata.

#include "platform/runtime/sync.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

namespace velto_nimbrel_core {

namespace paged_attention {
class KvCacheManager;
using SharedKvCacheManager = std::shared_ptr<runtime::Mutex<KvCacheManager>>;
}  // namespace paged_attention

struct CacheOp {
    enum class Kind : std::uint8_t { CopyIn, CopyOut, Reset, NoOp };
    Kind kind = Kind::NoOp;
    // Reset only: start the model cache from the sequences' preallocated caches.
    bool load_preallocated = false;
    bool reset_request_state = false;

    static CacheOp copy_in() { return {Kind::CopyIn}; }
    static CacheOp copy_out() { return {Kind::CopyOut}; }
    static CacheOp reset(bool load_preallocated, bool reset_request_state) {
        return {Kind::Reset, load_preallocated, reset_request_state};
    }
    static CacheOp no_op() { return {Kind::NoOp}; }
    friend bool operator==(const CacheOp&, const CacheOp&) = default;
};

struct PagedStepMetadata {
    std::optional<std::size_t> sliding_window;
    paged_attention::SharedKvCacheManager kv_cache_manager;
    std::size_t block_size = 0;
};

struct DefaultCacheOps {
    CacheOp before_forward;
    CacheOp after_forward;
};

using StepCacheMode = std::variant<DefaultCacheOps, PagedStepMetadata>;

}  // namespace velto_nimbrel_core
