// BF16 matrix products on the processor's BF16 instructions through oneDNN
// (AVX-512 BF16, or AMX where the processor has it), accumulating in F32.
// oneDNN runs its own worker threads (as many as the pool has), so like
// OpenBLAS it is never called from inside a pool task.

#include "platform/tensor/src/internal.hpp"
#include "platform/tensor/src/matmul_internal.hpp"

#include <oneapi/dnnl/dnnl.hpp>

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

namespace tensor::detail {
namespace {

dnnl::engine& engine() {
    static dnnl::engine e(dnnl::engine::kind::cpu, 0);
    return e;
}

// One element stride for every batch, or nothing when the offsets are not an
// arithmetic progression.
std::optional<std::size_t> batch_stride(const std::vector<std::size_t>& off) {
    if (off.size() < 2) return 0;
    if (off[1] < off[0]) return std::nullopt;
    const std::size_t s = off[1] - off[0];
    for (std::size_t i = 2; i < off.size(); ++i)
        if (off[i] - off[i - 1] != s || off[i] < off[i - 1]) return std::nullopt;
    return s;
}

struct Key {
    std::string text;
    bool operator==(const Key& o) const { return text == o.text; }
};
struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::string>()(k.text); }
};

// A primitive per shape and layout; layouts that only oneDNN's reference
// kernel takes are remembered as unusable (the F32 path is faster).
struct Entry {
    bool usable = false;
    dnnl::matmul prim;
};
std::mutex g_cache_mutex;
std::unordered_map<Key, Entry, KeyHash>& cache() {
    static std::unordered_map<Key, Entry, KeyHash> c;
    return c;
}

using dims = dnnl::memory::dims;
using dt = dnnl::memory::data_type;

dnnl::memory::desc operand_desc(std::size_t batch, std::size_t rows, std::size_t cols, std::size_t bstride,
                                const MatrixOperand& op) {
    const auto ld = static_cast<dnnl::memory::dim>(op.ld);
    // A single matrix gets a dense batch stride: oneDNN's fast kernels only
    // take plain layouts.
    if (batch == 1) bstride = op.ld * (op.transposed ? cols : rows);
    const dims shape = {static_cast<dnnl::memory::dim>(batch), static_cast<dnnl::memory::dim>(rows),
                        static_cast<dnnl::memory::dim>(cols)};
    const dims strides = op.transposed ? dims{static_cast<dnnl::memory::dim>(bstride), 1, ld}
                                       : dims{static_cast<dnnl::memory::dim>(bstride), ld, 1};
    return dnnl::memory::desc(shape, dt::bf16, strides);
}

}  // namespace

Tensor matmul_bf16_native(const MatmulPlan& p) {
    if (!has_avx512_bf16() || runtime::ParallelPool::on_pool_thread()) return Tensor();
    if (p.m == 0 || p.n == 0 || p.k == 0) return Tensor();
    const std::size_t batch = p.a_off.size();
    const auto sa = batch_stride(p.a_off), sb = batch_stride(p.b_off);
    // Broadcast weights (one matrix for every batch) are given as batch 1;
    // any other irregular batching goes through one call per matrix.
    const bool b_shared = sb && *sb == 0;
    const bool batched = batch > 1 && sa && *sa != 0 && sb;
    const std::size_t calls = batched ? 1 : batch;
    const std::size_t per_call = batched ? batch : 1;
    const std::size_t b_batch = batched && !b_shared ? batch : 1;
    const dnnl::memory::desc a_md = operand_desc(per_call, p.m, p.k, batched ? *sa : 0, p.a);
    const dnnl::memory::desc b_md = operand_desc(b_batch, p.k, p.n, batched && !b_shared ? *sb : 0, p.b);
    const dnnl::memory::desc c_md(
        {static_cast<dnnl::memory::dim>(per_call), static_cast<dnnl::memory::dim>(p.m), static_cast<dnnl::memory::dim>(p.n)},
        dt::bf16, dnnl::memory::format_tag::abc);
    const Key key{fmt::format("{} {} {} {} {} {} {} {} {} {} {} {}", per_call, b_batch, p.m, p.n, p.k, p.a.transposed,
                              p.a.ld, p.b.transposed, p.b.ld, batched ? *sa : 0, batched && !b_shared ? *sb : 0, 0)};
    dnnl::matmul prim;
    {
        std::lock_guard lock(g_cache_mutex);
        auto it = cache().find(key);
        if (it == cache().end()) {
            if (cache().size() > 512) cache().clear();
            Entry e;
            try {
                const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, b_md, c_md), engine());
                e.usable = std::string_view(pd.impl_info_str()).substr(0, 3) != "ref";
                if (e.usable) e.prim = dnnl::matmul(pd);
            } catch (const dnnl::error&) {
                e.usable = false;
            }
            it = cache().emplace(key, std::move(e)).first;
        }
        if (!it->second.usable) return Tensor();
        prim = it->second.prim;
    }
    Tensor out = empty(p.out_shape, DType::BF16);
    auto* a = const_cast<std::byte*>(p.a.tensor.storage().data());
    auto* b = const_cast<std::byte*>(p.b.tensor.storage().data());
    auto* c = out.storage().mutable_data();
    dnnl::stream stream(engine());
    for (std::size_t i = 0; i < calls; ++i) {
        dnnl::memory am(a_md, engine(), a + p.a_off[i] * 2);
        dnnl::memory bm(b_md, engine(), b + p.b_off[i] * 2);
        dnnl::memory cm(c_md, engine(), c + i * p.m * p.n * 2);
        prim.execute(stream, {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}});
    }
    stream.wait();
    return out;
}

}  // namespace tensor::detail
