// One denoising step of real-width FLUX blocks (one double-stream, one
// single-stream) against python3-torch on the same BF16 weights and thread
// count; one JSON line.

#include "velto-nimbrel-core/diffusion_models/flux/model.hpp"

#include "platform/runtime/parallel.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velto_nimbrel_core::diffusion_models::flux;
using tensor::DType;
using tensor::Tensor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHidden = 3072, kMlp = 12288, kHeads = 24, kHeadDim = 128, kImg = 1024, kTxt = 256;

const char* kPeer = R"PY(
import json, math, struct, sys, time, torch
import torch.nn.functional as F
d, threads, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
torch.set_num_threads(threads)
raw = open(d + "/w.safetensors", "rb").read()
n = struct.unpack("<Q", raw[:8])[0]
h = json.loads(raw[8:8 + n])
types = {"BF16": torch.bfloat16, "F32": torch.float32}
i = {}
for k, v in h.items():
    if k == "__metadata__": continue
    b, e = v["data_offsets"]
    i[k] = torch.frombuffer(bytearray(raw[8 + n + b:8 + n + e]), dtype=types[v["dtype"]]).reshape(v["shape"])
del raw
nh = 24
def lin(x, n): return F.linear(x, i[n + ".weight"], i[n + ".bias"])
def rms(x, w): return (x.float() * torch.rsqrt(x.float().pow(2).mean(-1, keepdim=True) + 1e-6)).to(x.dtype) * w
def lnorm(x): return F.layer_norm(x, (x.shape[-1],), eps=1e-6)
def apply_rope(x, f):
    xs = x.reshape(*x.shape[:-1], -1, 1, 2)
    return (f[..., 0] * xs[..., 0] + f[..., 1] * xs[..., 1]).reshape(*x.shape)
def attention(q, k, v, pe):
    q, k = apply_rope(q, pe), apply_rope(k, pe)
    w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), -1)
    o = w @ v
    return o.transpose(1, 2).reshape(o.shape[0], o.shape[2], -1)
def heads(y, qn, kn):
    b, l, _ = y.shape
    y = y.reshape(b, l, 3, nh, -1).permute(2, 0, 3, 1, 4)
    return rms(y[0], qn), rms(y[1], kn), y[2]
def mod(vec, n, k): return lin(F.silu(vec), n)[:, None].chunk(k, -1)
gelu = lambda x: F.gelu(x, approximate="tanh")
def double(img, txt, vec, pe):
    q = "double_blocks.0."
    im, tm = mod(vec, q + "img_mod.lin", 6), mod(vec, q + "txt_mod.lin", 6)
    iq, ik, iv = heads(lin(lnorm(img) * (1 + im[1]) + im[0], q + "img_attn.qkv"), i[q + "img_attn.norm.query_norm.scale"], i[q + "img_attn.norm.key_norm.scale"])
    tq, tk, tv = heads(lin(lnorm(txt) * (1 + tm[1]) + tm[0], q + "txt_attn.qkv"), i[q + "txt_attn.norm.query_norm.scale"], i[q + "txt_attn.norm.key_norm.scale"])
    a = attention(torch.cat([tq, iq], 2), torch.cat([tk, ik], 2), torch.cat([tv, iv], 2), pe)
    lt = txt.shape[1]
    img = img + im[2] * lin(a[:, lt:], q + "img_attn.proj")
    img = img + im[5] * lin(gelu(lin(lnorm(img) * (1 + im[4]) + im[3], q + "img_mlp.0")), q + "img_mlp.2")
    txt = txt + tm[2] * lin(a[:, :lt], q + "txt_attn.proj")
    txt = txt + tm[5] * lin(gelu(lin(lnorm(txt) * (1 + tm[4]) + tm[3], q + "txt_mlp.0")), q + "txt_mlp.2")
    return img, txt
def single(x, vec, pe):
    q = "single_blocks.0."
    sh, sc, gt = mod(vec, q + "modulation.lin", 3)
    h = lin(lnorm(x) * (1 + sc) + sh, q + "linear1")
    qq, kk, vv = heads(h[..., :3 * 3072], i[q + "norm.query_norm.scale"], i[q + "norm.key_norm.scale"])
    return x + gt * lin(torch.cat([attention(qq, kk, vv, pe), gelu(h[..., 3 * 3072:])], -1), q + "linear2")
img, txt, vec, pe = i["in.img"], i["in.txt"], i["in.vec"], i["in.pe"]
def step():
    a, b = double(img, txt, vec, pe)
    return single(torch.cat([b, a], 1), vec, pe)
with torch.no_grad():
    step()
    times = []
    for _ in range(reps):
        s = time.perf_counter(); step(); times.append(time.perf_counter() - s)
times.sort()
print(json.dumps({"median_s": times[len(times) // 2]}))
)PY";

double peer_seconds(const pv_testing::TempDir& dir, std::size_t threads, int reps) {
    const std::string py = pv_testing::system_python();
    if (py.empty()) return -1;
    pv_testing::write_text(dir / "peer.py", kPeer);
    const std::string cmd = fmt::format("{} {} {} {} {}", py, (dir / "peer.py").string(), dir.path().string(), threads, reps);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[256] = {};
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) return -1;
    const auto pos = out.find(':');
    return pos == std::string::npos ? -1 : std::atof(out.c_str() + pos + 1);
}

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : std::thread::hardware_concurrency();
    const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
    runtime::set_parallel_threads(threads);
    pv_testing::TempDir dir;

    const FluxConfig config{64, 768, 4096, kHeads, 1, 1, false};
    std::map<std::string, Tensor> w;
    tensor::Generator gen(1);
    const auto put = [&](const std::string& name, tensor::Shape shape, double stddev) {
        w[name] = tensor::randn(shape, 0.0, stddev, DType::F32, &gen).to_dtype(DType::BF16);
    };
    const auto linear = [&](const std::string& name, std::size_t in, std::size_t out) {
        put(name + ".weight", {out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
        put(name + ".bias", {out}, 0.02);
    };
    for (const char* s : {"img_", "txt_"}) {
        const std::string q = std::string("double_blocks.0.") + s;
        linear(q + "mod.lin", kHidden, 6 * kHidden);
        linear(q + "attn.qkv", kHidden, 3 * kHidden);
        put(q + "attn.norm.query_norm.scale", {kHeadDim}, 1.0);
        put(q + "attn.norm.key_norm.scale", {kHeadDim}, 1.0);
        linear(q + "attn.proj", kHidden, kHidden);
        linear(q + "mlp.0", kHidden, kMlp);
        linear(q + "mlp.2", kMlp, kHidden);
    }
    linear("single_blocks.0.linear1", kHidden, 3 * kHidden + kMlp);
    linear("single_blocks.0.linear2", kHidden + kMlp, kHidden);
    put("single_blocks.0.norm.query_norm.scale", {kHeadDim}, 1.0);
    put("single_blocks.0.norm.key_norm.scale", {kHeadDim}, 1.0);
    linear("single_blocks.0.modulation.lin", kHidden, 3 * kHidden);

    put("in.img", {1, kImg, kHidden}, 1.0);
    put("in.txt", {1, kTxt, kHidden}, 1.0);
    put("in.vec", {1, kHidden}, 1.0);
    std::vector<float> ids(3 * (kTxt + kImg), 0.0f);
    for (std::size_t p = 0; p < kImg; ++p) {
        ids[3 * (kTxt + p) + 1] = static_cast<float>(p / 32);
        ids[3 * (kTxt + p) + 2] = static_cast<float>(p % 32);
    }
    const FluxRopeEmbedder rope{kHeadDim, 10000, {16, 56, 56}};
    w["in.pe"] = rope.forward(tensor::from_vector(ids, {1, kTxt + kImg, 3})).to_dtype(DType::BF16);
    tensor::save_safetensors(w, dir / "w.safetensors");
    const Tensor img = w["in.img"], txt = w["in.txt"], vec = w["in.vec"], pe = w["in.pe"];
    w.clear();

    const auto vb = velto_nimbrel_quant::safetensors_mmap_load_b({dir / "w.safetensors"}, DType::BF16, tensor::Device::cpu());
    const FluxDoubleBlock dbl = flux_double_block_new(kHeads, vb.push_prefix("double_blocks").push_prefix_index(0));
    const FluxSingleBlock sgl = flux_single_block_new(kHeads, vb.push_prefix("single_blocks").push_prefix_index(0));
    const auto step = [&] {
        const auto [i2, t2] = dbl.forward(img, txt, vec, pe);
        return sgl.forward(tensor::cat({t2, i2}, 1), vec, pe);
    };
    (void)step();
    std::vector<double> times;
    for (int r = 0; r < reps; ++r) {
        const auto s = Clock::now();
        (void)step();
        times.push_back(std::chrono::duration<double>(Clock::now() - s).count());
    }
    std::sort(times.begin(), times.end());
    const double ours = times[times.size() / 2];
    const double rss = peak_rss_mib();
    const double peer = peer_seconds(dir, threads, reps);
    std::printf("%s\n", fmt::format(R"({{"case":"flux_blocks_512x512_bf16","threads":{},"ours_s":{:.4f},"torch_s":{:.4f},"ratio":{:.3f},"ours_peak_rss_mib":{:.0f}}})",
                                    threads, ours, peer, peer > 0 ? ours / peer : -1.0, rss)
                            .c_str());
    return 0;
}
