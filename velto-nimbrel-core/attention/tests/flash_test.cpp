// The flash kernels against a naive double-precision loop in this file.

#include "velto-nimbrel-core/attention/backends/flash.hpp"

#include "platform/runtime/parallel.hpp"
#include "platform/tensor/cpu_features.hpp"
#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velto_nimbrel_core::attention::backends {
namespace {

using tensor::DType;
using tensor::Tensor;

// softmax(scale q·kᵀ) v per query head over head-major [b, h, s, d] inputs,
// with the grouped heads, limits, soft cap and sinks applied by hand.
std::vector<double> naive(const Tensor& q, const Tensor& k, const Tensor& v, float scale, float cap,
                          const KeyLimits& limits, const std::vector<float>& sinks) {
    const auto [b, h, sq, d] = q.dims4();
    const std::size_t hk = k.dim(1), hv = v.dim(1), skv = k.dim(2);
    const auto qv = q.to_dtype(DType::F64).to_vec<double>(), kv = k.to_dtype(DType::F64).to_vec<double>(),
               vv = v.to_dtype(DType::F64).to_vec<double>();
    std::vector<double> out(b * h * sq * d, 0.0);
    for (std::size_t bi = 0; bi < b; ++bi)
        for (std::size_t hi = 0; hi < h; ++hi)
            for (std::size_t s = 0; s < sq; ++s) {
                const std::size_t kh = hi / (h / hk), vh = hi / (h / hv);
                const long pos = static_cast<long>(skv) - static_cast<long>(sq) + static_cast<long>(s);
                std::vector<double> w(skv, 0.0);
                double mx = sinks.empty() ? -INFINITY : sinks[hi];
                for (std::size_t j = 0; j < skv; ++j) {
                    const long jj = static_cast<long>(j);
                    bool seen = true;
                    if (limits.causal || limits.window) seen = jj <= pos;
                    if (limits.window) seen = seen && pos - jj < static_cast<long>(*limits.window);
                    if (!seen) {
                        w[j] = -INFINITY;
                        continue;
                    }
                    double x = 0;
                    for (std::size_t e = 0; e < d; ++e)
                        x += qv[((bi * h + hi) * sq + s) * d + e] * kv[((bi * hk + kh) * skv + j) * d + e];
                    x *= scale;
                    if (cap != 0) x = std::tanh(x / cap) * cap;
                    w[j] = x;
                    mx = std::max(mx, x);
                }
                double sum = sinks.empty() ? 0.0 : std::exp(sinks[hi] - mx);
                for (auto& x : w) sum += (x = std::isinf(x) ? 0.0 : std::exp(x - mx));
                for (std::size_t j = 0; j < skv; ++j)
                    for (std::size_t e = 0; e < d; ++e)
                        out[((bi * h + hi) * sq + s) * d + e] += w[j] / sum * vv[((bi * hv + vh) * skv + j) * d + e];
            }
    return out;
}

struct Case {
    const char* name;
    std::size_t b, sq, h, hk, hv, skv, d;
    DType dtype;
    float cap;
    KeyLimits limits;
    bool sinks;
};

const Case kCases[] = {
    {"decode_skv1", 1, 1, 4, 4, 4, 1, 16, DType::F32, 0, {}, false},
    {"decode_skv16_one_block", 2, 1, 8, 2, 2, 16, 64, DType::F32, 0, {}, false},
    {"decode_skv17_merged", 2, 1, 8, 2, 4, 17, 64, DType::F32, 0, {}, false},
    {"decode_long_gqa", 1, 1, 32, 8, 8, 300, 128, DType::F32, 0, {}, false},
    // Blocks and the merge both spread over the pool.
    {"decode_long_many_heads", 2, 1, 32, 8, 8, 2000, 32, DType::F32, 0, {}, false},
    {"prompt_skv1", 1, 3, 2, 1, 1, 1, 8, DType::F32, 0, {}, false},
    {"prompt_skv16", 1, 5, 8, 2, 4, 16, 32, DType::F32, 0, {}, false},
    {"prompt_skv17", 2, 7, 6, 3, 2, 17, 48, DType::F32, 0, {}, false},
    {"prompt_causal", 1, 70, 8, 2, 2, 70, 64, DType::F32, 0, {true, {}}, false},
    {"prompt_causal_with_past", 1, 9, 4, 1, 1, 40, 16, DType::F32, 0, {true, {}}, false},
    {"prompt_window", 1, 40, 4, 2, 2, 50, 16, DType::F32, 0, {true, 7}, false},
    {"decode_window", 1, 1, 4, 2, 2, 50, 16, DType::F32, 0, {false, 7}, false},
    {"soft_cap", 1, 4, 4, 4, 4, 33, 16, DType::F32, 0.5f, {}, false},
    {"soft_cap_decode", 1, 1, 4, 4, 4, 33, 16, DType::F32, 0.5f, {}, false},
    {"sinks_prompt", 1, 6, 4, 2, 2, 20, 16, DType::F32, 0, {true, {}}, true},
    {"sinks_decode", 1, 1, 4, 2, 2, 40, 16, DType::F32, 0, {}, true},
    {"odd_head_dim_portable", 1, 3, 2, 1, 1, 19, 12, DType::F32, 0, {}, false},
    {"f16_prompt", 1, 5, 4, 2, 2, 17, 64, DType::F16, 0, {true, {}}, false},
    {"f16_decode", 2, 1, 4, 2, 2, 33, 64, DType::F16, 0, {}, false},
    {"bf16_prompt", 1, 5, 4, 2, 2, 17, 64, DType::BF16, 0, {}, false},
    {"bf16_decode", 1, 1, 8, 2, 2, 40, 128, DType::BF16, 0, {}, false},
};

void check(const Case& c) {
    tensor::Generator g(7);
    const Tensor q = tensor::randn({c.b, c.h, c.sq, c.d}, 0, 1, DType::F32, &g).to_dtype(c.dtype);
    const Tensor k = tensor::randn({c.b, c.hk, c.skv, c.d}, 0, 1, DType::F32, &g).to_dtype(c.dtype);
    const Tensor v = tensor::randn({c.b, c.hv, c.skv, c.d}, 0, 1, DType::F32, &g).to_dtype(c.dtype);
    AttentionParams params;
    params.score_scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    if (c.cap != 0) params.soft_cap = c.cap;
    std::vector<float> sinks;
    if (c.sinks) {
        const Tensor s = tensor::randn({c.h}, 0, 1, DType::F32, &g);
        sinks = s.to_vec<float>();
        params.sinks = s;
    }
    const Tensor out = cpu_flash_attention(q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2), params, c.limits);
    ASSERT_EQ(out.dims(), (std::vector<std::size_t>{c.b, c.h, c.sq, c.d}));
    ASSERT_EQ(out.dtype(), c.dtype);
    const auto want = naive(q, k, v, params.score_scale, c.cap, c.limits, sinks);
    const auto got = out.to_dtype(DType::F64).to_vec<double>();
    const double tol = c.dtype == DType::F32 ? 1e-5 : c.dtype == DType::F16 ? 2e-3 : 1.6e-2;
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * (1 + std::abs(want[i]))) << c.name << " at " << i;
    // 16-bit outputs are the F32 result rounded to nearest even.
    if (c.dtype != DType::F32) {
        const Tensor f32 = cpu_flash_attention(q.to_dtype(DType::F32).transpose(1, 2), k.to_dtype(DType::F32).transpose(1, 2),
                                               v.to_dtype(DType::F32).transpose(1, 2), params, c.limits);
        const auto rounded = f32.to_dtype(c.dtype).to_dtype(DType::F64).to_vec<double>();
        std::size_t differ = 0;
        for (std::size_t i = 0; i < rounded.size(); ++i) differ += rounded[i] != got[i];
        EXPECT_LE(differ, rounded.size() / 50) << c.name;
    }
}

TEST(FlashAttention, MatchesNaiveLoopAtEverySimdLevel) {
    for (auto level : {tensor::SimdLevel::Avx512, tensor::SimdLevel::Avx2, tensor::SimdLevel::Portable}) {
        if (level == tensor::SimdLevel::Avx512 && tensor::detected_simd_level() != tensor::SimdLevel::Avx512) continue;
        tensor::ScopedSimdLevel scoped(level);
        for (const auto& c : kCases) {
            SCOPED_TRACE(static_cast<int>(level));
            check(c);
        }
    }
}

TEST(FlashAttention, ReadsStridedViewsInPlaceAndGivesSameResultOnOnePoolThread) {
    tensor::Generator g(3);
    // Position-major storage viewed head-major, as a KV cache holds it.
    const Tensor q = tensor::randn({1, 4, 8, 32}, 0, 1, DType::F32, &g);
    const Tensor k = tensor::randn({1, 60, 2, 32}, 0, 1, DType::F32, &g).narrow(1, 10, 40);
    const Tensor v = tensor::randn({1, 60, 2, 32}, 0, 1, DType::F32, &g).narrow(1, 10, 40);
    AttentionParams params;
    params.score_scale = 0.2f;
    runtime::ParallelPool one(1);
    const Tensor a = cpu_flash_attention(q.transpose(1, 2), k, v, params, {true, {}});
    const Tensor b = cpu_flash_attention(q.transpose(1, 2), k, v, params, {true, {}}, one);
    const auto want = naive(q, k.transpose(1, 2), v.transpose(1, 2), 0.2f, 0, {true, {}}, {});
    const auto got = a.to_vec<float>(), got1 = b.to_vec<float>();
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-5);
        ASSERT_EQ(got[i], got1[i]);
    }
}

TEST(FlashAttention, EqualScoresAverageTheValuesAndOneKeyCopiesIt) {
    const Tensor q = tensor::zeros({1, 1, 2, 8});
    const Tensor v = tensor::from_vector<float>({1, 2, 3, 4, 5, 6, 7, 8, 3, 2, 1, 0, -1, -2, -3, -4}, {1, 2, 1, 8});
    AttentionParams params;
    const auto mean = cpu_flash_attention(q, tensor::ones({1, 2, 1, 8}), v, params).to_vec<float>();
    for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(mean[i], 2.0f);
    const auto one = cpu_flash_attention(q, tensor::ones({1, 1, 1, 8}), v.narrow(1, 0, 1), params).to_vec<float>();
    for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(one[i], static_cast<float>(i + 1));
}

TEST(FlashAttention, RefusesOtherStorageAndEmptyQueriesGiveEmptyOutput) {
    const Tensor q = tensor::zeros({1, 1, 2, 8}, DType::F16);
    try {
        cpu_flash_attention(q, tensor::zeros({1, 1, 2, 8}), tensor::zeros({1, 1, 2, 8}, DType::F16), {});
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("Expected CPU storage for k"), std::string::npos) << e.what();
    }
    const Tensor empty = cpu_flash_attention(tensor::zeros({2, 0, 3, 8}), tensor::zeros({2, 4, 3, 8}),
                                             tensor::zeros({2, 4, 3, 8}), {});
    EXPECT_EQ(empty.dims(), (std::vector<std::size_t>{2, 3, 0, 8}));
}

}  // namespace
}  // namespace velto_nimbrel_core::attention::backends
