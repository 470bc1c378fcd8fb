// BF16 matrix products on the processor's BF16 instructions through oneDNN
// (AVX-512 BF16, or AMX where the processor has it), accumulating in F32.
// oneDNN runs its own worker threads (as many as the pool has), so like
// OpenBLAS it is never called from inside a pool task.

#include "platform/tensor/src/internal.hpp"
#include "platform/tensor/src/matmul_internal.hpp"
#include "platform/tensor/matmul.hpp"

#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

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

// ---- few rows (decoding): our own AVX-512 BF16 kernel -------------------------
//
// Memory-bound products of a handful of rows against a large weight; oneDNN
// spends more time setting up than computing there.

#define PV_BF16 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16,fma")))

PV_BF16 inline __m512 bf16_to_ps(__m256i v) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(v), 16));
}

// out[m][n] for n in [n0, n1) where B is column-major: column n is contiguous
// over k (a weight stored [n, k] and multiplied transposed).
PV_BF16 void rows_times_columns(const std::uint16_t* a, std::size_t a_ld, std::size_t m, const std::uint16_t* b,
                                std::size_t b_ld, std::size_t k, std::size_t n0, std::size_t n1, std::uint16_t* c,
                                std::size_t c_ld) {
    const std::size_t full = k / 32 * 32;
    const __mmask32 tail = static_cast<__mmask32>((std::uint64_t{1} << (k - full)) - 1);
    for (std::size_t n = n0; n < n1; ++n) {
        const std::uint16_t* col = b + n * b_ld;
        __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
        for (std::size_t kk = 0; kk < full; kk += 32) {
            const __m512i bv = _mm512_loadu_si512(col + kk);
            for (std::size_t i = 0; i < m; ++i)
                acc[i] = _mm512_dpbf16_ps(acc[i], (__m512bh)_mm512_loadu_si512(a + i * a_ld + kk), (__m512bh)bv);
        }
        if (full < k) {
            const __m512i bv = _mm512_maskz_loadu_epi16(tail, col + full);
            for (std::size_t i = 0; i < m; ++i)
                acc[i] = _mm512_dpbf16_ps(acc[i], (__m512bh)_mm512_maskz_loadu_epi16(tail, a + i * a_ld + full), (__m512bh)bv);
        }
        for (std::size_t i = 0; i < m; ++i) c[i * c_ld + n] = f32_to_bf16(_mm512_reduce_add_ps(acc[i]));
    }
}

// The same for a row-major B (a weight stored [k, n]): 64 columns at a time,
// each row of B widened to F32 and accumulated with A's element broadcast.
PV_BF16 void rows_times_rows(const float* a, std::size_t k, std::size_t m, const std::uint16_t* b, std::size_t b_ld,
                             std::size_t n0, std::size_t n1, std::uint16_t* c, std::size_t c_ld) {
    for (std::size_t n = n0; n < n1; n += 64) {
        const std::size_t width = std::min<std::size_t>(64, n1 - n);
        __mmask16 masks[4];
        for (int j = 0; j < 4; ++j) {
            const std::size_t lo = std::min<std::size_t>(width, 16 * j), hi = std::min<std::size_t>(width, 16 * j + 16);
            masks[j] = static_cast<__mmask16>((1u << (hi - lo)) - 1);
        }
        __m512 acc[4][4];
        for (auto& r : acc)
            for (auto& v : r) v = _mm512_setzero_ps();
        for (std::size_t kk = 0; kk < k; ++kk) {
            const std::uint16_t* row = b + kk * b_ld + n;
            __m512 bv[4];
            for (int j = 0; j < 4; ++j) bv[j] = bf16_to_ps(_mm256_maskz_loadu_epi16(masks[j], row + 16 * j));
            for (std::size_t i = 0; i < m; ++i) {
                const __m512 av = _mm512_set1_ps(a[i * k + kk]);
                for (int j = 0; j < 4; ++j) acc[i][j] = _mm512_fmadd_ps(av, bv[j], acc[i][j]);
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            alignas(64) float tmp[64];
            for (int j = 0; j < 4; ++j) _mm512_store_ps(tmp + 16 * j, acc[i][j]);
            for (std::size_t j = 0; j < width; ++j) c[i * c_ld + n + j] = f32_to_bf16(tmp[j]);
        }
    }
}

// A row-major B read in order: rows [k0, k1) of B, widened to F32, against
// the matching columns of A (F32), summed into part (m rows of n, zeroed
// here); four rows of B per pass over the partial sums.
PV_BF16 void slice_rows(const float* a, std::size_t k, std::size_t m, const std::uint16_t* b, std::size_t b_ld,
                        std::size_t k0, std::size_t k1, std::size_t n, float* part) {
    std::fill(part, part + m * n, 0.0f);
    const std::size_t full = n / 16 * 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - full)) - 1);
    std::size_t kk = k0;
    for (; kk + 4 <= k1; kk += 4) {
        const std::uint16_t* r = b + kk * b_ld;
        for (std::size_t i = 0; i < m; ++i) {
            const float* ai = a + i * k + kk;
            const __m512 a0 = _mm512_set1_ps(ai[0]), a1 = _mm512_set1_ps(ai[1]), a2 = _mm512_set1_ps(ai[2]),
                         a3 = _mm512_set1_ps(ai[3]);
            float* y = part + i * n;
            std::size_t j = 0;
            for (; j < full; j += 16) {
                __m512 s = _mm512_loadu_ps(y + j);
                s = _mm512_fmadd_ps(a0, bf16_to_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + j))), s);
                s = _mm512_fmadd_ps(a1, bf16_to_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + b_ld + j))), s);
                s = _mm512_fmadd_ps(a2, bf16_to_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 2 * b_ld + j))), s);
                s = _mm512_fmadd_ps(a3, bf16_to_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 3 * b_ld + j))), s);
                _mm512_storeu_ps(y + j, s);
            }
            if (tail) {
                __m512 s = _mm512_maskz_loadu_ps(tail, y + j);
                s = _mm512_fmadd_ps(a0, bf16_to_ps(_mm256_maskz_loadu_epi16(tail, r + j)), s);
                s = _mm512_fmadd_ps(a1, bf16_to_ps(_mm256_maskz_loadu_epi16(tail, r + b_ld + j)), s);
                s = _mm512_fmadd_ps(a2, bf16_to_ps(_mm256_maskz_loadu_epi16(tail, r + 2 * b_ld + j)), s);
                s = _mm512_fmadd_ps(a3, bf16_to_ps(_mm256_maskz_loadu_epi16(tail, r + 3 * b_ld + j)), s);
                _mm512_mask_storeu_ps(y + j, tail, s);
            }
        }
    }
    for (; kk < k1; ++kk)
        for (std::size_t i = 0; i < m; ++i) {
            const float av = a[i * k + kk];
            const std::uint16_t* r = b + kk * b_ld;
            float* y = part + i * n;
            for (std::size_t j = 0; j < n; ++j) y[j] += av * bf16_to_f32(r[j]);
        }
}

// One product of few rows against a large row-major B: B's rows split into
// slices read front to back, then the slices' partial sums added up by
// columns and rounded once.
void split_rows(const float* a, std::size_t m, const std::uint16_t* b, std::size_t b_ld, std::size_t k,
                std::size_t n, std::uint16_t* c) {
    // Named copies: lambdas cannot capture structured bindings before clang 16.
    const RowSlices slices = row_slices(k, n * sizeof(std::uint16_t), m * n);
    const std::size_t per = slices.per, count = slices.count;
    float* const parts = slices.parts;
    parallel_for(count, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t s = lo; s < hi; ++s) {
            const std::size_t k0 = s * per, k1 = std::min(k, k0 + per);
            slice_rows(a, k, m, b, b_ld, k0, k1, n, parts + s * m * n);
        }
    });
    constexpr std::size_t kCols = 256;
    parallel_for((n + kCols - 1) / kCols, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t blk = lo; blk < hi; ++blk) {
            const std::size_t j0 = blk * kCols, j1 = std::min(n, j0 + kCols);
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = j0; j < j1; ++j) {
                    float sum = parts[i * n + j];
                    for (std::size_t s = 1; s < count; ++s) sum += parts[(s * m + i) * n + j];
                    c[i * n + j] = f32_to_bf16(sum);
                }
        }
    });
}

bool few_rows(const MatmulPlan& p, Tensor& out) {
    constexpr std::size_t kMaxRows = 4;
    if (p.m > kMaxRows || p.a.transposed) return false;
    out = empty(p.out_shape, DType::BF16);
    const auto* a = reinterpret_cast<const std::uint16_t*>(p.a.tensor.storage().data());
    const auto* b = reinterpret_cast<const std::uint16_t*>(p.b.tensor.storage().data());
    auto* c = reinterpret_cast<std::uint16_t*>(out.storage().mutable_data());
    // A's rows widened to F32 for the row-major kernel.
    std::vector<float> af;
    if (!p.b.transposed) {
        af.resize(p.a_off.size() * p.m * p.k);
        for (std::size_t bi = 0; bi < p.a_off.size(); ++bi)
            for (std::size_t i = 0; i < p.m; ++i)
                to_f32(a + p.a_off[bi] + i * p.a.ld, DType::BF16, af.data() + (bi * p.m + i) * p.k, p.k);
    }
    if (splits_rows(p, sizeof(std::uint16_t))) {
        split_rows(af.data(), p.m, b + p.b_off[0], p.b.ld, p.k, p.n, c);
        return true;
    }
    constexpr std::size_t kBlock = 64;
    const std::size_t blocks = (p.n + kBlock - 1) / kBlock;
    parallel_for(p.a_off.size() * blocks, grain_for(kBlock * p.k * p.m), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t item = lo; item < hi; ++item) {
            const std::size_t bi = item / blocks, n0 = (item % blocks) * kBlock, n1 = std::min(p.n, n0 + kBlock);
            const std::uint16_t* bb = b + p.b_off[bi];
            std::uint16_t* cb = c + bi * p.m * p.n;
            if (p.b.transposed)
                rows_times_columns(a + p.a_off[bi], p.a.ld, p.m, bb, p.b.ld, p.k, n0, n1, cb, p.n);
            else
                rows_times_rows(af.data() + bi * p.m * p.k, p.k, p.m, bb, p.b.ld, n0, n1, cb, p.n);
        }
    });
    return true;
}

}  // namespace

Tensor matmul_bf16_native(const MatmulPlan& p) {
    if (!has_avx512_bf16()) return Tensor();
    if (p.m == 0 || p.n == 0 || p.k == 0) return Tensor();
    if (Tensor out; few_rows(p, out)) return out;
    if (runtime::ParallelPool::on_pool_thread()) return Tensor();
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
    // oneDNN's OpenMP workers: as many as the pool has threads.
    omp_set_num_threads(static_cast<int>(runtime::parallel_pool().threads()));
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

namespace tensor {

Tensor linear_bf16_fused(const Tensor& x, const Tensor& w, const LinearEpilogue& e) {
    using namespace detail;
    if (!has_avx512_bf16() || runtime::ParallelPool::on_pool_thread()) return Tensor();
    if (!x.device().is_cpu() || !w.device().is_cpu()) return Tensor();
    if (x.dtype() != DType::BF16 || w.dtype() != DType::BF16 || w.rank() != 2 || x.rank() < 2) return Tensor();
    const std::size_t n = w.dims()[0], k = w.dims()[1];
    if (x.dims().back() != k || n == 0 || k == 0) return Tensor();
    // x as [batch, m, k] with its own row and batch strides.
    const Tensor x3 = x.rank() == 3 ? x : x.rank() == 2 ? x.unsqueeze(0) : x.contiguous().reshape({kInfer, x.dims()[x.rank() - 2], k});
    const std::size_t batch = x3.dims()[0], m = x3.dims()[1];
    if (batch == 0 || m == 0 || x3.strides()[2] != 1 || w.strides()[1] != 1) return Tensor();
    const std::size_t xs0 = batch == 1 ? m * x3.strides()[1] : x3.strides()[0], xs1 = m == 1 ? k : x3.strides()[1];
    std::vector<std::size_t> out_dims = x.dims();
    out_dims.back() = n;
    const auto matches = [&](const Tensor& t, std::size_t count) {
        return t.dtype() == DType::BF16 && t.device().is_cpu() && t.elem_count() == count;
    };
    if (e.bias.defined() && !matches(e.bias, n)) return Tensor();
    const bool scale_per_batch = e.scale.defined() && batch > 1 && e.scale.elem_count() == batch * n;
    if (e.scale.defined() && !scale_per_batch && !matches(e.scale, n)) return Tensor();
    if (e.residual.defined() && !(matches(e.residual, batch * m * n) && e.residual.dims() == out_dims)) return Tensor();
    const Tensor bias = e.bias.defined() ? e.bias.contiguous() : Tensor();
    const Tensor scale = e.scale.defined() ? e.scale.contiguous() : Tensor();
    const Tensor residual = e.residual.defined() ? e.residual.contiguous() : Tensor();

    using dims = dnnl::memory::dims;
    using dt = dnnl::memory::data_type;
    const auto d = [](std::size_t v) { return static_cast<dnnl::memory::dim>(v); };
    const dnnl::memory::desc x_md({d(batch), d(m), d(k)}, dt::bf16, dims{d(xs0), d(xs1), 1});
    const dnnl::memory::desc w_md({1, d(k), d(n)}, dt::bf16, dims{d(n * k), 1, d(w.strides()[0])});
    const dnnl::memory::desc o_md({d(batch), d(m), d(n)}, dt::bf16, dnnl::memory::format_tag::abc);
    const dnnl::memory::desc b_md({1, 1, d(n)}, dt::bf16, dnnl::memory::format_tag::abc);
    const dnnl::memory::desc s_md({scale_per_batch ? d(batch) : 1, 1, d(n)}, dt::bf16, dnnl::memory::format_tag::abc);
    dnnl::post_ops ops;
    int scale_arg = -1, residual_arg = -1, index = 0;
    if (e.gelu_tanh) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_tanh, 0.0f, 0.0f), ++index;
    if (scale.defined()) ops.append_binary(dnnl::algorithm::binary_mul, s_md), scale_arg = index++;
    if (residual.defined()) ops.append_binary(dnnl::algorithm::binary_add, o_md), residual_arg = index++;
    const Key key{fmt::format("fused {} {} {} {} {} {} {} {} {} {} {} {}", batch, m, n, k, xs0, xs1, w.strides()[0],
                              bias.defined(), e.gelu_tanh, scale.defined(), scale_per_batch, residual.defined())};
    dnnl::matmul prim;
    {
        std::lock_guard lock(g_cache_mutex);
        auto it = cache().find(key);
        if (it == cache().end()) {
            if (cache().size() > 512) cache().clear();
            Entry entry;
            try {
                dnnl::primitive_attr attr;
                attr.set_post_ops(ops);
                const dnnl::matmul::desc desc = bias.defined() ? dnnl::matmul::desc(x_md, w_md, b_md, o_md)
                                                               : dnnl::matmul::desc(x_md, w_md, o_md);
                const dnnl::matmul::primitive_desc pd(desc, attr, engine());
                entry.usable = std::string_view(pd.impl_info_str()).substr(0, 3) != "ref";
                if (entry.usable) entry.prim = dnnl::matmul(pd);
            } catch (const dnnl::error&) {
                entry.usable = false;
            }
            it = cache().emplace(key, std::move(entry)).first;
        }
        if (!it->second.usable) return Tensor();
        prim = it->second.prim;
    }
    Tensor out = empty(Shape(out_dims), DType::BF16);
    const auto ptr = [](const Tensor& t) { return const_cast<void*>(t.raw_data()); };
    std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, dnnl::memory(x_md, engine(), ptr(x3))},
        {DNNL_ARG_WEIGHTS, dnnl::memory(w_md, engine(), ptr(w))},
        {DNNL_ARG_DST, dnnl::memory(o_md, engine(), out.storage().mutable_data())},
    };
    if (bias.defined()) args.emplace(DNNL_ARG_BIAS, dnnl::memory(b_md, engine(), ptr(bias)));
    if (scale_arg >= 0)
        args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(scale_arg) | DNNL_ARG_SRC_1, dnnl::memory(s_md, engine(), ptr(scale)));
    if (residual_arg >= 0)
        args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(residual_arg) | DNNL_ARG_SRC_1,
                     dnnl::memory(o_md, engine(), ptr(residual)));
    omp_set_num_threads(static_cast<int>(runtime::parallel_pool().threads()));
    dnnl::stream stream(engine());
    prim.execute(stream, args);
    stream.wait();
    return out;
}

}  // namespace tensor
