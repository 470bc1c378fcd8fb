// Quantised matrix products: activations quantised once per call, then row
// dot products spread over the pool.

#include "platform/tensor/quantized/qmatmul.hpp"

#include "platform/tensor/quantized/src/kernels.hpp"
#include "platform/tensor/quantized/src/row_groups.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/tensor/matmul.hpp"
#include "platform/tensor/quantized/src/products.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tensor {
namespace {

using qdetail::VecDot;
using qdetail::VecDot4;
using qdetail::has_many_rows_kernel;
using qdetail::many_rows_product;

bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

struct QuantizedRows {
    std::shared_ptr<Storage> storage;
    std::size_t row_bytes = 0;
    const std::byte* row(std::size_t i) const { return storage->data() + i * row_bytes; }
};

// Each row of x [m, k] (F32, contiguous) into the activation type.
QuantizedRows quantize_rows(const float* x, std::size_t m, std::size_t k, GgmlDType act, runtime::ParallelPool& pool) {
    QuantizedRows q;
    q.row_bytes = ggml_row_bytes(act, k);
    q.storage = Storage::allocate(DType::U8, std::max<std::size_t>(1, m * q.row_bytes));
    std::byte* out = q.storage->mutable_data();
    pool.for_ranges(m, std::max<std::size_t>(1, 16384 / std::max<std::size_t>(1, k)), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) qdetail::quantize_activations(act, x + i * k, out + i * q.row_bytes, k);
    });
    return q;
}


// From this many activation rows on, the many-row kernels take over: the
// interleaved rows' group kernels, or (without that copy) weight rows
// unpacked once per task and met by the activations four rows at a time.
constexpr std::size_t kManyRows = 4;

// Rows of the weight per task: enough to amortise a dispatch, few enough to
// keep every thread busy.
std::size_t rows_per_task(std::size_t n, std::size_t threads, std::size_t m) {
    const std::size_t per_thread = std::max<std::size_t>(1, n / (threads * 4));
    const std::size_t cap = m > 1 ? 16 : 256;
    return std::clamp<std::size_t>(per_thread, 1, std::max<std::size_t>(cap, 1));
}

// body(u0, u1) over runs of weight units (rows, or groups of rows) covering
// [0, units), about 8 runs per thread (with 4, reading from memory at 8
// threads was up to 7% slower; with 16, small weights read again were
// slower). Each run is at least ~16 KiB of weight, so that a dispatch costs
// little beside the reading, and a whole multiple of `multiple` units where
// there are that many. Each thread starts on the same runs every call, so
// that a weight read again (the next token's step) is met in that core's
// cache where it fits.
template <typename F>
void for_unit_runs(runtime::ParallelPool& pool, std::size_t units, std::size_t unit_bytes, std::size_t multiple, F&& body) {
    const auto round_up = [&](std::size_t u) { return std::max(multiple, (u + multiple - 1) / multiple * multiple); };
    const std::size_t least = 16384 / std::max<std::size_t>(1, unit_bytes);
    const std::size_t per = round_up(std::max(least, (units + 8 * pool.threads() - 1) / (8 * pool.threads())));
    pool.for_slices((units + per - 1) / per, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) body(t * per, std::min(units, (t + 1) * per));
    });
}

// out[i * ldo + r] = w_row(r) . a_row(i) for r in [r0, r1), i in [0, m).
// dot4 (may be null) takes four weight rows at a time.
void product_tile(VecDot dot, VecDot4 dot4, std::size_t k, const std::byte* w, std::size_t w_row_bytes, std::size_t r0,
                  std::size_t r1, const QuantizedRows& a, std::size_t m, float* out, std::size_t ldo) {
    // Activation rows in blocks so that a block stays in cache while the
    // weight rows pass over it.
    constexpr std::size_t kBlock = 8;
    for (std::size_t i0 = 0; i0 < m; i0 += kBlock) {
        const std::size_t i1 = std::min(m, i0 + kBlock);
        std::size_t r = r0;
        if (dot4)
            for (; r + 4 <= r1; r += 4)
                for (std::size_t i = i0; i < i1; ++i) dot4(k, w + r * w_row_bytes, w_row_bytes, a.row(i), out + i * ldo + r);
        for (; r < r1; ++r) {
            const std::byte* wr = w + r * w_row_bytes;
            for (std::size_t i = i0; i < i1; ++i) out[i * ldo + r] = dot(k, wr, a.row(i));
        }
    }
}

// Group u of a weight's rows interleaved by 16 against `count` activation
// rows, into out (row stride n); a last group short of 16 rows is written
// through a buffer.
void group_into(const qdetail::GroupedRows& g, qdetail::GroupKernel kernel, std::size_t u, const void* const* rows,
                const qdetail::GroupActivation* const* acts, std::size_t count, float* out) {
    constexpr std::size_t kRows = qdetail::kGroupRows;
    const std::size_t n = g.rows;
    if (u < n / kRows) {
        kernel(g.group(u), g.blocks, rows, acts, out + u * kRows, n);
        return;
    }
    float part[qdetail::kGroupTileRows * kRows];
    kernel(g.group(u), g.blocks, rows, acts, part, kRows);
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(out + i * n + u * kRows, part + i * kRows, (n - u * kRows) * sizeof(float));
}

// Up to three activation rows against a weight's rows interleaved by 16:
// threads claim runs of groups.
void grouped_product(const qdetail::GroupedRows& g, const QuantizedRows& a, std::size_t m, runtime::ParallelPool& pool,
                     float* out) {
    const std::size_t blocks = g.blocks;
    std::vector<qdetail::GroupActivation> act(m * blocks);
    const void* rows[3];
    const qdetail::GroupActivation* acts[3];
    for (std::size_t i = 0; i < m; ++i) {
        rows[i] = a.row(i);
        acts[i] = act.data() + i * blocks;
        qdetail::group_activations(g.type, rows[i], blocks, act.data() + i * blocks);
    }
    const qdetail::GroupKernel kernel = qdetail::group_kernel_for(g.type, static_cast<int>(m));
    for_unit_runs(pool, g.groups, blocks * g.block_bytes, 1, [&](std::size_t u0, std::size_t u1) {
        for (std::size_t u = u0; u < u1; ++u) group_into(g, kernel, u, rows, acts, m, out);
    });
}

// Many activation rows (a prompt) against a weight's rows interleaved by
// 16: a task takes a run of groups and meets every activation row with
// them, kGroupTileRows rows at a time, the rows in chunks that stay in the
// core's cache while the run's groups pass over them. Each activation row's
// block sums are made once per call.
void grouped_many_product(const qdetail::GroupedRows& g, const QuantizedRows& a, std::size_t m, runtime::ParallelPool& pool,
                          float* out) {
    constexpr std::size_t kTile = qdetail::kGroupTileRows;
    const std::size_t blocks = g.blocks, n = g.rows;
    // The caller's buffer, reused; the pool threads reach it through this
    // reference (by its own name each would reach a buffer of its own).
    thread_local std::vector<qdetail::GroupActivation> reused;
    std::vector<qdetail::GroupActivation>& act = reused;
    act.resize(m * blocks);
    pool.for_ranges(m, 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) qdetail::group_activations(g.type, a.row(i), blocks, act.data() + i * blocks);
    });
    qdetail::GroupKernel kernels[kTile + 1] = {};
    for (std::size_t r = 1; r <= kTile; ++r) kernels[r] = qdetail::group_kernel_for(g.type, static_cast<int>(r));
    // Groups per task: a few tasks per thread, at most four groups.
    const std::size_t per = std::clamp<std::size_t>(g.groups / (4 * pool.threads()), 1, 4);
    const std::size_t tasks = (g.groups + per - 1) / per;
    // Activation rows per chunk: about 256 KiB of them.
    const std::size_t chunk = std::max(kTile, (std::size_t{256} << 10) / std::max<std::size_t>(1, a.row_bytes) / kTile * kTile);
    pool.for_ranges(tasks, 1, [&](std::size_t tb, std::size_t te) {
        for (std::size_t t = tb; t < te; ++t) {
            const std::size_t u0 = t * per, u1 = std::min(g.groups, u0 + per);
            for (std::size_t c0 = 0; c0 < m; c0 += chunk) {
                const std::size_t c1 = std::min(m, c0 + chunk);
                for (std::size_t u = u0; u < u1; ++u)
                    for (std::size_t i = c0; i < c1; i += kTile) {
                        const std::size_t rows_here = std::min(kTile, c1 - i);
                        const void* rows[kTile];
                        const qdetail::GroupActivation* acts[kTile];
                        for (std::size_t j = 0; j < rows_here; ++j) {
                            rows[j] = a.row(i + j);
                            acts[j] = act.data() + (i + j) * blocks;
                        }
                        group_into(g, kernels[rows_here], u, rows, acts, rows_here, out + i * n);
                    }
            }
        }
    });
    // A long prompt's sums are not kept past its product.
    constexpr std::size_t kKeptBytes = 8 << 20;
    if (act.capacity() * sizeof(qdetail::GroupActivation) > kKeptBytes) act = {};
}

}  // namespace

bool dequantize_all_requested() {
    static const bool on = env_on("PV_DEQUANTIZE_ALL");
    return on;
}
bool dequantize_all_f16_requested() {
    static const bool on = env_on("PV_DEQUANTIZE_ALL_F16");
    return on;
}

Tensor qmatmul(const Tensor& x, const QTensor& w) { return qmatmul(x, w, runtime::parallel_pool()); }

namespace qdetail {

Tensor float_weight(const QTensor& w) {
    const DType d = w.dtype() == GgmlDType::F32 ? DType::F32 : w.dtype() == GgmlDType::F16 ? DType::F16 : DType::BF16;
    const std::span<const std::byte> b = w.bytes();
    return Tensor(Storage::borrow(d, b.data(), b.size(), w.storage(), w.device()), Layout(w.shape()));
}

Tensor quantized_product(const Tensor& x, const QTensor& w, runtime::ParallelPool& pool) {
    const std::size_t n = w.dims()[0], k = w.dims()[1];
    const Tensor xf = x.to_dtype(DType::F32).contiguous();
    const std::size_t m = xf.elem_count() / std::max<std::size_t>(1, k);
    std::vector<std::size_t> out_dims = x.dims();
    out_dims.back() = n;
    auto out = Storage::allocate(DType::F32, m * n);
    if (m > 0 && n > 0) {
        const GgmlDType act = ggml_vec_dot_type(w.dtype());
        const QuantizedRows a = quantize_rows(xf.data<float>(), m, k, act, pool);
        const VecDot dot = qdetail::vec_dot_for(w.dtype());
        const VecDot4 dot4 = qdetail::vec_dot4_for(w.dtype());
        const std::byte* wb = w.bytes().data();
        const std::size_t wrb = w.row_bytes();
        float* o = out->mutable_as<float>();
        const std::size_t per = rows_per_task(n, pool.threads(), m);
        const std::size_t tasks = (n + per - 1) / per;
        const SimdLevel level = simd_level();
        const bool many = m >= kManyRows && level >= SimdLevel::Avx2 && has_many_rows_kernel(w.dtype());
        // Reused (a prompt's products come one after another), and named by
        // a local reference so that the pool's tasks see this thread's copy.
        thread_local qdetail::ManyRowsActivations reused;
        qdetail::ManyRowsActivations& laid_out = reused;
        if (many) {
            qdetail::size_many_rows(w.dtype(), level, k, m, laid_out);
            if (laid_out.padded)
                pool.for_ranges(m, std::max<std::size_t>(1, 16384 / k), [&](std::size_t b, std::size_t e) {
                    qdetail::lay_out_many_rows(a.row(0), a.row_bytes, k, b, e, laid_out);
                });
        }
        // Weights of the types that have one are read from their rows
        // interleaved by 16 (the layout made here on the first product).
        const qdetail::GroupedRows* grouped = qdetail::grouped_rows(w, pool);
        if (many && grouped) {
            grouped_many_product(*grouped, a, m, pool, o);
        } else if (many) {
            pool.for_ranges(tasks, 1, [&](std::size_t b, std::size_t e) {
                for (std::size_t t = b; t < e; ++t) {
                    const std::size_t r0 = t * per, r1 = std::min(n, (t + 1) * per);
                    many_rows_product(w.dtype(), level, k, wb, wrb, r0, r1, a.row(0), a.row_bytes, m, laid_out, o, n, grouped);
                }
            });
        } else if (grouped) {
            grouped_product(*grouped, a, m, pool, o);
        } else {
            for_unit_runs(pool, n, wrb, 4, [&](std::size_t r0, std::size_t r1) { product_tile(dot, dot4, k, wb, wrb, r0, r1, a, m, o, n); });
        }
        // A long prompt's layout is not kept past its product.
        constexpr std::size_t kKeptBytes = 32 << 20;
        if (laid_out.q.capacity() > kKeptBytes) laid_out = qdetail::ManyRowsActivations();
    }
    return Tensor(std::move(out), Layout(Shape(std::move(out_dims))));
}

}  // namespace qdetail

Tensor qmatmul(const Tensor& x, const QTensor& w, runtime::ParallelPool& pool) {
    if (!x.defined() || !w.defined()) base::panic("undefined tensor passed to qmatmul");
    if (!x.device().is_cpu()) throw_no_device_implementation("qmatmul", x.device());
    if (!w.device().is_cpu()) throw_no_device_implementation("qmatmul", w.device());
    if (w.rank() != 2 || x.rank() == 0 || x.dims().back() != w.dims()[1]) throw_shape_mismatch("qmatmul", x.shape(), w.shape());
    const DType xd = x.dtype();
    if (xd != DType::F32 && xd != DType::F16 && xd != DType::BF16 && xd != DType::F64) throw_unsupported_dtype("qmatmul", xd);
    if (!is_quantized(w.dtype())) return linear(x.to_dtype(DType::F32), qdetail::float_weight(w));
    return qdetail::quantized_product(x, w, pool);
}

Tensor indexed_moe_forward(const QTensor& w, const Tensor& x, const Tensor& ids) {
    if (!w.defined() || !x.defined() || !ids.defined()) base::panic("undefined tensor passed to indexed_moe_forward");
    if (!x.device().is_cpu()) throw_no_device_implementation("indexed_moe_forward", x.device());
    if (!w.device().is_cpu()) throw_no_device_implementation("indexed_moe_forward", w.device());
    if (!is_quantized(w.dtype()))
        base::fail("indexed_moe_forward needs a block-quantised expert weight, got {}", ggml_dtype_name(w.dtype()));
    if (w.rank() != 3) base::fail("indexed_moe_forward expects a stacked expert weight [experts, n, k], got {}", w.shape().to_string());
    const std::size_t experts = w.dims()[0], n = w.dims()[1], k = w.dims()[2];
    if (x.rank() != 3 || x.dims()[2] != k) throw_shape_mismatch("indexed_moe_forward", x.shape(), w.shape());
    if (ids.rank() != 2 || ids.dims()[0] != x.dims()[0]) throw_shape_mismatch("indexed_moe_forward", x.shape(), ids.shape());
    const DType idt = ids.dtype();
    if (idt != DType::U8 && idt != DType::U32 && idt != DType::I32 && idt != DType::I64 && idt != DType::I16)
        throw_unsupported_dtype("indexed_moe_forward", idt);
    const std::size_t t = x.dims()[0], r = x.dims()[1], s = ids.dims()[1];
    if (r != 1 && r != s)
        base::fail("indexed_moe_forward expects x [t, 1, k] or [t, {}, k] for {} selected experts, got {}", s, s,
                   x.shape().to_string());
    const std::vector<std::int64_t> sel = ids.to_dtype(DType::I64).contiguous().to_vec<std::int64_t>();
    for (std::int64_t e : sel)
        if (e < 0 || static_cast<std::uint64_t>(e) >= experts)
            base::fail("expert id {} is outside the {} experts of a weight of shape {}", e, experts, w.shape().to_string());

    auto out = Storage::allocate(DType::F32, t * s * n);
    if (t * s > 0 && n > 0) {
        auto& pool = runtime::parallel_pool();
        const Tensor xf = x.to_dtype(DType::F32).contiguous();
        const GgmlDType act = ggml_vec_dot_type(w.dtype());
        const QuantizedRows a = quantize_rows(xf.data<float>(), t * r, k, act, pool);
        // Per expert, the (token, slot) pairs routed to it.
        std::vector<std::vector<std::size_t>> routed(experts);
        for (std::size_t p = 0; p < t * s; ++p) routed[static_cast<std::size_t>(sel[p])].push_back(p);
        const auto act_index = [&](std::size_t p) { return (p / s) * r + (r == 1 ? 0 : p % s); };
        const auto act_row = [&](std::size_t p) { return a.row(act_index(p)); };
        // An expert met by several rows (a prompt) takes the many-row kernel
        // over its rows gathered together, its results then scattered.
        const SimdLevel level = simd_level();
        const bool many_ok = level >= SimdLevel::Avx2 && has_many_rows_kernel(w.dtype());
        struct Gathered {
            std::vector<std::byte> rows;
            qdetail::ManyRowsActivations laid_out;
            std::vector<float> out;
        };
        std::vector<Gathered> gathered(experts);
        // The experts' rows interleaved by 16, where the type has that layout.
        const qdetail::GroupedRows* grouped = qdetail::grouped_rows(w, pool);
        std::vector<qdetail::GroupedRows> views(grouped ? experts : 0);
        for (std::size_t e = 0; e < views.size(); ++e)
            if (!routed[e].empty()) views[e] = grouped->matrix(e);
        for (std::size_t e = 0; e < experts; ++e) {
            const std::size_t c = routed[e].size();
            if (!many_ok || c < kManyRows) continue;
            Gathered& g = gathered[e];
            g.rows.resize(c * a.row_bytes);
            for (std::size_t i = 0; i < c; ++i) std::memcpy(g.rows.data() + i * a.row_bytes, act_row(routed[e][i]), a.row_bytes);
            qdetail::size_many_rows(w.dtype(), level, k, c, g.laid_out);
            if (g.laid_out.padded) qdetail::lay_out_many_rows(g.rows.data(), a.row_bytes, k, 0, c, g.laid_out);
            g.out.resize(c * n);
        }
        // Few-row experts against grouped rows: each activation row's sums
        // once, tasks in whole groups.
        constexpr std::size_t kRows = qdetail::kGroupRows;
        const std::size_t blocks = k / ggml_block_size(w.dtype());
        std::vector<qdetail::GroupActivation> group_act(grouped ? t * r * blocks : 0);
        if (grouped)
            for (std::size_t i = 0; i < t * r; ++i) qdetail::group_activations(w.dtype(), a.row(i), blocks, group_act.data() + i * blocks);
        const qdetail::GroupKernel group_kernel = grouped ? qdetail::group_kernel_for(w.dtype(), 1) : nullptr;
        struct Task {
            std::size_t expert, r0, r1;
        };
        std::vector<Task> tasks;
        // Whole groups of four rows (of 16 with grouped rows), for the kernels
        // that take several at a time.
        const std::size_t unit = grouped ? kRows : 4;
        const std::size_t per = std::max<std::size_t>(unit, rows_per_task(n, pool.threads(), 2) / unit * unit);
        for (std::size_t e = 0; e < experts; ++e) {
            if (routed[e].empty()) continue;
            for (std::size_t r0 = 0; r0 < n; r0 += per) tasks.push_back({e, r0, std::min(n, r0 + per)});
        }
        const VecDot dot = qdetail::vec_dot_for(w.dtype());
        const VecDot4 dot4 = qdetail::vec_dot4_for(w.dtype());
        const std::size_t wrb = w.row_bytes();
        const std::byte* wb = w.bytes().data();
        float* o = out->mutable_as<float>();
        pool.for_ranges(tasks.size(), 1, [&](std::size_t b, std::size_t end) {
            for (std::size_t ti = b; ti < end; ++ti) {
                const Task& task = tasks[ti];
                const std::byte* we = wb + task.expert * n * wrb;
                const std::vector<std::size_t>& pairs = routed[task.expert];
                Gathered& g = gathered[task.expert];
                const qdetail::GroupedRows* view = grouped ? &views[task.expert] : nullptr;
                if (!g.out.empty()) {
                    many_rows_product(w.dtype(), level, k, we, wrb, task.r0, task.r1, g.rows.data(), a.row_bytes, pairs.size(),
                                      g.laid_out, g.out.data(), n, view);
                    continue;
                }
                if (view) {
                    for (std::size_t u = task.r0 / kRows; u * kRows < task.r1; ++u)
                        for (std::size_t p : pairs) {
                            const std::size_t row = act_index(p);
                            const void* arow = a.row(row);
                            const qdetail::GroupActivation* act = group_act.data() + row * blocks;
                            float part[kRows];
                            group_kernel(view->group(u), blocks, &arow, &act, part, kRows);
                            std::memcpy(o + p * n + u * kRows, part, std::min(kRows, n - u * kRows) * sizeof(float));
                        }
                    continue;
                }
                std::size_t row = task.r0;
                float four[4];
                if (dot4)
                    for (; row + 4 <= task.r1; row += 4)
                        for (std::size_t p : pairs) {
                            dot4(k, we + row * wrb, wrb, act_row(p), four);
                            std::memcpy(o + p * n + row, four, sizeof(four));
                        }
                for (; row < task.r1; ++row)
                    for (std::size_t p : pairs) o[p * n + row] = dot(k, we + row * wrb, act_row(p));
            }
        });
        for (std::size_t e = 0; e < experts; ++e)
            for (std::size_t i = 0; i < gathered[e].out.size() / std::max<std::size_t>(1, n); ++i)
                std::memcpy(o + routed[e][i] * n, gathered[e].out.data() + i * n, n * sizeof(float));
    }
    return Tensor(std::move(out), Layout(Shape{t, s, n}));
}

}  // namespace tensor
