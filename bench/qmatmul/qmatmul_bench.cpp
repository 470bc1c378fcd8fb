// Quantised matrix-vector products against the machine's memory bandwidth.
//
//   build/bench/qmatmul/qmatmul_bench [--quick]
//
// One JSON line per case: GB/s of weight bytes streamed and rows/s of our
// product for Q4K, Q6K, Q8_0 and Q4_0 at 4096x4096 and 4096x11008 (rows x
// columns) with 1, 2 and all threads, beside a STREAM-like copy measured in
// the same run with the same threads ("stream_gbps", bytes read plus bytes
// written), and their ratio. The weights rotate over copies that together
// exceed the caches, so every product reads its matrix from memory. Copy
// passes and product passes (one product per copy) alternate; both figures
// are the best pass.

#include "platform/runtime/parallel.hpp"
#include "platform/tensor/quantized/qmatmul.hpp"
#include "platform/tensor/tensor.hpp"
#include "tools/testing/random_tensor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace tensor;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A STREAM-like copy over buffers far larger than the caches: one pass per
// call, its rate in GB/s (bytes read plus bytes written).
class StreamCopy {
public:
    StreamCopy(runtime::ParallelPool& pool, std::size_t bytes)
        : pool_(pool), a_(bytes / sizeof(float), 1.f), b_(bytes / sizeof(float), 0.f) {
        pass();
    }
    double pass() {
        const std::size_t n = a_.size();
        const std::size_t chunk = std::max<std::size_t>(1 << 16, n / (pool_.threads() * 8));
        const auto t = Clock::now();
        pool_.for_ranges((n + chunk - 1) / chunk, 1, [&](std::size_t s, std::size_t e) {
            for (std::size_t c = s; c < e; ++c) {
                const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
                std::memcpy(b_.data() + lo, a_.data() + lo, (hi - lo) * sizeof(float));
            }
        });
        return 2.0 * static_cast<double>(n * sizeof(float)) / seconds_since(t) / 1e9;
    }

private:
    runtime::ParallelPool& pool_;
    std::vector<float> a_, b_;
};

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
        StreamCopy copy(pool, footprint / 2);
        double stream_best = 0;
        for (const auto& [rows, cols] : shapes) {
            // The product of a [1, cols] row with the transposed [rows, cols] weight.
            const Tensor x = pv_testing::random_matrix({1, cols}, 7);
            const Tensor wf = pv_testing::random_matrix({rows, cols}, 8);
            for (GgmlDType t : types) {
                const QTensor base = QTensor::quantize(wf, t);
                const std::size_t copies = std::max<std::size_t>(2, footprint / base.size_in_bytes());
                std::vector<QTensor> w;
                w.reserve(copies);
                for (std::size_t i = 0; i < copies; ++i)
                    w.push_back(QTensor::from_bytes(t, base.shape(), base.bytes().data(), base.size_in_bytes()));
                for (std::size_t i = 0; i < copies; ++i) qmatmul(x, w[i], pool);  // warm up, fault pages in
                // The memory bandwidth drifts on a shared machine: copy passes
                // and product passes alternate, and each side reports its best.
                const int rounds = quick ? 3 : 7;
                double stream = 0, gbps = 0;
                for (int round = 0; round < rounds; ++round) {
                    stream = std::max(stream, copy.pass());
                    const auto start = Clock::now();
                    for (std::size_t i = 0; i < copies; ++i) qmatmul(x, w[i], pool);
                    gbps = std::max(gbps, static_cast<double>(base.size_in_bytes() * copies) / seconds_since(start) / 1e9);
                }
                stream_best = std::max(stream_best, stream);
                const double per = static_cast<double>(base.size_in_bytes()) / (gbps * 1e9);
                fmt::print(
                    "{{\"bench\": \"qmatmul\", \"type\": \"{}\", \"rows\": {}, \"cols\": {}, \"threads\": {}, "
                    "\"gbps\": {:.2f}, \"rows_per_s\": {:.3e}, \"stream_gbps\": {:.2f}, \"ratio\": {:.3f}}}\n",
                    ggml_dtype_name(t), rows, cols, threads, gbps, static_cast<double>(rows) / per, stream, gbps / stream);
                std::fflush(stdout);
            }
        }
        fmt::print("{{\"bench\": \"stream_copy\", \"threads\": {}, \"gbps\": {:.2f}}}\n", threads, stream_best);
    }
    return 0;
}
