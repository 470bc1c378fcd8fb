// Batched matrix products: F32/F64 through OpenBLAS, 16-bit floats through
// the BF16 kernel or F32 tiles, and our own kernel inside pool tasks (where
// OpenBLAS must not run).

#include "platform/tensor/matmul.hpp"

#include "platform/tensor/src/internal.hpp"
#include "platform/tensor/src/matmul_internal.hpp"

#include <cblas.h>

#include <mutex>

namespace tensor {
namespace detail {

void init_blas_threads() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(static_cast<int>(runtime::parallel_pool().threads())); });
}

namespace {

// C[m, n] (row-major, ldc = n) = A B with element strides for both operands.
template <typename T>
void gemm_portable(std::size_t m, std::size_t n, std::size_t k, const T* a, std::size_t a_rs, std::size_t a_cs,
                   const T* b, std::size_t b_rs, std::size_t b_cs, T* c) {
    std::vector<T> packed;
    if (b_cs != 1) {
        packed.resize(k * n);
        for (std::size_t p = 0; p < k; ++p)
            for (std::size_t j = 0; j < n; ++j) packed[p * n + j] = b[p * b_rs + j * b_cs];
        b = packed.data();
        b_rs = n;
    }
    for (std::size_t i = 0; i < m; ++i) {
        T* cr = c + i * n;
        std::fill(cr, cr + n, T(0));
        for (std::size_t p = 0; p < k; ++p) {
            const T av = a[i * a_rs + p * a_cs];
            const T* br = b + p * b_rs;
            for (std::size_t j = 0; j < n; ++j) cr[j] += av * br[j];
        }
    }
}

}  // namespace

MatrixOperand matrix_operand(const Tensor& t) {
    const std::size_t r = t.rank();
    const std::size_t rows = t.dims()[r - 2], cols = t.dims()[r - 1];
    const std::size_t rs = t.strides()[r - 2], cs = t.strides()[r - 1];
    MatrixOperand op;
    op.tensor = t;
    const std::size_t row_ld = rows <= 1 ? std::max<std::size_t>(cols, 1) : rs;
    const std::size_t col_ld = cols <= 1 ? std::max<std::size_t>(rows, 1) : cs;
    if ((cs == 1 || cols <= 1) && row_ld >= std::max<std::size_t>(cols, 1)) {
        op.ld = row_ld;
    } else if ((rs == 1 || rows <= 1) && col_ld >= std::max<std::size_t>(rows, 1)) {
        op.transposed = true;
        op.ld = col_ld;
    } else {
        op.tensor = t.contiguous();
        op.ld = std::max<std::size_t>(cols, 1);
    }
    return op;
}

namespace {
std::vector<std::size_t> batch_offsets(const Tensor& t) {
    const std::size_t lead = t.rank() - 2;
    std::size_t batch = 1;
    for (std::size_t i = 0; i < lead; ++i) batch *= t.dims()[i];
    std::vector<std::size_t> off(batch);
    for (std::size_t bi = 0; bi < batch; ++bi) {
        std::size_t rest = bi, o = t.layout().start_offset();
        for (std::size_t d = lead; d-- > 0;) {
            o += (rest % t.dims()[d]) * t.strides()[d];
            rest /= t.dims()[d];
        }
        off[bi] = o;
    }
    return off;
}

}  // namespace

MatmulPlan plan_matmul(const Tensor& a, const Tensor& b) {
    constexpr std::string_view op = "matmul";
    require_binary(op, a, b);
    if (a.rank() < 2 || b.rank() < 2 || a.dims()[a.rank() - 1] != b.dims()[b.rank() - 2])
        throw_shape_mismatch(op, a.shape(), b.shape());
    const std::size_t m = a.dims()[a.rank() - 2], k = a.dims()[a.rank() - 1], n = b.dims()[b.rank() - 1];
    const Shape la(std::vector<std::size_t>(a.dims().begin(), a.dims().end() - 2));
    const Shape lb(std::vector<std::size_t>(b.dims().begin(), b.dims().end() - 2));
    Shape lead;
    try {
        lead = broadcast_shapes(op, la, lb);
    } catch (const base::Error&) {
        throw_shape_mismatch(op, a.shape(), b.shape());
    }
    std::vector<std::size_t> da = lead.dims(), db = lead.dims(), dout = lead.dims();
    da.insert(da.end(), {m, k});
    db.insert(db.end(), {k, n});
    dout.insert(dout.end(), {m, n});
    MatmulPlan p;
    p.m = m;
    p.n = n;
    p.k = k;
    p.a = matrix_operand(a.broadcast_as(Shape(da)));
    p.b = matrix_operand(b.broadcast_as(Shape(db)));
    p.a_off = batch_offsets(p.a.tensor);
    p.b_off = batch_offsets(p.b.tensor);
    p.out_shape = Shape(dout);
    return p;
}

namespace {

template <typename T>
void run_gemm(const MatmulPlan& p, const T* a, const T* b, T* c) {
    const std::size_t batch = p.a_off.size();
    const std::size_t a_rs = p.a.transposed ? 1 : p.a.ld, a_cs = p.a.transposed ? p.a.ld : 1;
    const std::size_t b_rs = p.b.transposed ? 1 : p.b.ld, b_cs = p.b.transposed ? p.b.ld : 1;
    const std::size_t per = p.m * p.n;
    if (per == 0 || batch == 0) return;
    if (p.k == 0) {
        std::fill(c, c + per * batch, T(0));
        return;
    }
    auto& pool = runtime::parallel_pool();
    const bool small = p.m * p.n * p.k <= (1u << 18);
    if (runtime::ParallelPool::on_pool_thread() || (small && batch >= pool.threads())) {
        // Batches of small products: one product per pool task, on our kernel.
        parallel_for(batch, grain_for(p.m * p.n * p.k), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                gemm_portable<T>(p.m, p.n, p.k, a + p.a_off[i], a_rs, a_cs, b + p.b_off[i], b_rs, b_cs, c + i * per);
        });
        return;
    }
    init_blas_threads();
    const auto ta = p.a.transposed ? CblasTrans : CblasNoTrans;
    const auto tb = p.b.transposed ? CblasTrans : CblasNoTrans;
    const int M = static_cast<int>(p.m), N = static_cast<int>(p.n), K = static_cast<int>(p.k);
    for (std::size_t i = 0; i < batch; ++i) {
        if constexpr (std::is_same_v<T, float>)
            cblas_sgemm(CblasRowMajor, ta, tb, M, N, K, 1.0f, a + p.a_off[i], static_cast<int>(p.a.ld),
                        b + p.b_off[i], static_cast<int>(p.b.ld), 0.0f, c + i * per, N);
        else
            cblas_dgemm(CblasRowMajor, ta, tb, M, N, K, 1.0, a + p.a_off[i], static_cast<int>(p.a.ld),
                        b + p.b_off[i], static_cast<int>(p.b.ld), 0.0, c + i * per, N);
    }
}

}  // namespace



}  // namespace detail

Tensor matmul(const Tensor& a, const Tensor& b) {
    using namespace detail;
    const MatmulPlan p = plan_matmul(a, b);
    switch (a.dtype()) {
        case DType::F32: {
            Tensor out = empty(p.out_shape, DType::F32);
            run_gemm<float>(p, reinterpret_cast<const float*>(p.a.tensor.storage().data()),
                            reinterpret_cast<const float*>(p.b.tensor.storage().data()), out_data<float>(out));
            return out;
        }
        case DType::F64: {
            Tensor out = empty(p.out_shape, DType::F64);
            run_gemm<double>(p, reinterpret_cast<const double*>(p.a.tensor.storage().data()),
                             reinterpret_cast<const double*>(p.b.tensor.storage().data()), out_data<double>(out));
            return out;
        }
        case DType::BF16:
            if (Tensor out = matmul_bf16_native(p); out.defined()) return out;
            [[fallthrough]];
        case DType::F16: {
            // F32 tiles: convert, multiply, round back once.
            const Tensor af = a.to_dtype(DType::F32), bf = b.to_dtype(DType::F32);
            return matmul(af, bf).to_dtype(a.dtype());
        }
        default: throw_unsupported_dtype("matmul", a.dtype());
    }
}

}  // namespace tensor
