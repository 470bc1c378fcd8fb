// Block types: sizes, known bit patterns, and quantise -> dequantise error
// bounds on random and adversarial rows, with and without importance.

#include "platform/tensor/quantized/qtensor.hpp"
#include "platform/tensor/quantized/src/blocks.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/cpu_features.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace tensor {
namespace {

using namespace qdetail;

struct SizeCase {
    GgmlDType type;
    const char* name;
    std::size_t block, bytes;
    std::uint32_t gguf_id;
};

TEST(GgmlDType, SizesNamesAndFileIds) {
    const SizeCase cases[] = {
        {GgmlDType::F32, "F32", 1, 4, 0},       {GgmlDType::F16, "F16", 1, 2, 1},
        {GgmlDType::BF16, "BF16", 1, 2, 30},    {GgmlDType::Q4_0, "Q4_0", 32, 18, 2},
        {GgmlDType::Q4_1, "Q4_1", 32, 20, 3},   {GgmlDType::Q5_0, "Q5_0", 32, 22, 6},
        {GgmlDType::Q5_1, "Q5_1", 32, 24, 7},   {GgmlDType::Q8_0, "Q8_0", 32, 34, 8},
        {GgmlDType::Q8_1, "Q8_1", 32, 36, 9},   {GgmlDType::Q2K, "Q2K", 256, 84, 10},
        {GgmlDType::Q3K, "Q3K", 256, 110, 11},  {GgmlDType::Q4K, "Q4K", 256, 144, 12},
        {GgmlDType::Q5K, "Q5K", 256, 176, 13},  {GgmlDType::Q6K, "Q6K", 256, 210, 14},
        {GgmlDType::Q8K, "Q8K", 256, 292, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ggml_block_size(c.type), c.block);
        EXPECT_EQ(ggml_type_size(c.type), c.bytes);
        EXPECT_EQ(ggml_dtype_name(c.type), c.name);
        EXPECT_EQ(gguf_type_id(c.type), c.gguf_id);
        EXPECT_EQ(ggml_dtype_from_gguf_id(c.gguf_id), c.type);
    }
    EXPECT_EQ(supported_ggml_dtypes_text(), "F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1, Q2K, Q3K, Q4K, Q5K, Q6K, Q8K");
    for (std::uint32_t id : {4u, 5u, 16u, 23u, 28u, 39u, 1000u}) EXPECT_FALSE(ggml_dtype_from_gguf_id(id)) << id;
    EXPECT_EQ(gguf_type_id_name(16), "IQ2_XXS");
    // A 4096 x 4096 Q4K tensor: 65536 blocks of 144 bytes.
    EXPECT_EQ(ggml_storage_size(GgmlDType::Q4K, Shape{4096, 4096}), 9437184u);
    EXPECT_THROW(ggml_storage_size(GgmlDType::Q4_0, Shape{100}), base::Error);
}

// Dequantisation of hand-made blocks: the value order of each layout.
TEST(GgmlDType, KnownBlocksDequantize) {
    {
        BlockQ4_0 b{};
        b.d = to_fp16(0.5f);
        for (int j = 0; j < 16; ++j) b.qs[j] = static_cast<std::uint8_t>(j | ((15 - j) << 4));
        float y[32];
        dequantize_row(GgmlDType::Q4_0, &b, y, 32);
        for (int j = 0; j < 16; ++j) {
            EXPECT_EQ(y[j], (j - 8) * 0.5f);
            EXPECT_EQ(y[j + 16], (7 - j) * 0.5f);
        }
    }
    {
        BlockQ5_1 b{};
        b.d = to_fp16(1.0f);
        b.m = to_fp16(-2.0f);
        std::memset(b.qs, 0x21, 16);             // low nibble 1, high nibble 2
        const std::uint32_t qh = 0x80000001u;  // fifth bit of value 0 and value 31
        std::memcpy(b.qh, &qh, 4);
        float y[32];
        dequantize_row(GgmlDType::Q5_1, &b, y, 32);
        EXPECT_EQ(y[0], 17 - 2.0f);
        EXPECT_EQ(y[1], 1 - 2.0f);
        EXPECT_EQ(y[16], 2 - 2.0f);
        EXPECT_EQ(y[31], 18 - 2.0f);
    }
    {
        // Q4K: group 0 scale 1 min 0, group 5 scale 2 (high bits in byte 1) min 3.
        BlockQ4K b{};
        b.d = to_fp16(1.0f);
        b.dmin = to_fp16(1.0f);
        b.scales[0] = 1;
        b.scales[9] = static_cast<std::uint8_t>(2 | (3 << 4));
        b.qs[0] = 0x5A;   // value 0 = 10, value 32 = 5
        b.qs[32] = 0x07;  // value 64 = 7 (group 2, scale 0)
        b.qs[64] = 0x90;  // value 128 = 0, value 160 = 9 (group 5)
        float y[256];
        dequantize_row(GgmlDType::Q4K, &b, y, 256);
        EXPECT_EQ(y[0], 10.f);
        EXPECT_EQ(y[32], 0.f);  // group 1 has scale 0
        EXPECT_EQ(y[64], 0.f);
        EXPECT_EQ(y[160], 2 * 9 - 3.f);
        EXPECT_EQ(y[161], -3.f);
    }
    {
        // Q6K: value 0 low nibble 1 + high bits 1 -> 17 - 32; value 96 from the high nibble of ql[32].
        BlockQ6K b{};
        b.d = to_fp16(1.0f);
        for (int g = 0; g < 16; ++g) b.scales[g] = static_cast<std::int8_t>(g + 1);
        std::memset(b.ql, 0x00, sizeof(b.ql));
        std::memset(b.qh, 0xAA, sizeof(b.qh));  // every 2-bit high field = 2 -> +32
        b.ql[0] = 0x01;
        b.ql[32] = 0x30;
        float y[256];
        dequantize_row(GgmlDType::Q6K, &b, y, 256);
        EXPECT_EQ(y[0], 1 * (1 + 32 - 32));
        EXPECT_EQ(y[32], 3 * (0 + 32 - 32));
        EXPECT_EQ(y[96], 7 * (3 + 32 - 32));
        EXPECT_EQ(y[255], 16 * 0.f);
    }
    {
        BlockQ8K b{};
        b.d = 0.25f;
        for (int j = 0; j < 256; ++j) b.qs[j] = static_cast<std::int8_t>(j - 128);
        float y[256];
        dequantize_row(GgmlDType::Q8K, &b, y, 256);
        EXPECT_EQ(y[0], -32.f);
        EXPECT_EQ(y[255], 127 * 0.25f);
    }
}

// The largest error a value may carry, as a fraction of its block's range
// (the larger of max - min and the largest magnitude): half a level for the
// rounding types, a whole level for the symmetric ones whose extreme value
// sits on the lowest level (its mirror is clipped), a little more for the K
// types whose group scales are themselves quantised.
double error_bound(GgmlDType t) {
    switch (t) {
        case GgmlDType::F32: return 0;
        case GgmlDType::F16: return 1.0 / 2048;
        case GgmlDType::BF16: return 1.0 / 256;
        case GgmlDType::Q8_0:
        case GgmlDType::Q8_1: return 0.5 / 127 * 1.01;
        case GgmlDType::Q8K: return 0.5 / 127 * 1.01;
        case GgmlDType::Q6K: return 1.0 / 60;
        case GgmlDType::Q5_0: return 1.0 / 31 * 1.01;
        case GgmlDType::Q5_1: return 0.5 / 31 * 1.01;
        case GgmlDType::Q5K: return 1.0 / 34;
        case GgmlDType::Q4_0: return 1.0 / 15 * 1.01;
        case GgmlDType::Q4_1: return 0.5 / 15 * 1.01;
        case GgmlDType::Q4K: return 1.0 / 18;
        case GgmlDType::Q3K: return 1.0 / 7;
        case GgmlDType::Q2K: return 1.0 / 4.5;
    }
    return 0;
}

std::vector<float> random_row(std::size_t n, std::uint32_t seed, float lo, float hi) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

struct RowCase {
    const char* name;
    std::vector<float> values;
};

std::vector<RowCase> row_cases() {
    const std::size_t n = 1024;
    std::vector<RowCase> cases;
    cases.push_back({"uniform", random_row(n, 1, -1.f, 1.f)});
    {
        std::mt19937 g(2);
        std::normal_distribution<float> d(0.f, 3.f);
        std::vector<float> v(n);
        for (auto& x : v) x = d(g);
        cases.push_back({"normal", v});
    }
    cases.push_back({"zeros", std::vector<float>(n, 0.f)});
    {
        auto v = random_row(n, 3, -0.01f, 0.01f);
        v[5] = 1e4f;
        v[700] = -3e4f;
        cases.push_back({"one huge value", v});
    }
    cases.push_back({"negative only", random_row(n, 4, -5.f, -1.f)});
    cases.push_back({"positive only", random_row(n, 5, 2.f, 3.f)});
    cases.push_back({"constant", std::vector<float>(n, 0.75f)});
    return cases;
}

void check_round_trip(GgmlDType t, const std::vector<float>& x, const std::vector<float>* importance) {
    const Tensor src = from_vector(x, Shape{2, x.size() / 2});
    const QTensor q = QTensor::quantize(src, t, importance);
    ASSERT_EQ(q.size_in_bytes(), ggml_storage_size(t, src.shape()));
    const std::vector<float> y = q.dequantize().to_vec<float>();
    const std::size_t bs = ggml_block_size(t) == 1 ? 32 : ggml_block_size(t);
    for (std::size_t b0 = 0; b0 < x.size(); b0 += bs) {
        const auto [lo, hi] = std::minmax_element(x.begin() + b0, x.begin() + b0 + bs);
        const double range = std::max<double>({*hi - *lo, std::fabs(*hi), std::fabs(*lo)});
        // Scales and mins are stored in half precision: up to 2^-11 of the
        // extreme value each.
        const double amax = std::max(std::fabs(*hi), std::fabs(*lo));
        const double bound = error_bound(t) * range + (is_quantized(t) ? amax / 1024 : 0) + 1e-30;
        for (std::size_t i = b0; i < b0 + bs; ++i) {
            ASSERT_LE(std::fabs(static_cast<double>(y[i]) - x[i]), bound)
                << ggml_dtype_name(t) << " value " << i << ": " << x[i] << " came back as " << y[i];
        }
    }
}

TEST(Quantize, RoundTripErrorWithinTheFormatsBound) {
    for (const auto& c : row_cases()) {
        for (GgmlDType t : kAllGgmlDTypes) {
            SCOPED_TRACE(std::string(c.name) + " " + std::string(ggml_dtype_name(t)));
            check_round_trip(t, c.values, nullptr);
        }
    }
}

TEST(Quantize, ZerosStayExactlyZero) {
    const std::vector<float> zeros(512, 0.f);
    for (GgmlDType t : kAllGgmlDTypes) {
        const auto y = QTensor::quantize(from_vector(zeros, Shape{512}), t).dequantize().to_vec<float>();
        for (float v : y) ASSERT_EQ(v, 0.f) << ggml_dtype_name(t);
    }
}

// Importance shifts precision to the columns that matter: their weighted
// error must not be worse than without it, and every value stays in bound.
TEST(Quantize, ImportanceWeightedQuantisationFavoursImportantColumns) {
    const std::size_t k = 512;
    std::vector<float> importance(k);
    for (std::size_t i = 0; i < k; ++i) importance[i] = (i % 7 == 0) ? 50.f : 0.1f;
    const auto x = random_row(8 * k, 11, -1.f, 1.f);
    const Tensor src = from_vector(x, Shape{8, k});
    for (GgmlDType t : kAllGgmlDTypes) {
        if (!is_quantized(t)) continue;
        SCOPED_TRACE(ggml_dtype_name(t));
        auto weighted_error = [&](const QTensor& q) {
            const auto y = q.dequantize().to_vec<float>();
            double e = 0;
            for (std::size_t i = 0; i < y.size(); ++i) e += importance[i % k] * (y[i] - x[i]) * (y[i] - x[i]);
            return e;
        };
        const double plain = weighted_error(QTensor::quantize(src, t));
        const double weighted = weighted_error(QTensor::quantize(src, t, &importance));
        EXPECT_LE(weighted, plain * 1.02);
        check_round_trip(t, x, nullptr);
    }
    std::vector<float> short_importance(k - 1, 1.f);
    EXPECT_THROW(QTensor::quantize(src, GgmlDType::Q4K, &short_importance), base::Error);
}

// The vector group searches of Q4K and Q5K give the portable bytes: every
// row case, with and without importance, over an odd number of blocks (the
// AVX-512 path takes two at a time), with flat groups and groups whose
// scale rounds to zero (the one-huge-value case).
TEST(Quantize, K4VectorPathsGiveThePortableBytes) {
    std::vector<SimdLevel> levels{SimdLevel::Avx2};
    if (detected_simd_level() == SimdLevel::Avx512) levels.push_back(SimdLevel::Avx512);
    auto cases = row_cases();
    {
        auto v = random_row(1024, 31, -1.f, 1.f);
        std::fill(v.begin() + 256, v.begin() + 288, -0.5f);  // one flat group
        std::fill(v.begin() + 512, v.begin() + 768, 0.f);   // one zero block among others
        cases.push_back({"flat groups", v});
    }
    const auto imp = random_row(1280, 41, 0.01f, 4.f);
    for (auto& c : cases) {
        c.values.insert(c.values.end(), c.values.begin(), c.values.begin() + 256);
        const Tensor src = from_vector(c.values, Shape{c.values.size()});
        for (GgmlDType t : {GgmlDType::Q4K, GgmlDType::Q5K}) {
            for (const std::vector<float>* importance : {static_cast<const std::vector<float>*>(nullptr), &imp}) {
                SCOPED_TRACE(std::string(c.name) + " " + std::string(ggml_dtype_name(t)) + (importance ? " imp" : ""));
                QTensor portable = [&] {
                    ScopedSimdLevel cap(SimdLevel::Portable);
                    return QTensor::quantize(src, t, importance);
                }();
                for (SimdLevel level : levels) {
                    ScopedSimdLevel cap(level);
                    const QTensor q = QTensor::quantize(src, t, importance);
                    ASSERT_EQ(q.size_in_bytes(), portable.size_in_bytes());
                    const auto* a = reinterpret_cast<const unsigned char*>(portable.bytes().data());
                    const auto* b = reinterpret_cast<const unsigned char*>(q.bytes().data());
                    const std::size_t at = std::mismatch(a, a + q.size_in_bytes(), b).first - a;
                    EXPECT_EQ(at, q.size_in_bytes()) << "level " << static_cast<int>(level) << ": first differing byte";
                }
            }
        }
    }
}

// The searched K types keep their error on normal rows at every processor
// level, with and without importance: a search that falls back to the
// plain min/max scale, or drops a group's refinement, goes past these.
TEST(Quantize, KTypesRmsErrorOnNormalRowsAtEveryLevel) {
    struct Case {
        GgmlDType type;
        double rms;  // largest relative RMS error
    };
    const Case cases[] = {{GgmlDType::Q4K, 0.0725}, {GgmlDType::Q5K, 0.0367}, {GgmlDType::Q6K, 0.018},
                          {GgmlDType::Q3K, 0.155}, {GgmlDType::Q2K, 0.29}};
    const std::size_t rows = 32, k = 4096;
    std::mt19937 g(5);
    std::normal_distribution<float> d(0.f, 1.f);
    std::vector<float> v(rows * k);
    for (auto& x : v) x = d(g);
    const Tensor src = from_vector(v, Shape{rows, k});
    const auto imp = random_row(k, 8, 0.5f, 1.5f);
    std::vector<SimdLevel> levels{SimdLevel::Portable, SimdLevel::Avx2};
    if (detected_simd_level() == SimdLevel::Avx512) levels.push_back(SimdLevel::Avx512);
    for (const Case& c : cases)
        for (SimdLevel level : levels)
            for (const std::vector<float>* importance : {static_cast<const std::vector<float>*>(nullptr), &imp}) {
                SCOPED_TRACE(std::string(ggml_dtype_name(c.type)) + " level " + std::to_string(static_cast<int>(level)) +
                             (importance ? " imp" : ""));
                ScopedSimdLevel cap(level);
                const auto y = QTensor::quantize(src, c.type, importance).dequantize().to_vec<float>();
                double e = 0, s = 0;
                for (std::size_t i = 0; i < v.size(); ++i) {
                    e += (double(y[i]) - v[i]) * (double(y[i]) - v[i]);
                    s += double(v[i]) * v[i];
                }
                EXPECT_LT(std::sqrt(e / s), c.rms);
            }
}

TEST(Quantize, RefusesRowsThatAreNotWholeBlocks) {
    const Tensor w = zeros(Shape{16, 100});
    try {
        QTensor::quantize(w, GgmlDType::Q8_0);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("[16, 100]"), std::string::npos) << e.what();
    }
    EXPECT_THROW(QTensor::quantize(zeros(Shape{4, 288}), GgmlDType::Q4K), base::Error);
    EXPECT_THROW(QTensor::quantize(scalar(1.0), GgmlDType::Q8_0), base::Error);
    EXPECT_THROW(QTensor::quantize(zeros(Shape{4, 32}, DType::I64), GgmlDType::Q8_0), base::Error);
}

TEST(Quantize, AcceptsHalfPrecisionAndStridedInputs) {
    const auto x = random_row(64 * 256, 21, -2.f, 2.f);
    const Tensor src = from_vector(x, Shape{256, 64});
    const Tensor strided = src.t();  // [64, 256], not contiguous
    const QTensor a = QTensor::quantize(strided, GgmlDType::Q6K);
    const QTensor b = QTensor::quantize(strided.contiguous(), GgmlDType::Q6K);
    ASSERT_EQ(a.size_in_bytes(), b.size_in_bytes());
    EXPECT_EQ(std::memcmp(a.bytes().data(), b.bytes().data(), a.size_in_bytes()), 0);
    const QTensor h = QTensor::quantize(strided.to_dtype(DType::BF16), GgmlDType::Q8_0);
    const auto y = h.dequantize(DType::F16).to_dtype(DType::F32).to_vec<float>();
    const auto ref = strided.contiguous().to_vec<float>();
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], 0.03) << i;
    // Rows widened one at a time give the bytes of the tensor widened whole
    // (288 columns: nine Q8_0 blocks, no whole Q4K block).
    const Tensor odd = from_vector(random_row(3 * 288, 22, -2.f, 2.f), Shape{288, 3}).t();  // [3, 288], strided
    for (DType d : {DType::F16, DType::BF16, DType::F64, DType::F32})
        for (const Tensor* in : {&strided, &odd})
            for (GgmlDType t : {GgmlDType::Q4K, GgmlDType::Q8_0}) {
                if (in->shape().dims().back() % ggml_block_size(t) != 0) continue;
                SCOPED_TRACE(std::string(dtype_name(d)) + " " + std::string(ggml_dtype_name(t)));
                const Tensor narrow = in->to_dtype(d);
                const QTensor direct = QTensor::quantize(narrow, t);
                const QTensor widened = QTensor::quantize(narrow.to_dtype(DType::F32).contiguous(), t);
                ASSERT_EQ(direct.size_in_bytes(), widened.size_in_bytes());
                EXPECT_EQ(std::memcmp(direct.bytes().data(), widened.bytes().data(), direct.size_in_bytes()), 0);
            }
}

}  // namespace
}  // namespace tensor
