// Quantised matrix-vector products against the machine's memory bandwidth.
//
//   build/bench/qmatmul/qmatmul_bench [--quick]
//
// One JSON line per case: GB/s of weight bytes streamed and rows/s of our
// product for Q4K, Q6K, Q8_0 and Q4_0 at 4096x4096 and 4096x11008 (rows x
// columns) with 1, 2 and all threads, beside a STREAM-like copy measured in
// the same run with the same threads ("stream_gbps", bytes read plus bytes
// written), and their ratio. The weights rotate over copies that together
// exceed the caches, so every product reads its matrix from memory.

#include "platform/runtime/parallel.hpp"
#include "platform/tensor/quantized/qmatmul.hpp"
#include "platform/tensor/tensor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace tensor;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Copy bandwidth of `threads` threads over buffers far larger than the caches.
double stream_copy_gbps(runtime::ParallelPool& pool, std::size_t bytes) {
    const std::size_t n = bytes / sizeof(float);
    std::vector<float> a(n, 1.f), b(n, 0.f);
    const std::size_t chunk = std::max<std::size_t>(1 << 16, n / (pool.threads() * 8));
    auto pass = [&] {
        pool.for_ranges((n + chunk - 1) / chunk, 1, [&](std::size_t s, std::size_t e) {
            for (std::size_t c = s; c < e; ++c) {
                const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
                std::memcpy(b.data() + lo, a.data() + lo, (hi - lo) * sizeof(float));
            }
        });
    };
    pass();
    double best = 1e30;
    for (int r = 0; r < 5; ++r) {
        const auto t = Clock::now();
        pass();
        best = std::min(best, seconds_since(t));
    }
    return 2.0 * static_cast<double>(n * sizeof(float)) / best / 1e9;
}

Tensor random_matrix(std::size_t rows, std::size_t cols, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.f, 1.f);
    std::vector<float> v(rows * cols);
    for (auto& x : v) x = d(g);
    return from_vector(v, Shape{rows, cols});
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::size_t all = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::size_t> thread_counts = {1, 2, all};
    thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()), thread_counts.end());
    const std::size_t footprint = quick ? (std::size_t{256} << 20) : (std::size_t{1} << 30);
    const GgmlDType types[] = {GgmlDType::Q4K, GgmlDType::Q6K, GgmlDType::Q8_0, GgmlDType::Q4_0};
    const std::pair<std::size_t, std::size_t> shapes[] = {{4096, 4096}, {4096, 11008}};

    for (std::size_t threads : thread_counts) {
        runtime::ParallelPool pool(threads);
        const double stream = stream_copy_gbps(pool, footprint / 2);
        fmt::print("{{\"bench\": \"stream_copy\", \"threads\": {}, \"gbps\": {:.2f}}}\n", threads, stream);
        for (const auto& [rows, cols] : shapes) {
            // The product of a [1, cols] row with the transposed [rows, cols] weight.
            const Tensor x = random_matrix(1, cols, 7);
            const Tensor wf = random_matrix(rows, cols, 8);
            for (GgmlDType t : types) {
                const QTensor base = QTensor::quantize(wf, t);
                const std::size_t copies = std::max<std::size_t>(2, footprint / base.size_in_bytes());
                std::vector<QTensor> w;
                w.reserve(copies);
                for (std::size_t i = 0; i < copies; ++i)
                    w.push_back(QTensor::from_bytes(t, base.shape(), base.bytes().data(), base.size_in_bytes()));
                for (std::size_t i = 0; i < copies; ++i) qmatmul(x, w[i], pool);  // warm up, fault pages in
                const std::size_t reps = quick ? copies : 3 * copies;
                const auto start = Clock::now();
                for (std::size_t i = 0; i < reps; ++i) qmatmul(x, w[i % copies], pool);
                const double per = seconds_since(start) / static_cast<double>(reps);
                const double gbps = static_cast<double>(base.size_in_bytes()) / per / 1e9;
                fmt::print(
                    "{{\"bench\": \"qmatmul\", \"type\": \"{}\", \"rows\": {}, \"cols\": {}, \"threads\": {}, "
                    "\"gbps\": {:.2f}, \"rows_per_s\": {:.3e}, \"stream_gbps\": {:.2f}, \"ratio\": {:.3f}}}\n",
                    ggml_dtype_name(t), rows, cols, threads, gbps, static_cast<double>(rows) / per, stream, gbps / stream);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
