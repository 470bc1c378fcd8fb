#pragma once
// Processor attention without a score matrix: each query row walks its keys
// in blocks of 16 with an online softmax (running maximum, running sum, F32
// accumulator). q, k and v arrive position-major, [batch, positions, heads,
// head_dim], and are read in place through their strides; query head h reads
// key head h / (H / Hk) and value head h / (H / Hv), so grouped heads are
// never repeated. The result is head-major, [batch, heads, q_len, head_dim],
// in q's element type. F16, BF16 and F32; all arithmetic in F32.

#include "velto-nimbrel-core/attention/attention_params.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <optional>

namespace runtime {
class ParallelPool;
}

namespace velto_nimbrel_core::attention::backends {

// Which keys a query sees. Query s of q_len sits at key position
// kv_len - q_len + s (the keys before this step's come first). Causal: keys
// up to that position; a window of w: only the w keys that end there.
// Neither: every key.
struct KeyLimits {
    bool causal = false;
    std::optional<std::size_t> window;
};

// Reads `soft_cap`, `score_scale` and `sinks` of the parameters (a sink is an
// extra logit per head that takes weight but has no value row).
tensor::Tensor cpu_flash_attention(const tensor::Tensor& q, const tensor::Tensor& k, const tensor::Tensor& v,
                                   const AttentionParams& params, const KeyLimits& limits = {});
// The same on a given pool (benchmarks compare thread counts this way).
tensor::Tensor cpu_flash_attention(const tensor::Tensor& q, const tensor::Tensor& k, const tensor::Tensor& v,
                                   const AttentionParams& params, const KeyLimits& limits,
                                   runtime::ParallelPool& pool);

// Dot product of n F32 values, in groups of four.
float vec_dot(const float* a, const float* b, std::size_t n);

// The pool of the kernels: the process-wide one, at its default size.
runtime::ParallelPool& attention_worker_pool();

}  // namespace velto_nimbrel_core::attention::backends
