#pragma once
// The vision tower written out in PyTorch: `tower(x, stages, fused_out,
// fused_e, grid)` over the checkpoint's tensors, and a block table in the
// form it reads.

#include "velto-nimbrel-core/vision_models/gemma3n/vision.hpp"

#include <fmt/format.h>

#include <string>

namespace velto_nimbrel_core::vision_models::gemma3n::testing {

// The tower written out in PyTorch from the same table.
inline const char* kTorchTower = R"PY(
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

inline std::string python_stages(const VisionArchitecture& a) {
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

}  // namespace velto_nimbrel_core::vision_models::gemma3n::testing
