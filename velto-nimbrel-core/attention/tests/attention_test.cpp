// The attention entry: its dispatch, the explicit score path, the sink paths,
// one sliding-window rule for prompt and decode steps, and torch's attention.

#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/attention/backends/cpu.hpp"
#include "velto-nimbrel-core/attention/backends/flash.hpp"
#include "velto-nimbrel-core/attention/backends/sinks.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velto_nimbrel_core::attention {
namespace {

using layers_masker::AttentionMask;
using layers_masker::OffsetsPastLength;
using tensor::DType;
using tensor::Tensor;

void expect_close(const Tensor& a, const Tensor& b, double tol, const char* what) {
    ASSERT_EQ(a.dims(), b.dims()) << what;
    const auto x = a.to_dtype(DType::F64).to_vec<double>(), y = b.to_dtype(DType::F64).to_vec<double>();
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], tol * (1 + std::abs(y[i]))) << what << " at " << i;
}

struct Inputs {
    Tensor q, k, v;
};
Inputs random_inputs(std::size_t b, std::size_t h, std::size_t hk, std::size_t sq, std::size_t skv, std::size_t d,
                     std::uint64_t seed, DType dtype = DType::F32) {
    tensor::Generator g(seed);
    return {tensor::randn({b, h, sq, d}, 0, 1, DType::F32, &g).to_dtype(dtype),
            tensor::randn({b, hk, skv, d}, 0, 1, DType::F32, &g).to_dtype(dtype),
            tensor::randn({b, hk, skv, d}, 0, 1, DType::F32, &g).to_dtype(dtype)};
}

AttentionParams params_for(std::size_t h, std::size_t hk, std::size_t d) {
    AttentionParams p;
    p.kv_groups = h / hk;
    p.score_scale = 1.0f / std::sqrt(static_cast<float>(d));
    return p;
}

AttentionMask causal(std::size_t tgt, std::size_t past, std::optional<std::size_t> window = {}) {
    return layers_masker::make_causal_mask(tensor::zeros({1, tgt}, DType::U32), OffsetsPastLength({past}), DType::F32,
                                           window);
}

TEST(AttentionEntry, DispatchesByMaskAndType) {
    // Decode step without a mask: the kernel's result as it comes.
    auto in = random_inputs(1, 4, 2, 1, 9, 16, 1, DType::F16);
    const auto p = params_for(4, 2, 16);
    const Tensor a = scaled_dot_product_attention(in.q, in.k, in.v, AttentionMask::none(), nullptr, p);
    const Tensor b = backends::cpu_flash_attention(in.q.transpose(1, 2), in.k.transpose(1, 2), in.v.transpose(1, 2), p);
    EXPECT_EQ(a.to_dtype(DType::F32).to_vec<float>(), b.to_dtype(DType::F32).to_vec<float>());
    // F64 has no kernel; a mask tensor takes the score path, which serves it.
    const auto d = random_inputs(1, 4, 2, 3, 3, 8, 2, DType::F64);
    try {
        scaled_dot_product_attention(d.q, d.k, d.v, AttentionMask::none(), nullptr, params_for(4, 2, 8));
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Unsupported data type");
    }
    const Tensor mask = *causal(3, 0).to_tensor();
    const Tensor viaf64 = scaled_dot_product_attention(d.q, d.k, d.v, AttentionMask::custom(mask.to_dtype(DType::F64)),
                                                       nullptr, params_for(4, 2, 8));
    const Tensor viaf32 = scaled_dot_product_attention(d.q.to_dtype(DType::F32), d.k.to_dtype(DType::F32),
                                                       d.v.to_dtype(DType::F32), causal(3, 0), nullptr, params_for(4, 2, 8));
    // The score path rounds its operands to F16.
    expect_close(viaf64, viaf32, 1e-2, "f64 custom mask");
}

TEST(AttentionEntry, CausalKernelsMatchTheExplicitMaskPath) {
    struct Case {
        std::size_t sq, past, h, hk;
        std::optional<std::size_t> window;
        std::optional<float> cap;
    };
    const Case cases[] = {{5, 0, 4, 4, {}, {}}, {6, 10, 8, 2, {}, {}}, {9, 3, 4, 1, 4, {}}, {7, 0, 4, 2, {}, 2.0f}};
    for (const auto& c : cases) {
        auto in = random_inputs(2, c.h, c.hk, c.sq, c.past + c.sq, 32, 5);
        auto p = params_for(c.h, c.hk, 32);
        p.soft_cap = c.cap;
        const AttentionMask m = causal(c.sq, c.past, c.window);
        const Tensor flash = scaled_dot_product_attention(in.q, in.k, in.v, m, nullptr, p);
        const Tensor explicit_path = backends::attention_fallback(in.q, in.k, in.v, *m.to_tensor(), p);
        // The score path rounds its operands to F16.
        expect_close(flash, explicit_path, 3e-3, "causal");
    }
}

TEST(AttentionEntry, SlidingWindowPromptEqualsTokenByToken) {
    // One prompt step against decode steps over a growing cache and over a
    // rotating cache of `window` keys: every query sees the same keys.
    const std::size_t t = 12, window = 4, h = 4, hk = 2, d = 16;
    auto in = random_inputs(1, h, hk, t, t, d, 9);
    auto p = params_for(h, hk, d);
    p.sliding_window = window;
    const Tensor prompt = scaled_dot_product_attention(in.q, in.k, in.v, causal(t, 0, window), nullptr, p);
    for (std::size_t s = 0; s < t; ++s) {
        const Tensor qs = in.q.narrow(2, s, 1);
        const Tensor full = scaled_dot_product_attention(qs, in.k.narrow(2, 0, s + 1), in.v.narrow(2, 0, s + 1),
                                                         causal(1, s), nullptr, p);
        const std::size_t kept = std::min(window, s + 1);
        const Tensor rotating = scaled_dot_product_attention(qs, in.k.narrow(2, s + 1 - kept, kept),
                                                             in.v.narrow(2, s + 1 - kept, kept), causal(1, s), nullptr, p);
        expect_close(full, prompt.narrow(2, s, 1), 1e-5, "growing cache");
        expect_close(rotating, prompt.narrow(2, s, 1), 1e-5, "rotating cache");
    }
}

TEST(AttentionEntry, ExplicitPathChunksQueriesAndCapsScores) {
    auto in = random_inputs(1, 2, 1, 1500, 40, 8, 11);
    auto p = params_for(2, 1, 8);
    tensor::Generator g(4);
    const Tensor mask = tensor::randn({1500, 40}, 0, 1, DType::F32, &g);
    const Tensor chunked = backends::attention_fallback(in.q, in.k, in.v, mask, p);
    const Tensor whole = backends::naive_attention_matmul(p, in.q, backends::repeat_kv_heads(in.k, 2),
                                                          backends::repeat_kv_heads(in.v, 2), mask);
    expect_close(chunked, whole, 1e-6, "chunks");
    // One key of score 60 under a cap of 30: the output is its value; two
    // keys 60 and 0 weigh by the capped scores.
    AttentionParams cap;
    cap.soft_cap = 30.0f;
    const Tensor q = tensor::from_vector<float>({60}, {1, 1, 1, 1});
    const Tensor k = tensor::from_vector<float>({1, 0}, {1, 1, 2, 1});
    const Tensor v = tensor::from_vector<float>({1, 0}, {1, 1, 2, 1});
    const double s = 30 * std::tanh(2.0);
    EXPECT_NEAR(backends::naive_attention_matmul(cap, q, k, v, std::nullopt).to_vec<float>()[0],
                std::exp(s) / (std::exp(s) + 1), 1e-6);
}

TEST(AttentionEntry, RepeatKvHeadsRepeatsEachHeadInARow) {
    const Tensor x = tensor::from_vector<float>({1, 2}, {1, 2, 1, 1});
    EXPECT_EQ(backends::repeat_kv_heads(x, 3).to_vec<float>(), (std::vector<float>{1, 1, 1, 2, 2, 2}));
}

TEST(AttentionEntry, SinkPathsAgreeWithTheExplicitSinkSoftmaxAndStayCausalWhenPacked) {
    const std::size_t h = 4, hk = 2, d = 16;
    auto p = params_for(h, hk, d);
    tensor::Generator g(8);
    p.sinks = tensor::randn({h}, 0, 1, DType::F32, &g);
    // Whole batch, causal prompt.
    auto in = random_inputs(1, h, hk, 6, 6, d, 12);
    const AttentionMask m = causal(6, 0);
    expect_close(scaled_dot_product_attention(in.q, in.k, in.v, m, nullptr, p),
                 backends::sinks_attention(in.q, in.k, in.v, *p.sinks, *m.to_tensor(), p.kv_groups, p.score_scale),
                 3e-3, "sinks whole batch");
    // Packed: sequences of 3 and 1 positions over keys 0..3 and 3..4.
    auto packed = random_inputs(2, h, hk, 3, 4, d, 13);
    VarlenParams varlen;
    varlen.query_offsets.entries.push_back({tensor::Device::cpu(), tensor::from_vector<std::uint32_t>({0, 3, 4})});
    varlen.key_offsets.entries.push_back({tensor::Device::cpu(), tensor::from_vector<std::uint32_t>({0, 3, 4})});
    // Keys packed as [1, kv_heads, total, d].
    const Tensor kp = tensor::cat({packed.k.narrow(0, 0, 1).narrow(2, 0, 3), packed.k.narrow(0, 1, 1).narrow(2, 0, 1)}, 2);
    const Tensor vp = tensor::cat({packed.v.narrow(0, 0, 1).narrow(2, 0, 3), packed.v.narrow(0, 1, 1).narrow(2, 0, 1)}, 2);
    const Tensor out = scaled_dot_product_attention(packed.q, kp, vp, AttentionMask::none(), &varlen, p);
    ASSERT_EQ(out.dims(), (std::vector<std::size_t>{2, h, 3, d}));
    const Tensor first = backends::sinks_attention(packed.q.narrow(0, 0, 1), kp.narrow(2, 0, 3), vp.narrow(2, 0, 3),
                                                   *p.sinks, *causal(3, 0).to_tensor(), p.kv_groups, p.score_scale);
    expect_close(out.narrow(0, 0, 1), first, 3e-3, "first sequence causal");
    const Tensor second = backends::sinks_attention(packed.q.narrow(0, 1, 1).narrow(2, 0, 1), kp.narrow(2, 3, 1),
                                                    vp.narrow(2, 3, 1), *p.sinks, std::nullopt, p.kv_groups,
                                                    p.score_scale);
    expect_close(out.narrow(0, 1, 1).narrow(2, 0, 1), second, 3e-3, "second sequence");
    for (float x : out.narrow(0, 1, 1).narrow(2, 1, 2).contiguous().to_vec<float>()) EXPECT_EQ(x, 0.0f);
}

TEST(AttentionEntry, MatchesTorchAttention) {
    auto dec = random_inputs(2, 8, 2, 1, 37, 64, 21);
    auto pre = random_inputs(1, 8, 4, 20, 20, 64, 22);
    auto mid = random_inputs(1, 4, 2, 5, 17, 32, 23);
    const auto ref = testing::run_torch(
        {{"dq", dec.q}, {"dk", dec.k}, {"dv", dec.v}, {"pq", pre.q}, {"pk", pre.k}, {"pv", pre.v},
         {"mq", mid.q}, {"mk", mid.k}, {"mv", mid.v}},
        R"PY(
def sdpa(q, k, v, causal):
    g = q.shape[1] // k.shape[1]
    k = k.repeat_interleave(g, 1); v = v.repeat_interleave(g, 1)
    s = q @ k.transpose(-1, -2) / q.shape[-1] ** 0.5
    if causal:
        L, S = s.shape[-2], s.shape[-1]
        s = s.masked_fill(torch.ones(L, S).tril(S - L) == 0, float("-inf"))
    return torch.softmax(s, -1) @ v
o["dec"] = sdpa(i["dq"], i["dk"], i["dv"], False)
o["pre"] = sdpa(i["pq"], i["pk"], i["pv"], True)
o["mid"] = sdpa(i["mq"], i["mk"], i["mv"], True)
)PY");
    if (!ref) GTEST_SKIP() << "python3-torch is not available";
    expect_close(scaled_dot_product_attention(dec.q, dec.k, dec.v, AttentionMask::none(), nullptr, params_for(8, 2, 64)),
                 ref->at("dec"), 1e-4, "decode");
    expect_close(scaled_dot_product_attention(pre.q, pre.k, pre.v, causal(20, 0), nullptr, params_for(8, 4, 64)),
                 ref->at("pre"), 1e-4, "prompt");
    expect_close(scaled_dot_product_attention(mid.q, mid.k, mid.v, causal(5, 12), nullptr, params_for(4, 2, 32)),
                 ref->at("mid"), 1e-4, "prompt with past");
}

}  // namespace
}  // namespace velto_nimbrel_core::attention
