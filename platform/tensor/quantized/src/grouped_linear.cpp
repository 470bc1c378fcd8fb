// Several quantised products over one input in one parallel loop.

#include "platform/tensor/quantized/grouped_linear.hpp"

#include "platform/tensor/quantized/linear.hpp"
#include "platform/tensor/quantized/src/kernels.hpp"
#include "platform/tensor/quantized/src/row_groups.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace tensor {
namespace {

// Up to this many activation rows the rows are few: one weight row is read
// once for all of them (above, the separate products' many-row kernels win).
constexpr std::size_t kFewRows = 3;
constexpr std::size_t kMaxWeights = 8;

// One weight's share of the product, counted in units: its rows, or its
// groups of 16 rows where the weight has its rows interleaved (the layout the
// separate product reads, so that both give the same values).
struct Segment {
    const std::byte* w = nullptr;
    std::size_t row_bytes = 0, n = 0;
    std::size_t units = 0;
    qdetail::VecDot dot = nullptr;
    qdetail::VecDot4 dot4 = nullptr;
    const qdetail::GroupedRows* grouped = nullptr;
    qdetail::GroupKernel kernel = nullptr;
    const qdetail::GroupActivation* acts[kFewRows] = {};
    float* out = nullptr;          // [m, n]
    const float* bias = nullptr;   // [n] or null
    std::size_t multiple = 4;      // runs in whole fours of rows (groups: one)
    std::size_t least = 4;         // units of a run: at least ~16 KiB of weight
};

// body(seg, u0, u1) over the joined units in contiguous runs that never
// cross from one weight into the next, about 8 runs per thread (as the
// separate products), each at least its segment's `least` units and a whole
// multiple of its `multiple`. Each thread starts on the same runs every
// call, so that weights read again (the next token's step) are met in that
// core's cache where they fit.
template <typename F>
void for_joined_runs(runtime::ParallelPool& pool, std::span<const Segment> segs, std::size_t total, F&& body) {
    const std::size_t target = (total + 8 * pool.threads() - 1) / (8 * pool.threads());
    std::size_t per[kMaxWeights] = {}, first[kMaxWeights + 1] = {};  // first: each segment's first run
    for (std::size_t s = 0; s < segs.size(); ++s) {
        const std::size_t mult = segs[s].multiple;
        per[s] = std::max(segs[s].least, (target + mult - 1) / mult * mult);
        first[s + 1] = first[s] + (segs[s].units + per[s] - 1) / per[s];
    }
    pool.for_slices(first[segs.size()], 1, [&](std::size_t b, std::size_t e) {
        std::size_t s = 0;
        for (std::size_t t = b; t < e; ++t) {
            while (t >= first[s + 1]) ++s;
            const std::size_t u0 = (t - first[s]) * per[s];
            body(s, u0, std::min(segs[s].units, u0 + per[s]));
        }
    });
}

// out[i * n + r] = w_row(r) . a_row(i) (+ bias[r]) for the rows of units [u0, u1).
void run_units(const Segment& s, std::size_t k, std::size_t u0, std::size_t u1, const std::byte* a,
               std::size_t a_row_bytes, std::size_t m) {
    if (s.grouped) {
        constexpr std::size_t kRows = qdetail::kGroupRows;
        const void* rows[kFewRows];
        for (std::size_t i = 0; i < m; ++i) rows[i] = a + i * a_row_bytes;
        const std::size_t full = s.n / kRows, blocks = s.grouped->blocks;
        for (std::size_t u = u0; u < u1; ++u) {
            if (u < full) {
                s.kernel(s.grouped->group(u), blocks, rows, s.acts, s.out + u * kRows, s.n);
                continue;
            }
            float part[kFewRows * kRows];
            s.kernel(s.grouped->group(u), blocks, rows, s.acts, part, kRows);
            for (std::size_t i = 0; i < m; ++i)
                std::memcpy(s.out + i * s.n + u * kRows, part + i * kRows, (s.n - u * kRows) * sizeof(float));
        }
        if (s.bias)
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = u0 * kRows; j < std::min(s.n, u1 * kRows); ++j) s.out[i * s.n + j] += s.bias[j];
        return;
    }
    const std::size_t r0 = u0, r1 = u1;
    std::size_t r = r0;
    if (s.dot4)
        for (; r + 4 <= r1; r += 4)
            for (std::size_t i = 0; i < m; ++i) s.dot4(k, s.w + r * s.row_bytes, s.row_bytes, a + i * a_row_bytes, s.out + i * s.n + r);
    for (; r < r1; ++r)
        for (std::size_t i = 0; i < m; ++i) s.out[i * s.n + r] = s.dot(k, s.w + r * s.row_bytes, a + i * a_row_bytes);
    if (s.bias)
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = r0; j < r1; ++j) s.out[i * s.n + j] += s.bias[j];
}

std::vector<Tensor> separately(const Tensor& x, std::span<const QTensor* const> w, std::span<const Tensor> bias) {
    std::vector<Tensor> out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) out.push_back(linear(x, *w[i], bias.empty() ? Tensor() : bias[i]));
    return out;
}

}  // namespace

std::vector<Tensor> linear_group(const Tensor& x, std::span<const QTensor* const> w, std::span<const Tensor> bias) {
    if (!bias.empty() && bias.size() != w.size()) base::panic("linear_group needs one bias entry per weight");
    if (!x.defined() || x.rank() == 0 || w.empty() || w.size() > kMaxWeights || !x.device().is_cpu())
        return separately(x, w, bias);
    const DType xd = x.dtype();
    if (xd != DType::F32 && xd != DType::BF16 && xd != DType::F16) return separately(x, w, bias);
    const std::size_t k = x.dims().back();
    const std::size_t m = x.elem_count() / std::max<std::size_t>(1, k);
    if (m == 0 || m > kFewRows || k == 0) return separately(x, w, bias);
    // Anything the one loop does not cover (and every error) goes the separate way.
    const GgmlDType act = w[0] && w[0]->defined() ? ggml_vec_dot_type(w[0]->dtype()) : GgmlDType::F32;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const QTensor* q = w[i];
        if (!q || !q->defined() || !is_quantized(q->dtype()) || !q->device().is_cpu() || q->rank() != 2 ||
            q->dims()[1] != k || q->dims()[0] == 0 || ggml_vec_dot_type(q->dtype()) != act)
            return separately(x, w, bias);
        if (!bias.empty() && bias[i].defined() &&
            (!bias[i].device().is_cpu() || bias[i].rank() != 1 || bias[i].dims()[0] != q->dims()[0]))
            return separately(x, w, bias);
    }

    const Tensor xf = x.to_dtype(DType::F32).contiguous();
    const std::size_t a_row_bytes = ggml_row_bytes(act, k);
    thread_local std::vector<std::byte> quantized;
    quantized.resize(m * a_row_bytes);
    for (std::size_t i = 0; i < m; ++i)
        qdetail::quantize_activations(act, xf.data<float>() + i * k, quantized.data() + i * a_row_bytes, k);

    runtime::ParallelPool& pool = runtime::parallel_pool();
    Segment segs[kMaxWeights];
    // Each grouped weight type's per-block activation sums, made once.
    std::vector<std::pair<GgmlDType, std::vector<qdetail::GroupActivation>>> sums;
    sums.reserve(w.size());
    std::vector<std::shared_ptr<Storage>> outs;
    std::vector<Tensor> biases;
    outs.reserve(w.size());
    biases.reserve(w.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const QTensor& q = *w[i];
        Segment& s = segs[i];
        s.w = q.bytes().data();
        s.row_bytes = q.row_bytes();
        s.n = q.dims()[0];
        s.dot = qdetail::vec_dot_for(q.dtype());
        s.dot4 = qdetail::vec_dot4_for(q.dtype());
        s.grouped = qdetail::grouped_rows(q, pool);
        if (s.grouped) s.kernel = qdetail::group_kernel_for(q.dtype(), static_cast<int>(m));
        outs.push_back(Storage::allocate(DType::F32, m * s.n));
        s.out = outs.back()->mutable_as<float>();
        if (!bias.empty() && bias[i].defined()) {
            biases.push_back(bias[i].to_dtype(DType::F32).contiguous());
            s.bias = biases.back().data<float>();
        }
        if (s.grouped && s.kernel) {
            const std::size_t blocks = s.grouped->blocks;
            auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& e) { return e.first == q.dtype(); });
            if (it == sums.end()) {
                sums.emplace_back(q.dtype(), std::vector<qdetail::GroupActivation>(m * blocks));
                it = sums.end() - 1;
                for (std::size_t r = 0; r < m; ++r)
                    qdetail::group_activations(q.dtype(), quantized.data() + r * a_row_bytes, blocks, it->second.data() + r * blocks);
            }
            for (std::size_t r = 0; r < m; ++r) s.acts[r] = it->second.data() + r * blocks;
            s.units = s.grouped->groups;
            s.multiple = 1;
            s.least = std::max<std::size_t>(1, 16384 / std::max<std::size_t>(1, blocks * s.grouped->block_bytes));
        } else {
            s.grouped = nullptr;
            s.units = s.n;
            s.least = std::max<std::size_t>(4, (16384 / std::max<std::size_t>(1, s.row_bytes) + 3) / 4 * 4);
        }
        total += s.units;
    }

    const std::byte* a = quantized.data();
    for_joined_runs(pool, std::span<const Segment>(segs, w.size()), total, [&](std::size_t s, std::size_t u0, std::size_t u1) {
        run_units(segs[s], k, u0, u1, a, a_row_bytes, m);
    });

    std::vector<Tensor> result;
    result.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::vector<std::size_t> dims = x.dims();
        dims.back() = segs[i].n;
        result.push_back(Tensor(std::move(outs[i]), Layout(Shape(std::move(dims)))).to_dtype(xd));
    }
    return result;
}

}  // namespace tensor
