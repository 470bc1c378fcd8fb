#pragma once
// A torch FLUX transformer written from the published formulas, for the
// tests: `flux(i, prefix, img, img_ids, txt, txt_ids, t, y, guidance)` over
// the weights in `i`, with the widths in i["cfg_*"].

namespace velto_nimbrel_core::diffusion_models::flux::testing {

inline const char* kTorchFlux = R"PY(
import math
def flux_cfg(i):
    g = lambda k: int(i[k].item())
    return dict(nh=g("cfg_heads"), axes=[g("cfg_axis0"), g("cfg_axis1"), g("cfg_axis2")],
                nd=g("cfg_double"), ns=g("cfg_single"))
def lin(x, i, n): return x @ i[n + ".weight"].T + i[n + ".bias"]
def rms(x, w): return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * w
def lnorm(x): return F.layer_norm(x, (x.shape[-1],), eps=1e-6)
def tembed(t):
    t = t * 1000
    f = torch.exp(-math.log(10000) * torch.arange(128, dtype=torch.float32) / 128)
    a = t[:, None].float() * f[None]
    return torch.cat([torch.cos(a), torch.sin(a)], -1)
def rope(ids, axes):
    out = []
    for a, w in enumerate(axes):
        scale = torch.arange(0, w, 2, dtype=torch.float64) / w
        omega = (1.0 / 10000 ** scale).float()
        ang = ids[..., a].float()[..., None] * omega
        out.append(torch.stack([torch.cos(ang), -torch.sin(ang), torch.sin(ang), torch.cos(ang)], -1).reshape(*ang.shape, 2, 2))
    return torch.cat(out, -3)[:, None]
def apply_rope(x, f):
    xs = x.float().reshape(*x.shape[:-1], -1, 1, 2)
    return (f[..., 0] * xs[..., 0] + f[..., 1] * xs[..., 1]).reshape(*x.shape)
def attention(q, k, v, pe):
    q, k = apply_rope(q, pe), apply_rope(k, pe)
    w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), -1)
    o = w @ v
    return o.transpose(1, 2).reshape(o.shape[0], o.shape[2], -1)
def heads(y, nh, qn, kn):
    b, l, _ = y.shape
    y = y.reshape(b, l, 3, nh, -1).permute(2, 0, 3, 1, 4)
    return rms(y[0], qn), rms(y[1], kn), y[2]
def mod(vec, i, n, k):
    return lin(F.silu(vec), i, n)[:, None].chunk(k, -1)
def flux(i, p, img, img_ids, txt, txt_ids, t, y, guidance=None):
    c = flux_cfg(i)
    nh = c["nh"]
    pe = rope(torch.cat([txt_ids, img_ids], 1), c["axes"])
    img, txt = lin(img, i, p + "img_in"), lin(txt, i, p + "txt_in")
    emb = lambda x, n: lin(F.silu(lin(x, i, n + ".in_layer")), i, n + ".out_layer")
    vec = emb(tembed(t), p + "time_in")
    if guidance is not None: vec = vec + emb(tembed(guidance), p + "guidance_in")
    vec = vec + emb(y, p + "vector_in")
    gelu = lambda x: F.gelu(x, approximate="tanh")
    for b in range(c["nd"]):
        q = p + f"double_blocks.{b}."
        im = mod(vec, i, q + "img_mod.lin", 6)
        tm = mod(vec, i, q + "txt_mod.lin", 6)
        iq, ik, iv = heads(lin(lnorm(img) * (1 + im[1]) + im[0], i, q + "img_attn.qkv"), nh,
                           i[q + "img_attn.norm.query_norm.scale"], i[q + "img_attn.norm.key_norm.scale"])
        tq, tk, tv = heads(lin(lnorm(txt) * (1 + tm[1]) + tm[0], i, q + "txt_attn.qkv"), nh,
                           i[q + "txt_attn.norm.query_norm.scale"], i[q + "txt_attn.norm.key_norm.scale"])
        a = attention(torch.cat([tq, iq], 2), torch.cat([tk, ik], 2), torch.cat([tv, iv], 2), pe)
        lt = txt.shape[1]
        img = img + im[2] * lin(a[:, lt:], i, q + "img_attn.proj")
        img = img + im[5] * lin(gelu(lin(lnorm(img) * (1 + im[4]) + im[3], i, q + "img_mlp.0")), i, q + "img_mlp.2")
        txt = txt + tm[2] * lin(a[:, :lt], i, q + "txt_attn.proj")
        txt = txt + tm[5] * lin(gelu(lin(lnorm(txt) * (1 + tm[4]) + tm[3], i, q + "txt_mlp.0")), i, q + "txt_mlp.2")
    x = torch.cat([txt, img], 1)
    hidden = x.shape[-1]
    for b in range(c["ns"]):
        q = p + f"single_blocks.{b}."
        sh, sc, gt = mod(vec, i, q + "modulation.lin", 3)
        h = lin(lnorm(x) * (1 + sc) + sh, i, q + "linear1")
        qq, kk, vv = heads(h[..., :3 * hidden], nh, i[q + "norm.query_norm.scale"], i[q + "norm.key_norm.scale"])
        a = attention(qq, kk, vv, pe)
        x = x + gt * lin(torch.cat([a, gelu(h[..., 3 * hidden:])], -1), i, q + "linear2")
    x = x[:, txt.shape[1]:]
    sh, sc = lin(F.silu(vec), i, p + "final_layer.adaLN_modulation.1").chunk(2, -1)
    x = lnorm(x) * (1 + sc[:, None]) + sh[:, None]
    return lin(x, i, p + "final_layer.linear")
)PY";

}  // namespace velto_nimbrel_core::diffusion_models::flux::testing
