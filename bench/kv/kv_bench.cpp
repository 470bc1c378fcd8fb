// Appending one token to a layer's KV cache against python3-torch's in-place
// index_copy_ into preallocated tensors of the same shape; one JSON line per case.

#include "platform/tensor/ops.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/kv_cache/kv_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using velto_nimbrel_core::kv_cache::KvCache;
using tensor::Tensor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKvHeads = 8, kHeadDim = 128;

const char* kPeer = R"PY(
import sys, time, torch
ctx, appends = int(sys.argv[1]), int(sys.argv[2])
torch.set_num_threads(1)
k = torch.zeros(1, 8, ctx, 128); v = torch.zeros(1, 8, ctx, 128)
nk = torch.randn(1, 8, 1, 128); nv = torch.randn(1, 8, 1, 128)
idx = torch.tensor([ctx - 1])
def run():
    for _ in range(appends):
        k.index_copy_(2, idx, nk); v.index_copy_(2, idx, nv)
run()
times = []
for _ in range(7):
    s = time.perf_counter(); run(); times.append((time.perf_counter() - s) / appends)
times.sort()
print(times[len(times) // 2])
)PY";

double torch_seconds(const pv_testing::TempDir& dir, std::size_t ctx, int appends) {
    const std::string cmd = fmt::format("{} {} {} {}", pv_testing::system_python(), (dir / "peer.py").string(), ctx, appends);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char buf[128] = {};
    const bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    return ok ? std::atof(buf) : 0;
}

// Seconds per append at position ctx − 1, rolled back after each.
double ours_seconds(KvCache cache, std::size_t ctx, int appends, tensor::Generator& g) {
    const Tensor prefill = tensor::randn({1, kKvHeads, ctx - 1, kHeadDim}, 0, 1, tensor::DType::F32, &g);
    cache.append(prefill, prefill);
    const Tensor k = tensor::randn({1, kKvHeads, 1, kHeadDim}, 0, 1, tensor::DType::F32, &g);
    const Tensor v = tensor::randn({1, kKvHeads, 1, kHeadDim}, 0, 1, tensor::DType::F32, &g);
    auto run = [&] {
        for (int i = 0; i < appends; ++i) {
            cache.append(k, v);
            cache.set_len(ctx - 1);
        }
    };
    run();
    std::vector<double> times;
    for (int r = 0; r < 7; ++r) {
        const auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count() / appends);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int appends = argc > 1 ? std::atoi(argv[1]) : 2000;
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "peer.py", kPeer);
    tensor::Generator g(1);
    for (std::size_t ctx : {std::size_t{512}, std::size_t{4096}, std::size_t{32768}}) {
        const double peer = torch_seconds(dir, ctx, appends);
        for (const bool rotating : {false, true}) {
            const double ours = ours_seconds(rotating ? KvCache::rotating(ctx) : KvCache::normal(ctx), ctx, appends, g);
            fmt::print("{{\"case\": \"{}_ctx{}\", \"ours_us\": {:.3f}, \"torch_index_copy_us\": {:.3f}, \"ratio\": {:.2f}}}\n",
                       rotating ? "rotating" : "normal", ctx, ours * 1e6, peer * 1e6, peer > 0 ? peer / ours : 0.0);
            std::fflush(stdout);
        }
    }
}
