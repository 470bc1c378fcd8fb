// Linear-layer products (`linear`) against ggml's CPU kernels and against the
// machine's read bandwidth.
//
//   export PV_GGML_NATIVE=$(tools/llama_oracle/build_backend_ops.sh native)
//   export PV_GGML_AVX2=$(tools/llama_oracle/build_backend_ops.sh avx2)
//   build/bench/qmatmul/qmatmul_bench [--quick] [--type Q4K] [--n 1] [--threads N] [--shapes 1536x1536,8960x1536]
//
// One JSON line per case: weight type (Q4K, Q5K, Q6K, Q8_0, Q4_0, F16,
// BF16, and BF16xBF16: BF16 activations too), shape (rows x columns: 4096x4096 and 4096x14336), activation rows
// n (1 and 512), threads (1, 2, all) and processor level (AVX-512 when
// present, and AVX2 forced), with
// - "ours_us": the best time of one product, the same weight called again
//   and again, as ggml's harness times it; ours and ggml's are each timed
//   in turn, twice (three times at n = 1);
// - "ggml_us", "ratio" (ggml's time over ours): llama.cpp's test-backend-ops
//   (perf mode, MUL_MAT, CPU back end, the same shape and threads), built
//   for this processor (GGML_NATIVE=ON) against our AVX-512 level and for
//   AVX2 only against our AVX2 level;
// - for n = 1, "weight_gbps": weight bytes read per second over copies that
//   together exceed the caches, "read_gbps": a plain read-only pass over
//   1 GiB with the same threads, measured in alternation with it, and
//   "read_ratio" of the two (each side its best pass).
// Each thread count runs in a child process (PV_NUM_THREADS sizes its pool).
// --shapes replaces the two shapes (rows x columns, comma separated), for
// instance by a decoder's own projections.

#include "platform/runtime/parallel.hpp"
#include "platform/tensor/cpu_features.hpp"
#include "platform/tensor/quantized/linear.hpp"
#include "platform/tensor/tensor.hpp"
#include "tools/testing/random_tensor.hpp"

#include <fmt/format.h>
#include <immintrin.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace tensor;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A read-only pass over a buffer far larger than the caches, split over the
// pool: its rate in GB/s (bytes read).
class ReadPass {
public:
    explicit ReadPass(std::size_t bytes) : data_(bytes / sizeof(float), 1.f) { pass(); }
    double pass() {
        auto& pool = runtime::parallel_pool();
        const std::size_t n = data_.size();
        const std::size_t chunk = std::max<std::size_t>(1 << 16, n / (pool.threads() * 8)) / 32 * 32;
        const std::size_t chunks = (n + chunk - 1) / chunk;
        std::vector<float> sums(chunks);
        const auto t = Clock::now();
        pool.for_ranges(chunks, 1, [&](std::size_t s, std::size_t e) {
            for (std::size_t c = s; c < e; ++c) {
                const float* p = data_.data() + c * chunk;
                const std::size_t len = std::min(chunk, n - c * chunk);
                __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
                std::size_t i = 0;
                for (; i + 32 <= len; i += 32) {
                    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
                    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
                    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
                    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
                }
                alignas(32) float lanes[8];
                _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
                float s2 = 0;
                for (float v : lanes) s2 += v;
                for (; i < len; ++i) s2 += p[i];
                sums[c] = s2;
            }
        });
        const double rate = static_cast<double>(n * sizeof(float)) / seconds_since(t) / 1e9;
        sink_ = sink_ + sums[0];
        return rate;
    }

private:
    std::vector<float> data_;
    volatile float sink_ = 0;
};

struct WeightType {
    const char* name;
    std::optional<GgmlDType> quantized;  // none: a 16-bit float tensor
    DType float_dtype = DType::F32;
    std::uint32_t ggml_id;
    DType activations = DType::F32;
};

const WeightType kTypes[] = {
    {"Q4K", GgmlDType::Q4K, DType::F32, 12}, {"Q5K", GgmlDType::Q5K, DType::F32, 13},
    {"Q6K", GgmlDType::Q6K, DType::F32, 14}, {"Q8_0", GgmlDType::Q8_0, DType::F32, 8},
    {"Q4_0", GgmlDType::Q4_0, DType::F32, 2}, {"F16", std::nullopt, DType::F16, 1},
    {"BF16", std::nullopt, DType::BF16, 30},
    // BF16 activations too (as ggml rounds its F32 activations for this
    // weight type before its BF16 dot products).
    {"BF16xBF16", std::nullopt, DType::BF16, 30, DType::BF16},
};

// One weight of a case, as a QTensor or a float tensor.
struct Weight {
    QTensor q;
    Tensor f;
    std::size_t bytes() const { return q.defined() ? q.size_in_bytes() : f.elem_count() * 2; }
    Tensor product(const Tensor& x) const { return q.defined() ? linear(x, q) : linear(x, f); }
    Weight copy() const {
        if (q.defined()) return {QTensor::from_bytes(q.dtype(), q.shape(), q.bytes().data(), q.size_in_bytes()), {}};
        return {{}, f.copy()};
    }
};

// The time of one MUL_MAT of test-backend-ops, from a test file of one
// case: the weight [rows, cols] of type `id` against n F32 rows.
std::optional<double> ggml_time_us(const std::string& tool, std::uint32_t id, std::size_t rows, std::size_t cols,
                                   std::size_t n, std::size_t threads, std::size_t block_bytes, std::size_t block_values) {
    if (tool.empty()) return std::nullopt;
    char dir_template[] = "/tmp/qmatmul_bench_XXXXXX";
    if (!mkdtemp(dir_template)) return std::nullopt;
    const std::string dir = dir_template, file = dir + "/case.txt", out = dir + "/out.txt";
    const std::size_t row_bytes = cols / block_values * block_bytes;
    {
        // op type ne[4] params sources, then per source: type ne[4] nb[4]; name
        constexpr int kMulMat = 29;
        std::ofstream f(file);
        f << kMulMat << " 0 " << rows << ' ' << n << " 1 1 0 2 " << id << ' ' << cols << ' ' << rows << " 1 1 "
          << block_bytes << ' ' << row_bytes << ' ' << row_bytes * rows << ' ' << row_bytes * rows << " 0 " << cols
          << ' ' << n << " 1 1 4 " << cols * 4 << ' ' << cols * 4 * n << ' ' << cols * 4 * n << " -\n";
    }
    // ggml's threads wait for each other spinning: on a machine busy with
    // other work a run can take minutes, and is cut off.
    // The harness times an operation read from a file over a fixed amount of
    // traffic: about 2 GiB at one row (hundreds of runs), five operations'
    // worth at more rows.
    const std::size_t op_mb = (rows * row_bytes + n * cols * 4 + n * rows * 4) >> 20;
    const std::size_t target_mb = n == 1 ? 2048 : 5 * std::max<std::size_t>(1, op_mb);
    const std::string command = fmt::format(
        "GGML_BENCH_THREADS={} GGML_BENCH_TARGET_MB={} timeout 90 '{}' perf -o MUL_MAT -b CPU --test-file '{}' > '{}' 2>&1",
        threads, target_mb, tool, file, out);
    const int rc = std::system(command.c_str());
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    std::smatch m;
    if (rc != 0 || !std::regex_search(text, m, std::regex(R"(([0-9.]+) us/run)"))) {
        fmt::print(stderr, "test-backend-ops gave no time (status {}):\n{}\n", rc, text);
        return std::nullopt;
    }
    return std::stod(m[1]);
}

using Shapes = std::vector<std::pair<std::size_t, std::size_t>>;

// "4096x4096,1536x8960" as (rows, columns) pairs; empty on a malformed list.
Shapes parse_shapes(const std::string& list) {
    Shapes out;
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        const std::string one = list.substr(at, end - at);
        const std::size_t x = one.find('x');
        if (x == std::string::npos) return {};
        const std::size_t rows = std::strtoul(one.substr(0, x).c_str(), nullptr, 10);
        const std::size_t cols = std::strtoul(one.substr(x + 1).c_str(), nullptr, 10);
        if (rows == 0 || cols == 0 || cols % 256 != 0) return {};
        out.emplace_back(rows, cols);
        at = end + 1;
    }
    return out;
}

void run_cases(std::size_t threads, bool quick, const std::string& only, std::size_t only_n, const Shapes& chosen) {
    const std::string peer_native = std::getenv("PV_GGML_NATIVE") ? std::getenv("PV_GGML_NATIVE") : "";
    const std::string peer_avx2 = std::getenv("PV_GGML_AVX2") ? std::getenv("PV_GGML_AVX2") : "";
    std::vector<SimdLevel> levels = {SimdLevel::Avx2};
    if (detected_simd_level() == SimdLevel::Avx512) levels.insert(levels.begin(), SimdLevel::Avx512);
    Shapes shapes = {{4096, 4096}, {4096, 14336}};
    if (quick) shapes.pop_back();
    if (!chosen.empty()) shapes = chosen;
    const std::size_t footprint = quick ? (std::size_t{256} << 20) : (std::size_t{768} << 20);
    ReadPass read(std::size_t{1} << 30);
    for (const auto& [rows, cols] : shapes) {
        const Tensor wf = pv_testing::random_matrix({rows, cols}, 8);
        for (const WeightType& type : kTypes) {
            if (!only.empty() && only != type.name) continue;
            Weight base;
            if (type.quantized) base.q = QTensor::quantize(wf, *type.quantized);
            else base.f = wf.to_dtype(type.float_dtype);
            const std::size_t block_values = type.quantized ? ggml_block_size(*type.quantized) : 1;
            const std::size_t block_bytes = type.quantized ? ggml_type_size(*type.quantized) : 2;
            // Copies that together exceed the caches, for the read rate.
            std::vector<Weight> copies;
            for (std::size_t i = 0; i < std::max<std::size_t>(2, footprint / base.bytes()); ++i) copies.push_back(base.copy());
            for (std::size_t n : {std::size_t{1}, std::size_t{512}}) {
                if (only_n != 0 && n != only_n) continue;
                const Tensor x = pv_testing::random_matrix({n, cols}, 7).to_dtype(type.activations);
                for (SimdLevel level : levels) {
                    ScopedSimdLevel cap(level);
                    base.product(x);  // warm up
                    const auto time_ours = [&] {
                        const int reps = n == 1 ? 50 : 1;
                        double best = 1e30;
                        for (int round = 0; round < (n == 1 ? 5 : 3); ++round) {
                            const auto start = Clock::now();
                            for (int r = 0; r < reps; ++r) base.product(x);
                            best = std::min(best, seconds_since(start) / reps);
                        }
                        return best * 1e6;
                    };
                    // The memory's rate and the share of the last-level cache
                    // left by other tenants drift on a shared host: each side
                    // is timed in turn, twice (three times at one row, whose
                    // weight meets that cache), and keeps its best.
                    const std::string& tool = level == SimdLevel::Avx512 ? peer_native : peer_avx2;
                    const auto time_ggml = [&] { return ggml_time_us(tool, type.ggml_id, rows, cols, n, threads, block_bytes, block_values); };
                    double ours_us = 1e30;
                    std::optional<double> ggml_us;
                    for (int turn = 0; turn < (n == 1 ? 3 : 2); ++turn) {
                        ours_us = std::min(ours_us, time_ours());
                        if (turn == 0 || ggml_us)  // a peer that failed once is not asked again
                            if (const auto t = time_ggml()) ggml_us = std::min(ggml_us.value_or(*t), *t);
                    }
                    std::string line = fmt::format(
                        "{{\"bench\": \"linear\", \"type\": \"{}\", \"rows\": {}, \"cols\": {}, \"n\": {}, \"threads\": {}, "
                        "\"level\": \"{}\", \"ours_us\": {:.1f}",
                        type.name, rows, cols, n, threads, level == SimdLevel::Avx512 ? "avx512" : "avx2", ours_us);
                    if (ggml_us) line += fmt::format(", \"ggml_us\": {:.1f}, \"ratio\": {:.3f}", *ggml_us, *ggml_us / ours_us);
                    if (n == 1) {
                        // Read rate from memory: one product over every copy per
                        // pass, alternating with read-only passes.
                        double weight_gbps = 0, read_gbps = 0;
                        for (int round = 0; round < (quick ? 3 : 5); ++round) {
                            read_gbps = std::max(read_gbps, read.pass());
                            const auto start = Clock::now();
                            for (const Weight& w : copies) w.product(x);
                            weight_gbps = std::max(weight_gbps, static_cast<double>(base.bytes() * copies.size()) / seconds_since(start) / 1e9);
                        }
                        line += fmt::format(", \"weight_gbps\": {:.2f}, \"read_gbps\": {:.2f}, \"read_ratio\": {:.3f}", weight_gbps,
                                            read_gbps, weight_gbps / read_gbps);
                    }
                    fmt::print("{}}}\n", line);
                    std::fflush(stdout);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::optional<std::size_t> threads;
    std::string only, only_n, shape_list;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::strtoul(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--type") == 0 && i + 1 < argc) only = argv[++i];
        else if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) only_n = argv[++i];
        else if (std::strcmp(argv[i], "--shapes") == 0 && i + 1 < argc) shape_list = argv[++i];
    }
    const Shapes shapes = parse_shapes(shape_list);
    if (!shape_list.empty() && shapes.empty()) {
        fmt::print(stderr, "--shapes takes ROWSxCOLS pairs separated by commas, columns a multiple of 256\n");
        return 2;
    }
    if (threads) {
        if (runtime::parallel_pool().threads() != *threads) {
            fmt::print(stderr, "the pool has {} threads, not {}\n", runtime::parallel_pool().threads(), *threads);
            return 1;
        }
        run_cases(*threads, quick, only, only_n.empty() ? 0 : std::strtoul(only_n.c_str(), nullptr, 10), shapes);
        return 0;
    }
    const std::size_t all = runtime::available_processors();
    std::vector<std::size_t> counts = quick ? std::vector<std::size_t>{all} : std::vector<std::size_t>{1, 2, all};
    for (std::size_t i = 1; i < counts.size(); ++i)
        if (std::find(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(i), counts[i]) != counts.begin() + static_cast<std::ptrdiff_t>(i))
            counts.erase(counts.begin() + static_cast<std::ptrdiff_t>(i--));
    for (std::size_t t : counts) {
        const std::string count = std::to_string(t);
        setenv("PV_NUM_THREADS", count.c_str(), 1);
        std::vector<std::string> args = {argv[0], "--threads", count};
        if (quick) args.push_back("--quick");
        if (!only.empty()) args.insert(args.end(), {"--type", only});
        if (!only_n.empty()) args.insert(args.end(), {"--n", only_n});
        if (!shape_list.empty()) args.insert(args.end(), {"--shapes", shape_list});
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, cargs.data(), environ) != 0) return 1;
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}
