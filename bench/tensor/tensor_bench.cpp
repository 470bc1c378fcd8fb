// Tensor kernels beside OpenBLAS called directly and python3-torch on the
// same shapes and thread count. One JSON line per case.
//
//   build/bench/tensor/tensor_bench [--quick]

#include "platform/runtime/parallel.hpp"
#include "platform/tensor/ops.hpp"

#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace tensor;

namespace {

// Median seconds per call over a few timed batches.
double time_it(const std::function<void()>& f, double budget) {
    f();  // warm up (and build any cached primitive)
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double once = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int reps = std::max(1, static_cast<int>(budget / 5 / std::max(once, 1e-6)));
    std::vector<double> samples;
    for (int s = 0; s < 5; ++s) {
        const auto a = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) f();
        samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count() / reps);
    }
    std::sort(samples.begin(), samples.end());
    return samples[2];
}

// Both functions timed in alternating rounds, so that drifting load on the
// machine affects both alike; median seconds per call of each.
std::pair<double, double> time_pair(const std::function<void()>& f, const std::function<void()>& g, double budget) {
    f();
    g();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double once = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int reps = std::max(1, static_cast<int>(budget / 10 / std::max(once, 1e-6)));
    std::vector<double> sf, sg;
    for (int s = 0; s < 5; ++s) {
        for (auto [fn, out] : {std::pair{&f, &sf}, std::pair{&g, &sg}}) {
            const auto a = std::chrono::steady_clock::now();
            for (int r = 0; r < reps; ++r) (*fn)();
            out->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count() / reps);
        }
    }
    std::sort(sf.begin(), sf.end());
    std::sort(sg.begin(), sg.end());
    return {sf[2], sg[2]};
}

const char* kTorchScript = R"PY(
import sys, time, torch
torch.set_num_threads(int(sys.argv[1]))
budget = float(sys.argv[2])
def bench(f):
    f()
    t0 = time.perf_counter(); f(); once = time.perf_counter() - t0
    reps = max(1, int(budget / 5 / max(once, 1e-6)))
    s = []
    for _ in range(5):
        a = time.perf_counter()
        for _ in range(reps): f()
        s.append((time.perf_counter() - a) / reps)
    s.sort()
    return s[2]
torch.manual_seed(0)
for (m, k, n) in [(3072, 3072, 3072), (1, 4096, 4096)]:
    for dt, name in [(torch.float32, "f32"), (torch.bfloat16, "bf16")]:
        a = torch.randn(1, m, k, dtype=dt); b = torch.randn(k, n, dtype=dt)
        with torch.no_grad():
            print(f"matmul_{name}_{m}x{k}x{n}", bench(lambda: torch.matmul(a, b)))
x = torch.randn(256, 4096)
print("softmax", bench(lambda: torch.softmax(x, -1)))
x = torch.randn(2048, 4096); w = torch.randn(4096)
def rms():
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * w
print("rms_norm", bench(rms))
x = torch.randn(1, 32, 1024, 128); c = torch.randn(1024, 64); s = torch.randn(1024, 64)
def rope():
    cc = torch.cat([c, c], -1); ss = torch.cat([s, s], -1)
    x1 = x[..., :64]; x2 = x[..., 64:]
    return x * cc + torch.cat([-x2, x1], -1) * ss
print("rope", bench(rope))
x = torch.randn(4096, 4096)
print("silu", bench(lambda: torch.nn.functional.silu(x)))
y = torch.randn(4096, 4096)
print("add", bench(lambda: x + y))
)PY";

std::map<std::string, double> run_torch(std::size_t threads, double budget) {
    std::map<std::string, double> out;
    const std::string path = "/tmp/pictova_tensor_bench.py";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(kTorchScript, f);
        std::fclose(f);
    }
    const std::string cmd = fmt::format("/usr/bin/python3 {} {} {} 2>/dev/null", path, threads, budget);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string name;
        double v;
        if (in >> name >> v) out[name] = v;
    }
    ::pclose(p);
    return out;
}

void print_case(const std::string& name, const std::string& unit, double ours, const std::map<std::string, double>& peers) {
    std::string line = fmt::format(R"({{"case":"{}","unit":"{}","ours":{:.2f})", name, unit, ours);
    for (const auto& [peer, v] : peers) {
        if (v <= 0) continue;
        line += fmt::format(R"(,"{}":{:.2f},"ratio_vs_{}":{:.3f})", peer, v, peer, ours / v);
    }
    std::puts((line + "}").c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const double budget = quick ? 0.3 : 2.0;
    const std::size_t threads = runtime::parallel_pool().threads();
    openblas_set_num_threads(static_cast<int>(threads));
    const auto torch = run_torch(threads, budget);
    auto torch_time = [&](const std::string& k) { return torch.count(k) ? torch.at(k) : 0.0; };
    Generator g(0);

    for (auto [m, k, n] : {std::array<std::size_t, 3>{3072, 3072, 3072}, std::array<std::size_t, 3>{1, 4096, 4096}}) {
        const double flops = 2.0 * m * n * k;
        const Tensor a = randn({1, m, k}, 0, 1, DType::F32, &g), b = randn({k, n}, 0, 1, DType::F32, &g);
        std::vector<float> c(m * n);
        const float* ap = a.data<float>();
        const float* bp = b.data<float>();
        const auto [ours, blas] = time_pair(
            [&] { matmul(a, b); },
            [&] {
                // One row is a matrix-vector product: OpenBLAS's own kernel
                // for it (c = bᵀ a), not its general product with m = 1.
                if (m == 1)
                    cblas_sgemv(CblasRowMajor, CblasTrans, int(k), int(n), 1.0f, bp, int(n), ap, 1, 0.0f, c.data(), 1);
                else
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(n), int(k), 1.0f, ap, int(k), bp,
                                int(n), 0.0f, c.data(), int(n));
            },
            budget * 2);
        const std::string shape = fmt::format("{}x{}x{}", m, k, n);
        const double tt = torch_time("matmul_f32_" + shape);
        print_case("matmul_f32_" + shape, "GFLOP/s", flops / ours / 1e9,
                   {{"openblas", flops / blas / 1e9}, {"torch", tt > 0 ? flops / tt / 1e9 : 0}});
        const Tensor a16 = a.to_dtype(DType::BF16), b16 = b.to_dtype(DType::BF16);
        const double ours16 = time_it([&] { matmul(a16, b16); }, budget);
        const double tb = torch_time("matmul_bf16_" + shape);
        print_case("matmul_bf16_" + shape, "GFLOP/s", flops / ours16 / 1e9, {{"torch", tb > 0 ? flops / tb / 1e9 : 0}});
    }

    auto elementwise = [&](const std::string& name, std::size_t elems, const std::function<void()>& f) {
        const double ours = time_it(f, budget);
        const double t = torch_time(name);
        print_case(name, "Melem/s", elems / ours / 1e6, {{"torch", t > 0 ? elems / t / 1e6 : 0}});
    };
    {
        const Tensor x = randn({256, 4096}, 0, 1, DType::F32, &g);
        elementwise("softmax", x.elem_count(), [&] { softmax_last_dim(x); });
    }
    {
        const Tensor x = randn({2048, 4096}, 0, 1, DType::F32, &g), w = randn({4096}, 0, 1, DType::F32, &g);
        elementwise("rms_norm", x.elem_count(), [&] { rms_norm(x, w, 1e-6f); });
    }
    {
        const Tensor x = randn({1, 32, 1024, 128}, 0, 1, DType::F32, &g);
        const Tensor c = randn({1024, 64}, 0, 1, DType::F32, &g), s = randn({1024, 64}, 0, 1, DType::F32, &g);
        elementwise("rope", x.elem_count(), [&] { rope(x, c, s); });
    }
    {
        const Tensor x = randn({4096, 4096}, 0, 1, DType::F32, &g), y = randn({4096, 4096}, 0, 1, DType::F32, &g);
        elementwise("silu", x.elem_count(), [&] { silu(x); });
        elementwise("add", x.elem_count(), [&] { add(x, y); });
    }
    return 0;
}
