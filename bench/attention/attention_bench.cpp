// Flash attention against python3-torch's scaled-dot-product attention on the
// same tensors and thread counts; one JSON line per case.

#include "velto-nimbrel-core/attention/backends/flash.hpp"

#include "platform/runtime/parallel.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velto_nimbrel_core::attention;
using tensor::DType;
using tensor::Tensor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeads = 32, kKvHeads = 8, kHeadDim = 128;

struct Case {
    std::string name;
    std::size_t q_len, ctx;
};

const char* kPeer = R"PY(
import json, struct, sys, time, torch
import torch.nn.functional as F
d, threads, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
torch.set_num_threads(threads)
raw = open(d + "/in.safetensors", "rb").read()
n = struct.unpack("<Q", raw[:8])[0]
h = json.loads(raw[8:8 + n])
t = {}
for k, v in h.items():
    if k == "__metadata__": continue
    b, e = v["data_offsets"]
    t[k] = torch.frombuffer(bytearray(raw[8 + n + b:8 + n + e]), dtype=torch.float32).reshape(v["shape"])
q = t["q"]; groups = q.shape[1] // t["k"].shape[1]
k = t["k"].repeat_interleave(groups, 1).contiguous(); v = t["v"].repeat_interleave(groups, 1).contiguous()
causal = q.shape[2] > 1
sdpa = getattr(F, "scaled_dot_product_attention", None)
def run():
    if sdpa is not None: return sdpa(q, k, v, is_causal=causal)
    return F._scaled_dot_product_attention(q, k, v, None, 0.0, False, causal)[0]
with torch.no_grad():
    for _ in range(3): run()
    times = []
    for _ in range(reps):
        s = time.perf_counter(); run(); times.append(time.perf_counter() - s)
times.sort()
print(times[len(times) // 2])
)PY";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double torch_seconds(const pv_testing::TempDir& dir, std::size_t threads, int reps) {
    const std::string cmd = fmt::format("{} {} {} {} {}", pv_testing::system_python(), (dir / "peer.py").string(),
                                        dir.path().string(), threads, reps);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char buf[128] = {};
    const bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    return ok ? std::atof(buf) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::size_t all = std::max(1u, std::thread::hardware_concurrency());
    const std::vector<Case> cases = {
        {"decode_ctx512", 1, 512}, {"decode_ctx4096", 1, 4096}, {"decode_ctx16384", 1, 16384}, {"prompt512_ctx512", 512, 512}};
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "peer.py", kPeer);
    tensor::Generator g(1);
    for (const auto& c : cases) {
        const Tensor q = tensor::randn({1, kHeads, c.q_len, kHeadDim}, 0, 1, DType::F32, &g);
        const Tensor k = tensor::randn({1, kKvHeads, c.ctx, kHeadDim}, 0, 1, DType::F32, &g);
        const Tensor v = tensor::randn({1, kKvHeads, c.ctx, kHeadDim}, 0, 1, DType::F32, &g);
        tensor::save_safetensors({{"q", q}, {"k", k}, {"v", v}}, dir / "in.safetensors");
        AttentionParams params;
        params.score_scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
        const backends::KeyLimits limits{c.q_len > 1, {}};
        for (std::size_t threads : {std::size_t{2}, all}) {
            runtime::ParallelPool pool(threads);
            std::vector<double> times;
            for (int r = 0; r < reps + 3; ++r) {
                const auto start = Clock::now();
                const Tensor out = backends::cpu_flash_attention(q.transpose(1, 2), k.transpose(1, 2),
                                                                 v.transpose(1, 2), params, limits, pool);
                if (r >= 3) times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            }
            const double ours = median(times);
            const double peer = torch_seconds(dir, threads, reps);
            fmt::print("{{\"case\": \"{}\", \"threads\": {}, \"ours_ms\": {:.3f}, \"torch_sdpa_ms\": {:.3f}, "
                       "\"ratio\": {:.2f}}}\n",
                       c.name, threads, ours * 1e3, peer * 1e3, peer > 0 ? peer / ours : 0.0);
            std::fflush(stdout);
        }
    }
}
