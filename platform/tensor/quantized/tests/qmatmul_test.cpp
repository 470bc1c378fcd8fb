// Quantised products against a naive F32 loop over the dequantised weight,
// on every kernel path, and the indexed expert product.

#include "platform/tensor/quantized/qmatmul.hpp"
#include "platform/tensor/quantized/linear.hpp"

#include "platform/tensor/quantized/gguf.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/gguf_writer/gguf_writer.hpp"
#include "tools/testing/testing.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/quantized/src/kernels.hpp"
#include "tools/testing/random_tensor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace tensor {
namespace {

using pv_testing::random_matrix;

// The activations are quantised to 8 bits per block: each value may move by
// up to one level of its block (1/127 of the block's largest magnitude), so
// out[i, r] may differ from the exact product by sum_j |w[r, j]| * level(i, j).
void expect_close_to_reference(const Tensor& got, const Tensor& x, const QTensor& w, const std::string& what) {
    const std::size_t k = w.dims()[1], n = w.dims()[0];
    const auto wf = w.dequantize().to_vec<float>();
    const auto xs = x.contiguous().to_vec<float>();
    const auto ys = got.to_vec<float>();
    const std::size_t m = xs.size() / k;
    const std::size_t bs = ggml_block_size(ggml_vec_dot_type(w.dtype()));
    ASSERT_EQ(ys.size(), m * n) << what;
    for (std::size_t i = 0; i < m; ++i) {
        std::vector<double> level(k);
        for (std::size_t b = 0; b < k; b += bs) {
            double amax = 0;
            for (std::size_t j = b; j < b + bs; ++j) amax = std::max(amax, std::fabs(static_cast<double>(xs[i * k + j])));
            for (std::size_t j = b; j < b + bs; ++j) level[j] = amax / 127 * 1.01;
        }
        for (std::size_t r = 0; r < n; ++r) {
            double exact = 0, bound = 1e-5;
            for (std::size_t j = 0; j < k; ++j) {
                exact += static_cast<double>(wf[r * k + j]) * xs[i * k + j];
                bound += std::fabs(static_cast<double>(wf[r * k + j])) * level[j];
            }
            ASSERT_NEAR(ys[i * n + r], exact, bound) << what << " row " << i << " col " << r;
        }
    }
}

struct ShapeCase {
    std::size_t m, n, k;
};

std::vector<ShapeCase> shapes_for(GgmlDType t) {
    // One and two rows of 130 weight rows: four weight rows at a time, the
    // rows split into several runs, and a remainder.
    // Many rows: whole tiles of four activation rows and a remainder, the
    // last group of 16 weight rows short, rows past one cache chunk.
    if (ggml_block_size(t) == 256)
        return {{1, 7, 256}, {5, 33, 768}, {3, 1, 512}, {1, 130, 512}, {2, 66, 768}, {11, 37, 512}, {4, 16, 256}, {902, 19, 256}};
    return {{1, 7, 32}, {5, 33, 96}, {2, 9, 288}, {4, 17, 512}, {1, 130, 64}, {3, 131, 96}, {11, 37, 64}};  // 130 and 131 rows: four weight rows at a time
}

const SimdLevel kLevels[] = {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512};
const char* level_name(SimdLevel l) { return l == SimdLevel::Portable ? "portable" : l == SimdLevel::Avx2 ? "avx2" : "avx512"; }

TEST(QMatMul, MatchesTheDequantisedProductOnEveryPath) {
    std::uint32_t seed = 1;
    for (GgmlDType t : kAllGgmlDTypes) {
        if (!is_quantized(t)) continue;
        for (const auto& s : shapes_for(t)) {
            const QTensor w = QTensor::quantize(random_matrix({s.n, s.k}, seed++), t);
            const Tensor x = random_matrix({s.m, s.k}, seed++);
            std::vector<float> portable;
            for (SimdLevel level : kLevels) {
                if (level > detected_simd_level()) continue;
                ScopedSimdLevel cap(level);
                const std::string what = std::string(ggml_dtype_name(t)) + " " + level_name(level) + " " +
                                         std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k);
                const Tensor y = qmatmul(x, w);
                ASSERT_EQ(y.shape(), (Shape{s.m, s.n})) << what;
                expect_close_to_reference(y, x, w, what);
                // The fast paths compute the same integer sums as the
                // portable one: only float rounding may differ.
                const auto v = y.to_vec<float>();
                if (level == SimdLevel::Portable) {
                    portable = v;
                } else {
                    for (std::size_t i = 0; i < v.size(); ++i)
                        ASSERT_NEAR(v[i], portable[i], 1e-4 * (1 + std::fabs(portable[i]))) << what << " at " << i;
                }
            }
        }
    }
}

// The vector activation quantisers give the portable levels byte for byte:
// random blocks, an all-zero block, a largest magnitude that appears with
// both signs (the first one sets the sign of the scale) and tiny values.
TEST(QMatMul, VectorActivationQuantisationMatchesThePortableBytes) {
    if (detected_simd_level() < SimdLevel::Avx2) GTEST_SKIP() << "no AVX2 on this processor";
    std::vector<float> x = random_matrix({1, 1024}, 31).to_vec<float>();
    std::fill(x.begin() + 256, x.begin() + 512, 0.0f);
    x[520] = -9.5f;
    x[530] = 9.5f;
    for (std::size_t j = 768; j < 1024; ++j) x[j] *= 1e-30f;
    for (GgmlDType act : {GgmlDType::Q8_0, GgmlDType::Q8K}) {
        const std::size_t bytes = ggml_row_bytes(act, x.size());
        std::vector<std::byte> want(bytes), got(bytes);
        qdetail::quantize_blocks(act, x.data(), want.data(), x.size(), nullptr);
        ScopedSimdLevel cap(SimdLevel::Avx2);
        qdetail::quantize_activations(act, x.data(), got.data(), x.size());
        for (std::size_t i = 0; i < bytes; ++i) ASSERT_EQ(got[i], want[i]) << ggml_dtype_name(act) << " byte " << i;
    }
}

TEST(QMatMul, LeadingAxesStridedInputsAndFloatWeights) {
    const QTensor w = QTensor::quantize(random_matrix({12, 256}, 3), GgmlDType::Q4K);
    const Tensor x = random_matrix({2, 3, 256}, 4);
    const Tensor y = qmatmul(x, w);
    ASSERT_EQ(y.shape(), (Shape{2, 3, 12}));
    expect_close_to_reference(y, x, w, "rank 3");
    const Tensor xt = random_matrix({256, 4}, 5).t();  // [4, 256], strided
    expect_close_to_reference(qmatmul(xt, w), xt, w, "strided");
    expect_close_to_reference(qmatmul(xt.to_dtype(DType::BF16), w), xt.to_dtype(DType::BF16).to_dtype(DType::F32), w, "bf16 input");
    // Float weights multiply without quantising the input.
    for (GgmlDType t : {GgmlDType::F32, GgmlDType::F16, GgmlDType::BF16}) {
        const QTensor fw = QTensor::quantize(random_matrix({5, 40}, 6), t);
        const Tensor fx = random_matrix({3, 40}, 7);
        const auto got = qmatmul(fx, fw).to_vec<float>();
        const auto ref = matmul(fx, fw.dequantize().t()).to_vec<float>();
        for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(got[i], ref[i], 1e-4) << ggml_dtype_name(t);
    }
    EXPECT_THROW(qmatmul(random_matrix({2, 128}, 8), w), base::Error);
    EXPECT_THROW(qmatmul(zeros(Shape{2, 256}, DType::I64), w), base::Error);
}

TEST(QMatMul, ThreadCountsGiveTheSameResult) {
    const QTensor w = QTensor::quantize(random_matrix({300, 512}, 9), GgmlDType::Q6K);
    const Tensor x = random_matrix({3, 512}, 10);
    runtime::ParallelPool one(1), three(3);
    const auto a = qmatmul(x, w, one).to_vec<float>();
    const auto b = qmatmul(x, w, three).to_vec<float>();
    EXPECT_EQ(a, b);
}

// Many activation rows against the interleaved rows: tasks of
// several groups (one thread) or of one (three threads), the last group
// short, give the same sums.
TEST(QMatMul, ManyRowThreadCountsGiveTheSameResult) {
    for (GgmlDType t : {GgmlDType::Q4_0, GgmlDType::Q8_0, GgmlDType::Q4K, GgmlDType::Q5K, GgmlDType::Q6K}) {
        const QTensor w = QTensor::quantize(random_matrix({130, 512}, 14), t);
        const Tensor x = random_matrix({9, 512}, 15);
        for (SimdLevel level : kLevels) {
            if (level > detected_simd_level()) continue;
            ScopedSimdLevel cap(level);
            runtime::ParallelPool one(1), three(3);
            const Tensor y = qmatmul(x, w, one);
            EXPECT_EQ(y.to_vec<float>(), qmatmul(x, w, three).to_vec<float>()) << ggml_dtype_name(t) << " " << level_name(level);
            expect_close_to_reference(y, x, w, std::string(ggml_dtype_name(t)) + " " + level_name(level));
        }
    }
}

// Pieces of a split weight multiply like the matching part of the whole.
TEST(QMatMul, RowAndColumnSplitWeights) {
    for (GgmlDType t : {GgmlDType::Q4_0, GgmlDType::Q5_1, GgmlDType::Q8_0, GgmlDType::Q3K, GgmlDType::Q4K, GgmlDType::Q6K}) {
        SCOPED_TRACE(ggml_dtype_name(t));
        const std::size_t k = 512, n = 20;
        const Tensor wf = random_matrix({n, k}, 11);
        const QTensor w = QTensor::quantize(wf, t);
        const Tensor x = random_matrix({3, k}, 12);
        const auto whole = qmatmul(x, w).to_vec<float>();
        const auto rows = w.split({7, 13}, 0);
        ASSERT_EQ(rows[1].shape(), (Shape{13, k}));
        EXPECT_TRUE(rows[0].storage() != w.storage() && rows[0].bytes().data() == w.bytes().data()) << "row pieces view the blocks";
        const auto top = qmatmul(x, rows[0]).to_vec<float>(), bottom = qmatmul(x, rows[1]).to_vec<float>();
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t r = 0; r < 7; ++r) ASSERT_EQ(top[i * 7 + r], whole[i * n + r]);
            for (std::size_t r = 0; r < 13; ++r) ASSERT_EQ(bottom[i * 13 + r], whole[i * n + 7 + r]);
        }
        // Along the last axis: the halves hold the first and last 256 columns.
        const auto cols = w.chunk(2, -1);
        const auto left = cols[0].dequantize().to_vec<float>(), all = w.dequantize().to_vec<float>();
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t j = 0; j < 256; ++j) ASSERT_EQ(left[r * 256 + j], all[r * k + j]);
        expect_close_to_reference(qmatmul(x.narrow(1, 256, 256), cols[1]), x.narrow(1, 256, 256), cols[1], "right half");
    }
    const QTensor q = QTensor::quantize(random_matrix({4, 512}, 13), GgmlDType::Q4K);
    EXPECT_THROW(q.split({100, 412}, 1), base::Error);  // not whole blocks
    EXPECT_THROW(q.split({1, 2}, 0), base::Error);      // sizes do not add up
    EXPECT_THROW(q.chunk(3, 0), base::Error);
}

TEST(QMatMul, ExpertStacksSplitAndRequantise) {
    const QTensor stacked = QTensor::quantize(random_matrix({3 * 8, 256}, 14), GgmlDType::Q4K).reshape(Shape{3, 8, 256});
    const auto experts = stacked.chunk(3, 0);
    const auto all = stacked.dequantize().to_vec<float>();
    for (std::size_t e = 0; e < 3; ++e) {
        ASSERT_EQ(experts[e].shape(), (Shape{1, 8, 256}));
        const auto v = experts[e].dequantize().to_vec<float>();
        for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], all[e * 8 * 256 + i]);
    }
    // The middle axis is copied out of every expert.
    const auto halves = stacked.split({3, 5}, 1);
    ASSERT_EQ(halves[1].shape(), (Shape{3, 5, 256}));
    const auto second = halves[1].dequantize().to_vec<float>();
    for (std::size_t e = 0; e < 3; ++e)
        for (std::size_t i = 0; i < 5 * 256; ++i) ASSERT_EQ(second[e * 5 * 256 + i], all[e * 8 * 256 + 3 * 256 + i]);
    const QTensor r = stacked.requantize(GgmlDType::Q8_0);
    EXPECT_EQ(r.dtype(), GgmlDType::Q8_0);
    const auto rv = r.dequantize().to_vec<float>();
    for (std::size_t i = 0; i < rv.size(); ++i) ASSERT_NEAR(rv[i], all[i], 0.05);
}

TEST(IndexedMoe, SelectedExpertsOnly) {
    const std::size_t experts = 4, n = 16, k = 256, t = 3, s = 2;
    const QTensor w = QTensor::quantize(random_matrix({experts * n, k}, 20), GgmlDType::Q4K).reshape(Shape{experts, n, k});
    const auto pieces = w.chunk(experts, 0);
    const std::vector<std::int64_t> sel = {0, 3, 2, 2, 1, 0};
    const Tensor ids = from_vector(sel, Shape{t, s});
    for (std::size_t r : {std::size_t{1}, s}) {
        SCOPED_TRACE(r);
        const Tensor x = random_matrix({t, r, k}, 21);
        const Tensor y = indexed_moe_forward(w, x, ids.to_dtype(DType::U32));
        ASSERT_EQ(y.shape(), (Shape{t, s, n}));
        const auto got = y.to_vec<float>();
        for (std::size_t i = 0; i < t; ++i) {
            for (std::size_t j = 0; j < s; ++j) {
                const QTensor we = pieces[static_cast<std::size_t>(sel[i * s + j])].reshape(Shape{n, k});
                const Tensor xi = x.narrow(0, i, 1).narrow(1, r == 1 ? 0 : j, 1).reshape({1, static_cast<std::int64_t>(k)});
                const auto ref = qmatmul(xi, we).to_vec<float>();
                for (std::size_t c = 0; c < n; ++c) ASSERT_EQ(got[(i * s + j) * n + c], ref[c]);
            }
        }
    }
    const Tensor x = random_matrix({t, 1, k}, 22);
    EXPECT_THROW(indexed_moe_forward(w, x, from_vector(std::vector<std::int64_t>{0, 4, 1, 1, 1, 1}, Shape{t, s})), base::Error);
    EXPECT_THROW(indexed_moe_forward(w, x, from_vector(std::vector<std::int64_t>{0, -1, 1, 1, 1, 1}, Shape{t, s})), base::Error);
    EXPECT_THROW(indexed_moe_forward(w, random_matrix({t, 3, k}, 23), ids), base::Error);
    const QTensor fw = QTensor::quantize(random_matrix({experts * n, k}, 24), GgmlDType::F16).reshape(Shape{experts, n, k});
    EXPECT_THROW(indexed_moe_forward(fw, x, ids), base::Error);
}

// Experts met by many rows (a prompt) take the many-row kernels over their
// gathered rows; one met by two rows takes the one-row kernels. Each result
// against the dequantised expert, on every level and weight kind.
TEST(IndexedMoe, ManyRowsPerExpertOnEveryPath) {
    const std::size_t experts = 3, n = 22, k = 512, t = 9, s = 2;
    // Expert 0: 9 rows, expert 1: 7, expert 2: 2.
    const std::vector<std::int64_t> sel = {0, 1, 1, 0, 0, 2, 1, 0, 0, 1, 0, 1, 2, 0, 1, 0, 0, 1};
    const Tensor ids = from_vector(sel, Shape{t, s});
    for (GgmlDType type : {GgmlDType::Q4K, GgmlDType::Q6K, GgmlDType::Q4_0, GgmlDType::Q8_0}) {
        const QTensor w = QTensor::quantize(random_matrix({experts * n, k}, 30), type).reshape(Shape{experts, n, k});
        const auto pieces = w.chunk(experts, 0);
        for (std::size_t r : {std::size_t{1}, s}) {
            const Tensor x = random_matrix({t, r, k}, 31);
            for (SimdLevel level : kLevels) {
                if (level > detected_simd_level()) continue;
                ScopedSimdLevel cap(level);
                const Tensor y = indexed_moe_forward(w, x, ids);
                for (std::size_t p = 0; p < t * s; ++p) {
                    const std::size_t i = p / s, j = p % s;
                    const std::string what = std::string(ggml_dtype_name(type)) + " " + level_name(level) + " r=" +
                                             std::to_string(r) + " pair " + std::to_string(p);
                    const QTensor we = pieces[static_cast<std::size_t>(sel[p])].reshape(Shape{n, k});
                    const Tensor xi = x.narrow(0, i, 1).narrow(1, r == 1 ? 0 : j, 1).reshape({1, static_cast<std::int64_t>(k)});
                    const Tensor yi = y.narrow(0, i, 1).narrow(1, j, 1).reshape({1, static_cast<std::int64_t>(n)}).contiguous();
                    expect_close_to_reference(yi, xi, we, what);
                }
            }
        }
    }
}

// The types whose few-row products read a copy of the rows interleaved 16
// by 16: the stored blocks stay as they were, copies share the layout, and a
// reshape between a stack of experts and one matrix (whose groups differ
// when the expert's rows are not a multiple of 16) still multiplies right
// after the other shape made its layout.
TEST(QMatMul, InterleavedRowsLeaveTheStoredBlocksAndServeTheirShapeOnly) {
    const std::size_t experts = 3, n = 22, k = 512;
    std::uint32_t seed = 500;
    for (GgmlDType t : {GgmlDType::Q4_0, GgmlDType::Q8_0, GgmlDType::Q4K, GgmlDType::Q5K, GgmlDType::Q6K}) {
        for (SimdLevel level : {SimdLevel::Avx2, SimdLevel::Avx512}) {
            if (level > detected_simd_level()) continue;
            ScopedSimdLevel cap(level);
            const std::string what = std::string(ggml_dtype_name(t)) + " " + level_name(level);
            const QTensor flat = QTensor::quantize(random_matrix({experts * n, k}, seed++), t);
            const std::vector<std::byte> stored(flat.bytes().begin(), flat.bytes().end());
            const QTensor copy = flat;
            const Tensor x = random_matrix({1, k}, seed++);
            expect_close_to_reference(qmatmul(x, flat), x, flat, what);
            EXPECT_EQ(copy.bytes().data(), flat.bytes().data()) << what;
            EXPECT_TRUE(std::equal(stored.begin(), stored.end(), copy.bytes().begin())) << what << ": stored blocks changed";
            EXPECT_EQ(qmatmul(x, copy).to_vec<float>(), qmatmul(x, flat).to_vec<float>()) << what;
            // The flat layout exists: the stack of the same blocks multiplies by expert.
            const QTensor stack = flat.reshape(Shape{experts, n, k});
            const Tensor ids = from_vector(std::vector<std::int64_t>{2, 0}, Shape{1, 2});
            const Tensor xs = x.reshape({1, 1, static_cast<std::int64_t>(k)});
            const auto y = indexed_moe_forward(stack, xs, ids).to_vec<float>();
            const auto all = qmatmul(x, flat).to_vec<float>();
            for (std::size_t j = 0; j < 2; ++j)
                for (std::size_t c = 0; c < n; ++c)
                    ASSERT_NEAR(y[j * n + c], all[(j == 0 ? 2 : 0) * n + c], 1e-4 * (1 + std::fabs(all[c]))) << what << " slot " << j;
            // And the other way round: a stack's layout first, then the flat view.
            const QTensor stack2 = QTensor::quantize(random_matrix({experts * n, k}, seed++), t).reshape(Shape{experts, n, k});
            (void)indexed_moe_forward(stack2, xs, ids);
            const QTensor flat2 = stack2.reshape(Shape{experts * n, k});
            expect_close_to_reference(qmatmul(x, flat2), x, flat2, what + " flat after stack");
        }
    }
}

// A weight mapped from a file gives its pages back once its interleaved copy
// is made: what it holds reads back from the file unchanged, and products
// and lookups still see the same numbers.
TEST(QMatMul, MappedWeightsReadBackTheSameAfterTheirCopyIsMade) {
    pv_testing::TempDir dir;
    std::uint32_t seed = 700;
    for (GgmlDType t : {GgmlDType::Q4_0, GgmlDType::Q8_0, GgmlDType::Q4K, GgmlDType::Q5K, GgmlDType::Q6K}) {
        const std::size_t n = 40, k = 4096;  // many whole pages
        const QTensor owned = QTensor::quantize(random_matrix({n, k}, seed++), t);
        const std::string file = std::string(ggml_dtype_name(t)) + ".gguf";
        gguf_writer::GgufWriter writer;
        writer.add_tensor("w", owned);
        writer.write(dir / file);
        const GgufFile f(dir / file);
        const QTensor mapped = f.tensor("w");
        ASSERT_FALSE(mapped.storage()->writable());
        const Tensor x = random_matrix({2, k}, seed++);
        const auto before = qmatmul(x, owned).to_vec<float>();
        EXPECT_EQ(qmatmul(x, mapped).to_vec<float>(), before) << ggml_dtype_name(t);
        ASSERT_EQ(mapped.bytes().size(), owned.bytes().size());
        EXPECT_TRUE(std::equal(owned.bytes().begin(), owned.bytes().end(), mapped.bytes().begin())) << ggml_dtype_name(t);
        EXPECT_EQ(mapped.dequantize().to_vec<float>(), owned.dequantize().to_vec<float>()) << ggml_dtype_name(t);
        EXPECT_EQ(qmatmul(x, mapped).to_vec<float>(), before) << ggml_dtype_name(t);
        const Tensor many = random_matrix({9, k}, seed++);
        EXPECT_EQ(qmatmul(many, mapped).to_vec<float>(), qmatmul(many, owned).to_vec<float>()) << ggml_dtype_name(t);
        // Row pieces are windows into the same file.
        const auto pieces = f.tensor("w").split({16, 24}, 0), owned_pieces = owned.split({16, 24}, 0);
        for (std::size_t p = 0; p < 2; ++p) {
            EXPECT_EQ(qmatmul(x, pieces[p]).to_vec<float>(), qmatmul(x, owned_pieces[p]).to_vec<float>()) << ggml_dtype_name(t);
            EXPECT_EQ(pieces[p].dequantize().to_vec<float>(), owned_pieces[p].dequantize().to_vec<float>()) << ggml_dtype_name(t);
        }
    }
}

// Q8_0 weights may hold -128, which the quantiser never writes but other
// files can: its magnitude (128) must stay exact on every path, one row and
// many rows at a time.
TEST(QMatMul, Q8WeightsHoldingTheLowestLevel) {
    const std::size_t n = 6, k = 96;
    std::vector<std::byte> blocks(ggml_row_bytes(GgmlDType::Q8_0, k) * n);
    for (std::size_t b = 0; b < n * k / 32; ++b) {
        std::byte* blk = blocks.data() + b * 34;
        const std::uint16_t d = 0x2c00;  // 1/16 in F16
        std::memcpy(blk, &d, 2);
        for (int j = 0; j < 32; ++j) blk[2 + j] = std::byte(static_cast<std::uint8_t>(j % 3 == 0 ? 0x80 : (j % 3 == 1 ? 0x7f : 0x05)));
    }
    const QTensor w = QTensor::from_bytes(GgmlDType::Q8_0, Shape{n, k}, blocks.data(), blocks.size());
    for (std::size_t m : {1, 5})
        for (SimdLevel level : kLevels) {
            if (level > detected_simd_level()) continue;
            ScopedSimdLevel cap(level);
            const Tensor x = random_matrix({m, k}, 400 + static_cast<std::uint32_t>(m));
            expect_close_to_reference(qmatmul(x, w), x, w, std::string(level_name(level)) + " m=" + std::to_string(m));
        }
}

// ---- linear -------------------------------------------------------------------

// y = x·wᵀ + bias in F64 from the values as stored, and the bound of F32
// accumulation plus one rounding to the output dtype.
void expect_linear_close(const Tensor& got, const Tensor& x, const Tensor& w, const Tensor& bias, const std::string& what) {
    const std::size_t n = w.dims()[0], k = w.dims()[1], m = x.elem_count() / k;
    ASSERT_EQ(got.dtype(), x.dtype()) << what;
    ASSERT_EQ(got.dims().back(), n) << what;
    const auto xs = x.to_dtype(DType::F32).contiguous().to_vec<float>();
    const auto ws = w.to_dtype(DType::F32).contiguous().to_vec<float>();
    const auto bs = bias.defined() ? bias.to_dtype(DType::F32).to_vec<float>() : std::vector<float>(n, 0.f);
    const auto ys = got.to_dtype(DType::F32).contiguous().to_vec<float>();
    const double round = x.dtype() == DType::BF16 ? 1.0 / 256 : x.dtype() == DType::F16 ? 1.0 / 2048 : 0.0;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t r = 0; r < n; ++r) {
            double exact = bs[r], mag = std::fabs(bs[r]);
            for (std::size_t j = 0; j < k; ++j) {
                exact += static_cast<double>(xs[i * k + j]) * ws[r * k + j];
                mag += std::fabs(static_cast<double>(xs[i * k + j]) * ws[r * k + j]);
            }
            ASSERT_NEAR(ys[i * n + r], exact, 1e-6 + 2e-6 * mag + round * std::fabs(exact)) << what << " at " << i << ", " << r;
        }
}

// Every float weight dtype, laid out row-major, transposed (a view of a
// [k, n] matrix) and as a window into a memory-mapped file, against F32 and
// BF16 activations, a few rows (the decoding kernels) and more (the tiles),
// on every processor level.
TEST(Linear, FloatWeightsMatchTheF64Product) {
    pv_testing::TempDir dir;
    struct Case {
        std::size_t m, n, k;
    };
    // The many-row panels: tiles of 64 weight rows, 256 columns a panel,
    // register blocks of 6 activation rows, and activation rows split over
    // tasks past 192.
    const Case shapes[] = {{1, 13, 37}, {1, 301, 67}, {3, 70, 1027}, {4, 5, 16}, {6, 33, 129}, {17, 40, 64},
                           {9, 130, 517}, {197, 70, 300}};
    std::uint32_t seed = 100;
    for (DType wd : {DType::F32, DType::F16, DType::BF16}) {
        for (const Case& s : shapes) {
            const Tensor rowmajor = random_matrix({s.n, s.k}, seed++).to_dtype(wd);
            const Tensor transposed = random_matrix({s.k, s.n}, seed++).to_dtype(wd).t();
            save_safetensors({{"w", rowmajor}}, dir / "w.safetensors");
            const MmapedSafetensors file(dir / "w.safetensors");
            const Tensor mapped = file.load("w");
            ASSERT_FALSE(mapped.storage().writable()) << "a window into the map";
            const Tensor bias = random_matrix({s.n}, seed++);
            const Tensor x = random_matrix({s.m, s.k}, seed++);
            const std::pair<const char*, Tensor> weights[] = {{"row-major", rowmajor}, {"transposed", transposed}, {"mapped", mapped}};
            for (SimdLevel level : kLevels) {
                if (level > detected_simd_level()) continue;
                ScopedSimdLevel cap(level);
                for (const auto& [layout, w] : weights)
                    for (DType xd : {DType::F32, DType::BF16}) {
                        const std::string what = std::string(dtype_name(wd)) + " " + layout + " x " + std::string(dtype_name(xd)) + " " +
                                                 level_name(level) + " " + std::to_string(s.m) + "x" + std::to_string(s.n) +
                                                 "x" + std::to_string(s.k);
                        const Tensor xx = x.to_dtype(xd);
                        expect_linear_close(linear(xx, w), xx, w, Tensor(), what);
                        expect_linear_close(linear(xx, w, bias), xx, w, bias, what + " with bias");
                    }
            }
        }
    }
}

// Block-quantised weights, owned and mapped from a GGUF file, against the
// dequantise-then-multiply product: odd row counts around the tile sizes.
TEST(Linear, QuantisedWeightsMatchTheDequantisedProduct) {
    pv_testing::TempDir dir;
    std::uint32_t seed = 200;
    for (GgmlDType t : kAllGgmlDTypes) {
        if (!is_quantized(t)) continue;
        const std::size_t k = ggml_block_size(t) == 256 ? 768 : 160, n = 45;
        const QTensor owned = QTensor::quantize(random_matrix({n, k}, seed++), t);
        gguf_writer::GgufWriter writer;
        writer.add_tensor("w", owned);
        writer.write(dir / "w.gguf");
        const GgufFile file(dir / "w.gguf");
        const QTensor mapped = file.tensor("w");
        const Tensor bias = random_matrix({n}, seed++);
        for (std::size_t m : {1, 3, 5, 8, 19, 33}) {
            const Tensor x = random_matrix({m, k}, seed++);
            std::vector<float> portable;
            for (SimdLevel level : kLevels) {
                if (level > detected_simd_level()) continue;
                ScopedSimdLevel cap(level);
                const std::string what = std::string(ggml_dtype_name(t)) + " " + level_name(level) + " m=" + std::to_string(m);
                const Tensor y = linear(x, owned);
                expect_close_to_reference(y, x, owned, what);
                const auto v = y.to_vec<float>();
                EXPECT_EQ(linear(x, mapped).to_vec<float>(), v) << what << " mapped";
                if (level == SimdLevel::Portable) {
                    portable = v;
                } else {
                    for (std::size_t i = 0; i < v.size(); ++i)
                        ASSERT_NEAR(v[i], portable[i], 1e-4 * (1 + std::fabs(portable[i]))) << what << " at " << i;
                }
                if (m == 3) {
                    const auto with_bias = linear(x, owned, bias).to_vec<float>(), b = bias.to_vec<float>();
                    for (std::size_t i = 0; i < v.size(); ++i) ASSERT_FLOAT_EQ(with_bias[i], v[i] + b[i % n]) << what;
                    const Tensor yb = linear(x.to_dtype(DType::BF16), owned);
                    ASSERT_EQ(yb.dtype(), DType::BF16) << what;
                    expect_close_to_reference(yb.to_dtype(DType::F32), x.to_dtype(DType::BF16).to_dtype(DType::F32), owned, what + " bf16");
                }
            }
        }
    }
}

TEST(Linear, RefusesMismatchedShapesAndDtypes) {
    const Tensor w = random_matrix({4, 8}, 300);
    const QTensor q = QTensor::quantize(random_matrix({4, 32}, 301), GgmlDType::Q8_0);
    EXPECT_THROW(linear(random_matrix({2, 7}, 302), w), base::Error);
    EXPECT_THROW(linear(random_matrix({2, 8}, 303), w, random_matrix({5}, 304)), base::Error);
    EXPECT_THROW(linear(random_matrix({2, 8}, 305).to_dtype(DType::F64), w), base::Error);
    EXPECT_THROW(linear(random_matrix({2, 8}, 306), w.to_dtype(DType::I64)), base::Error);
    EXPECT_THROW(linear(random_matrix({2, 33}, 307), q), base::Error);
    EXPECT_THROW(linear(random_matrix({2, 32}, 308), q, random_matrix({3}, 309)), base::Error);
    EXPECT_EQ(linear(zeros(Shape{0, 8}), w).shape(), (Shape{0, 4}));
}

}  // namespace
}  // namespace tensor
