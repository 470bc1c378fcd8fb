// One denoising step of real-width FLUX blocks (one double-stream, one
// single-stream) against python3-torch on the same BF16 weights and thread
// count, the two taking turns step by step; one JSON line. With `full`, 4
// steps of the whole transformer over memory-mapped weights.

#include "velto-nimbrel-core/diffusion_models/flux/model.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/sampling.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/stepper.hpp"

#include "platform/runtime/parallel.hpp"
#include "platform/runtime/process.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <map>
#include <optional>
#include <mutex>
#include <atomic>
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
d, threads = sys.argv[1], int(sys.argv[2])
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
# One timed step per line read; the caller alternates with its own steps.
with torch.no_grad():
    step()
    print("ready", flush=True)
    for line in sys.stdin:
        s = time.perf_counter(); step(); print(time.perf_counter() - s, flush=True)
)PY";

// The torch peer as a child that times one step per request, so that its
// steps and ours alternate and see the same machine load.
class Peer {
public:
    Peer(const pv_testing::TempDir& dir, std::size_t threads) {
        const std::string py = pv_testing::system_python();
        if (py.empty()) return;
        pv_testing::write_text(dir / "peer.py", kPeer);
        child_.emplace(runtime::Process::spawn(
            {.program = py, .args = {(dir / "peer.py").string(), dir.path().string(), std::to_string(threads)}}));
        if (line() != "ready") child_.reset();
    }
    bool ok() const { return child_.has_value(); }
    // Seconds of one step, or -1 when the peer is gone.
    double step() {
        if (!child_) return -1;
        child_->write_all("step\n");
        const std::string out = line();
        return out.empty() ? -1 : std::atof(out.c_str());
    }

private:
    std::string line() {
        while (buffer_.find('\n') == std::string::npos) {
            const std::string more = child_->read_stdout(4096);
            if (more.empty()) return {};
            buffer_ += more;
        }
        const std::size_t end = buffer_.find('\n');
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return out;
    }
    std::optional<runtime::Process> child_;
    std::string buffer_;
};

struct Spread {
    double median = 0, min = 0, max = 0;
};
Spread spread(std::vector<double> v) {
    if (v.empty()) return {-1, -1, -1};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

// Writes a safetensors file tensor by tensor, so that weights larger than
// memory can be made: the header first, then each tensor's bytes in order.
void write_random_bf16_file(const std::filesystem::path& path,
                            const std::vector<std::pair<std::string, tensor::Shape>>& tensors, std::uint64_t seed) {
    std::string header = "{";
    std::size_t offset = 0;
    for (const auto& [name, shape] : tensors) {
        const std::size_t bytes = shape.elem_count() * 2;
        std::string dims;
        for (std::size_t d : shape.dims()) dims += (dims.empty() ? "" : ",") + std::to_string(d);
        header += fmt::format(R"({}"{}":{{"dtype":"BF16","shape":[{}],"data_offsets":[{},{}]}})", header.size() > 1 ? "," : "",
                              name, dims, offset, offset + bytes);
        offset += bytes;
    }
    header += "}";
    while (header.size() % 8) header += ' ';
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    const std::uint64_t n = header.size();
    std::fwrite(&n, 8, 1, f);
    std::fwrite(header.data(), 1, header.size(), f);
    // Drawing 12e9 normal values takes longer than the run itself: every
    // tensor is a window of one pool of 2^24 random values, scaled per
    // tensor and started at a random place.
    constexpr std::size_t kPool = std::size_t{1} << 24;
    tensor::Generator gen(seed);
    const std::vector<float> pool = tensor::randn({2 * kPool}, 0.0, 1.0, DType::F32, &gen).to_vec<float>();
    std::vector<std::uint16_t> buf;
    for (const auto& [name, shape] : tensors) {
        const float stddev = shape.rank() == 2 ? static_cast<float>(1.0 / std::sqrt(static_cast<double>(shape.dims()[1]))) : 0.02f;
        std::size_t left = shape.elem_count();
        while (left > 0) {
            const std::size_t n = std::min(left, kPool), start = gen.next_u64() % kPool;
            buf.resize(n);
            for (std::size_t k = 0; k < n; ++k) {
                std::uint32_t bits;
                const float v = pool[start + k] * stddev;
                std::memcpy(&bits, &v, 4);
                buf[k] = static_cast<std::uint16_t>((bits + 0x7fff + ((bits >> 16) & 1)) >> 16);
            }
            std::fwrite(buf.data(), 2, n, f);
            left -= n;
        }
    }
    std::fclose(f);
}

// The names and shapes of a FLUX.1 transformer with `double_blocks` and `single_blocks`.
std::vector<std::pair<std::string, tensor::Shape>> flux_tensors(std::size_t double_blocks, std::size_t single_blocks) {
    std::vector<std::pair<std::string, tensor::Shape>> out;
    const auto linear = [&](const std::string& name, std::size_t in, std::size_t o) {
        out.emplace_back(name + ".weight", tensor::Shape{o, in});
        out.emplace_back(name + ".bias", tensor::Shape{o});
    };
    linear("img_in", 64, kHidden);
    linear("txt_in", 4096, kHidden);
    for (const char* e : {"time_in", "vector_in"}) {
        linear(std::string(e) + ".in_layer", std::string(e) == "time_in" ? 256 : 768, kHidden);
        linear(std::string(e) + ".out_layer", kHidden, kHidden);
    }
    for (std::size_t b = 0; b < double_blocks; ++b)
        for (const char* s : {"img_", "txt_"}) {
            const std::string q = "double_blocks." + std::to_string(b) + "." + s;
            linear(q + "mod.lin", kHidden, 6 * kHidden);
            linear(q + "attn.qkv", kHidden, 3 * kHidden);
            out.emplace_back(q + "attn.norm.query_norm.scale", tensor::Shape{kHeadDim});
            out.emplace_back(q + "attn.norm.key_norm.scale", tensor::Shape{kHeadDim});
            linear(q + "attn.proj", kHidden, kHidden);
            linear(q + "mlp.0", kHidden, kMlp);
            linear(q + "mlp.2", kMlp, kHidden);
        }
    for (std::size_t b = 0; b < single_blocks; ++b) {
        const std::string q = "single_blocks." + std::to_string(b) + ".";
        linear(q + "linear1", kHidden, 3 * kHidden + kMlp);
        linear(q + "linear2", kHidden + kMlp, kHidden);
        out.emplace_back(q + "norm.query_norm.scale", tensor::Shape{kHeadDim});
        out.emplace_back(q + "norm.key_norm.scale", tensor::Shape{kHeadDim});
        linear(q + "modulation.lin", kHidden, 3 * kHidden);
    }
    linear("final_layer.linear", kHidden, 64);
    linear("final_layer.adaLN_modulation.1", kHidden, 2 * kHidden);
    return out;
}

double peak_rss_mib();

// The process's resident anonymous and file-backed memory, MiB, from /proc.
std::pair<double, double> resident_mib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return {-1, -1};
    char line[256];
    double anon = -1, file = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "RssAnon:", 8) == 0) anon = std::atof(line + 8) / 1024.0;
        if (std::strncmp(line, "RssFile:", 8) == 0) file = std::atof(line + 8) / 1024.0;
    }
    std::fclose(f);
    return {anon, file};
}

// Samples resident_mib() every 20 ms while alive and keeps the largest
// anonymous (activations, our own allocations) and file-backed (mapped
// weights, evictable) figures.
class ResidentWatch {
public:
    ResidentWatch() : thread_([this] {
        while (!stop_.load()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
    ~ResidentWatch() {
        stop_.store(true);
        thread_.join();
    }
    void sample() {
        const auto [a, f] = resident_mib();
        std::lock_guard lock(mutex_);
        anon_ = std::max(anon_, a);
        file_ = std::max(file_, f);
    }
    std::pair<double, double> peaks() {
        sample();
        std::lock_guard lock(mutex_);
        return {anon_, file_};
    }

private:
    std::mutex mutex_;
    double anon_ = 0, file_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 4 denoising steps of the whole transformer at 512×512 over memory-mapped
// weights written once to `path`.
void full_size_run(const std::filesystem::path& path, std::size_t threads) {
    if (!std::filesystem::exists(path)) {
        const auto s = Clock::now();
        write_random_bf16_file(path, flux_tensors(19, 38), 2);
        std::fprintf(stderr, "wrote %s in %.0f s\n", path.c_str(), std::chrono::duration<double>(Clock::now() - s).count());
    }
    ResidentWatch watch;
    const auto vb = map_weight_files({path}, DType::BF16, tensor::Device::cpu());
    const FluxConfig config{64, 768, 4096, kHeads, 19, 38, false};
    FluxTransformer model(config, vb);
    tensor::Generator gen(3);
    const Tensor noise = flux_noise(1, 512, 512, tensor::Device::cpu(), &gen).to_dtype(DType::BF16);
    const FluxState state = flux_state_new(tensor::randn({1, kTxt, 4096}, 0, 1, DType::F32, &gen).to_dtype(DType::BF16),
                                           tensor::randn({1, 768}, 0, 1, DType::F32, &gen).to_dtype(DType::BF16), noise);
    std::vector<double> steps;
    auto last = Clock::now();
    (void)flux_denoise(model, state, flux_schedule(4), std::nullopt, [&](const Tensor&) {
        const auto now = Clock::now();
        steps.push_back(std::chrono::duration<double>(now - last).count());
        const auto [anon, file] = watch.peaks();
        std::fprintf(stderr, "step %zu: %.2f s, peak rss %.0f MiB (anonymous %.0f, file-backed %.0f)\n", steps.size(),
                     steps.back(), peak_rss_mib(), anon, file);
        last = now;
    });
    std::string list;
    for (double s : steps) list += (list.empty() ? "" : ",") + fmt::format("{:.2f}", s);
    const auto [anon, file] = watch.peaks();
    std::printf("%s\n", fmt::format(R"({{"case":"flux_full_4_steps_512x512_bf16","threads":{},"step_s":[{}],"ours_peak_rss_mib":{:.0f},"ours_peak_anon_mib":{:.0f},"ours_peak_file_mib":{:.0f}}})",
                                    threads, list, peak_rss_mib(), anon, file).c_str());
}

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    // flux_bench [threads] [reps] | flux_bench full <weights file> [threads]
    if (argc > 2 && std::string(argv[1]) == "full") {
        const std::size_t threads = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : std::thread::hardware_concurrency();
        runtime::set_parallel_threads(threads);
        full_size_run(argv[2], threads);
        return 0;
    }
    const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : std::thread::hardware_concurrency();
    const int reps = std::max(1, argc > 2 ? std::atoi(argv[2]) : 9);
    runtime::set_parallel_threads(threads);
    pv_testing::TempDir dir;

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
    Peer peer(dir, threads);
    // Each peer's idle threads stop polling before the other one starts.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    std::vector<double> ours, theirs, ratios;
    for (int r = 0; r < reps; ++r) {
        settle();
        const auto s = Clock::now();
        (void)step();
        ours.push_back(std::chrono::duration<double>(Clock::now() - s).count());
        if (!peer.ok()) continue;
        settle();
        const double t = peer.step();
        if (t <= 0) continue;
        theirs.push_back(t);
        ratios.push_back(ours.back() / t);
    }
    const Spread o = spread(ours), t = spread(theirs), q = spread(ratios);
    std::printf("%s\n", fmt::format(R"({{"case":"flux_blocks_512x512_bf16","threads":{},"reps":{},"ours_s":{:.4f},"ours_min_s":{:.4f},"ours_max_s":{:.4f},"torch_s":{:.4f},"torch_min_s":{:.4f},"torch_max_s":{:.4f},"ratio":{:.3f},"pair_ratio_median":{:.3f},"pair_ratio_min":{:.3f},"pair_ratio_max":{:.3f},"ours_peak_rss_mib":{:.0f}}})",
                                    threads, reps, o.median, o.min, o.max, t.median, t.min, t.max,
                                    t.median > 0 ? o.median / t.median : -1.0, q.median, q.min, q.max, peak_rss_mib())
                            .c_str());
    return 0;
}
