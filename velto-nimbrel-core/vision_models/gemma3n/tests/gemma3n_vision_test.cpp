#include "velto-nimbrel-core/vision_models/gemma3n/vision.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_fixture.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace velto_nimbrel_core::vision_models::gemma3n {
namespace {

using namespace models::testing;
using namespace gemma3n::testing;

TEST(Gemma3nVision, ExpandedChannels) {
    const std::tuple<std::size_t, double, std::size_t> cases[] = {
        {64, 4.0, 256}, {128, 6.0, 768}, {256, 4.0, 1024}, {640, 1.0, 640}, {1920, 2.0, 3840},
        {10, 1.0, 16},  {4, 1.0, 8},     {20, 1.0, 24},
    };
    for (const auto& [in, e, mid] : cases) EXPECT_EQ(expanded_channels(in, e), mid) << in << " x " << e;
}

TEST(Gemma3nVision, SamePaddingSizes) {
    struct Case {
        std::size_t n, k, s, out;
        float first_row_sum;  // of a map of ones after padding: 0 when a zero row leads
    };
    const Case cases[] = {{384, 3, 2, 385, 1}, {96, 5, 2, 99, 0}, {10, 3, 1, 12, 0}, {10, 1, 1, 10, 1}};
    for (const Case& c : cases) {
        const Tensor y = same_pad(tensor::ones(Shape{1, 1, c.n, c.n}), c.k, c.s);
        EXPECT_EQ(y.dim(2), c.out) << c.n << " k" << c.k << " s" << c.s;
        EXPECT_EQ(y.dim(3), c.out);
        EXPECT_EQ(y.narrow(2, 0, 1).narrow(3, 1, 1).to_vec<float>()[0], c.first_row_sum);
    }
}

// The tower written out in PyTorch from the same table.
const char* kTorchTower = R"PY(
import math
def crms(x, w, eps):
    t = x.permute(0, 2, 3, 1)
    return (t * torch.rsqrt(t.pow(2).mean(-1, keepdim=True) + eps) * w).permute(0, 3, 1, 2)
def same(x, k, s):
    def tot(n):
        o = -(-n // s)
        return max((o - 1) * s + k - n, 0)
    th, tw = tot(x.shape[2]), tot(x.shape[3])
    return F.pad(x, (tw // 2, tw - tw // 2, th // 2, th - th // 2))
def mid_of(c, e):
    x = c * e
    r = max(math.floor((x + 4) / 8) * 8, 8)
    return r + 8 if 0.9 * x > r else r
def cn(p, x, k, s, groups, gelu, pad):
    b = W(p + '.conv.bias') if has(p + '.conv.bias') else None
    sp = groups == x.shape[1] or (k > 1 and pad != 0)
    y = F.conv2d(same(x, k, s) if sp else x, W(p + '.conv.weight'), b, stride=s, padding=0 if sp else pad, groups=groups)
    y = crms(y, W(p + '.bn.weight'), 1e-5)
    return F.gelu(y) if gelu else y
def uir(p, x, out, ks, km, s, e, scale):
    c = x.shape[1]; m = mid_of(c, e)
    y = cn(p + '.dw_start', x, ks, 1 if km else s, c, False, ks // 2) if ks else x
    y = cn(p + '.pw_exp', y, 1, 1, 1, True, 0)
    if km: y = cn(p + '.dw_mid', y, km, s, m, True, km // 2)
    y = cn(p + '.pw_proj', y, 1, 1, 1, False, 0)
    if scale: y = y * W(p + '.layer_scale.gamma').reshape(1, -1, 1, 1)
    return y + x if (c == out and s == 1) else y
def mqa(p, x, heads, kd, kvs):
    B, C, H, Wd = x.shape
    n = crms(x, W(p + '.norm.weight'), 1e-5)
    q = F.conv2d(n, W(p + '.attn.query.proj.weight')).permute(0, 2, 3, 1).reshape(B, H * Wd, heads, kd).transpose(1, 2)
    def kv(name):
        t = n
        if kvs >= 2:
            t = F.conv2d(same(t, 3, kvs), W(p + f'.attn.{name}.down_conv.weight'), stride=kvs, groups=C)
            t = crms(t, W(p + f'.attn.{name}.norm.weight'), 1e-6)
        t = F.conv2d(t, W(p + f'.attn.{name}.proj.weight'))
        return t.permute(0, 2, 3, 1).reshape(B, 1, -1, kd)
    k, v = kv('key'), kv('value')
    a = ((q @ k.transpose(-1, -2)) * kd ** -0.5).softmax(-1) @ v
    y = a.transpose(1, 2).reshape(B, H, Wd, heads * kd).permute(0, 3, 1, 2)
    return F.conv2d(y, W(p + '.attn.output.proj.weight')) * W(p + '.layer_scale.gamma').reshape(1, -1, 1, 1) + x
def tower(x, stages, fused_out, fused_e, grid):
    if not has('conv_stem.conv.bias'): x = x.transpose(2, 3)
    x = cn('conv_stem', x, 3, 2, 1, True, 1)
    kept = []
    for si, st in enumerate(stages):
        for bi, b in enumerate(st):
            p = f'blocks.{si}.{bi}'
            if b[0] == 0:
                _, out, k, s, e = b
                c = x.shape[1]
                y = crms(F.conv2d(same(x, k, s), W(p + '.conv_exp.weight'), stride=s), W(p + '.bn1.weight'), 1e-5)
                y = crms(F.conv2d(F.gelu(y), W(p + '.conv_pwl.weight')), W(p + '.bn2.weight'), 1e-5)
                x = y + x if (c == out and s == 1) else y
            elif b[0] == 1:
                _, out, ks, km, s, e = b
                x = uir(p, x, out, ks, km, s, e, True)
            else:
                _, heads, kd, kvs = b
                x = mqa(p, x, heads, kd, kvs)
        if si in (2, 3): kept.append(x)
    ht, wt = kept[0].shape[2], kept[0].shape[3]
    kept = [F.interpolate(k, size=(ht, wt), mode='nearest') if (k.shape[2] < ht or k.shape[3] < wt) else k for k in kept]
    x = uir('msfa.ffn', torch.cat(kept, 1), fused_out, 0, 0, 1, fused_e, False)
    if (ht, wt) != grid:
        if ht % grid[0] == 0 and wt % grid[1] == 0:
            x = F.avg_pool2d(x, (ht // grid[0], wt // grid[1]))
        else:
            x = F.interpolate(x, size=grid, mode='nearest')
    return crms(x, W('msfa.norm.weight'), 1e-6)
)PY";

std::string python_stages(const VisionArchitecture& a) {
    std::string out = "[";
    for (const auto& st : a.stages) {
        out += "[";
        for (const auto& b : st) {
            if (const auto* e = std::get_if<ExpansionConvSpec>(&b))
                out += fmt::format("(0, {}, {}, {}, {}), ", e->out, e->kernel, e->stride, e->expansion);
            else if (const auto* d = std::get_if<DepthwiseSpec>(&b))
                out += fmt::format("(1, {}, {}, {}, {}, {}), ", d->out, d->start_kernel, d->middle_kernel, d->stride,
                                   d->expansion);
            else {
                const auto& at = std::get<AttentionSpec>(b);
                out += fmt::format("(2, {}, {}, {}), ", at.heads, at.key_dim, at.kv_stride);
            }
        }
        out += "], ";
    }
    return out + "]";
}

TEST(Gemma3nVision, TowerMatchesTorch) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const VisionArchitecture arch = small_architecture();
    struct Case {
        bool stem_bias;
        std::size_t h, w;  // 64 → a 4 × 4 fused map pooled to 2 × 2; 80 → 5 × 5 resized
    };
    const Case cases[] = {{true, 64, 64}, {true, 80, 80}, {false, 64, 48}, {true, 64, 32}};
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    std::vector<Tensor> pixels;
    tensor::Generator g(5);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        cks.push_back(std::make_unique<Checkpoint>(random_tensors(tower_specs(arch, cases[n].stem_bias), 20 + n)));
        pixels.push_back(tensor::randn(Shape{2, 3, cases[n].h, cases[n].w}, 0.0, 1.0, DType::F32, &g));
        auto t = cks.back()->tensors;
        t.emplace("pixels", pixels.back());
        jobs.push_back({t, fmt::format("o['logits'] = tower(W('pixels'), {}, {}, {}, (2, 2))", python_stages(arch),
                                       arch.fused_out, arch.fused_expansion)});
    }
    jobs[0].body = std::string(kTorchTower) + jobs[0].body;
    const auto refs = run_torch_jobs(jobs, {0});
    ASSERT_TRUE(refs);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(fmt::format("case {}", n));
        const Gemma3nVisionEncoder tower = Gemma3nVisionEncoder::create(cks[n]->weights(DType::F32), &arch);
        EXPECT_EQ(tower.old_weights, !cases[n].stem_bias);
        const Tensor got = tower.forward(pixels[n]);
        EXPECT_EQ(got.shape(), (Shape{2, arch.fused_out, 2, 2}));
        const Tensor& ref = (*refs)[n];
        EXPECT_LE(max_abs_diff(got, ref), 1e-3f * max_abs_diff(ref, tensor::zeros_like(ref)));
    }
}

TEST(Gemma3nVision, ResidualNamesAreTheLoadNames) {
    const VisionArchitecture arch = small_architecture();
    for (bool bias : {true, false}) {
        std::vector<std::string> read;
        const TensorSpecs specs = tower_specs(arch, bias);
        const Gemma3nVisionEncoder tower = Gemma3nVisionEncoder::create(recorded(specs, &read), &arch);
        std::map<std::string, Shape> want;
        for (const auto& [n, s] : specs) want.emplace(n, s);
        std::map<std::string, Shape> got;
        for (const auto& [n, t] : gemma3n_vision_residual_tensors(tower)) EXPECT_TRUE(got.emplace(n, t.shape()).second) << n;
        EXPECT_EQ(got, want);
        EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), want.size());
    }
}

// The fixed tower's table: the shapes its stages give and its tensor counts.
TEST(Gemma3nVision, FixedTable) {
    const auto stages = gemma3n_vision_block_specs();
    ASSERT_EQ(stages.size(), 4u);
    EXPECT_EQ(stages[0].size(), 3u);
    EXPECT_EQ(stages[1].size(), 5u);
    EXPECT_EQ(stages[2].size(), 37u);
    EXPECT_EQ(stages[3].size(), 39u);
    EXPECT_TRUE(std::holds_alternative<AttentionSpec>(stages[2][9]));
    EXPECT_TRUE(std::holds_alternative<DepthwiseSpec>(stages[2][36]));
    EXPECT_TRUE(std::holds_alternative<DepthwiseSpec>(stages[3][38]));
    EXPECT_EQ(std::get<AttentionSpec>(stages[3][1]).key_dim, 96u);
    const VisionArchitecture a = gemma3n_vision_architecture();
    EXPECT_EQ(tower_specs(a, true).size(), 548u);
    EXPECT_EQ(tower_specs(a, false).size(), 547u);
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::gemma3n
