// In-situ quantisation to Q4K, at load and by the after-load pass, against
// llama.cpp's quantize tool.
//
//   build/bench/isq/isq_bench [--quick]      (--quick: fewer layers, one run per figure)
//
// For two random models shaped as the Phi-3.5-mini and Gemma 3n E2B
// configurations (their hidden, feed-forward and head sizes; a few decoder
// layers, Llama-style tensor names, projections fused in the checkpoint kept
// apart: the same bytes), the weights are written as BF16 safetensors and
// as a BF16 GGUF file with the same tensor sizes.
//   load: every projection built through quantized_linear_no_bias with ISQ
//         Q4K installed while the BF16 safetensors are read, until the last
//         job has ended;
//   pass: the projections loaded unquantised, then `quantize` to Q4K (only
//         the pass is timed);
//   peer: llama-quantize --pure <in> <out> Q4_K <threads>, its own
//         "quantize time" (which includes writing its output).
// One JSON line per model, mode and thread count (1 and all): MB/s of BF16
// weights quantised, ours, the peer's, the ratio and the peak resident
// memory of both processes. Each measurement runs in a child process so that
// the process-wide pool starts with exactly that many threads.

#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/linear.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/quantized/gguf.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/gguf_writer/tiny_models.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace isq = velto_nimbrel_core::pipeline::isq;
using namespace velto_nimbrel_quant;
using Clock = std::chrono::steady_clock;

struct Preset {
    const char* name;
    std::uint32_t hidden, ffn, heads, kv_heads, layers, quick_layers;
};
constexpr Preset kPresets[] = {
    {"phi3_5_mini", 3072, 8192, 32, 32, 2, 1},
    {"gemma3n_e2b", 2048, 8192, 8, 2, 4, 2},
};

std::string run_capture(const std::string& cmd) {
    std::array<char, 4096> buf;
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return out;
    while (fgets(buf.data(), buf.size(), p.get())) out += buf.data();
    return out;
}

double peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

// The projections (2-D weights inside the decoder layers) and their BF16 megabytes.
std::vector<std::pair<std::string, tensor::Shape>> projections(const fs::path& gguf, double& mb) {
    tensor::GgufFile f(gguf);
    std::vector<std::pair<std::string, tensor::Shape>> out;
    mb = 0;
    for (const auto& ti : f.tensor_infos()) {
        if (ti.shape().rank() != 2 || ti.name.rfind("blk.", 0) != 0) continue;
        out.emplace_back(ti.name, ti.shape());
        mb += ti.elem_count() * 2.0 / 1e6;
    }
    return out;
}

class BenchModel final : public isq::QuantizableModel {
public:
    std::vector<QuantMethodHandle> layers;
    isq::QuantizableLayers quantizable_layers() override {
        isq::QuantizableLayers out;
        out.mapper = &mapper_;
        for (auto& l : layers) out.layers.push_back({&l, std::nullopt});
        return out;
    }
    isq::ResidualTensors residual_tensors() const override { return {}; }

private:
    velto_nimbrel_core::device_map::DummyDeviceMapper mapper_;
};

std::vector<QuantMethodHandle> build(const fs::path& dir, const std::vector<std::pair<std::string, tensor::Shape>>& mats) {
    const ShardedWeights vb =
        safetensors_mmap_load_b({dir / "model.safetensors"}, tensor::DType::BF16, tensor::Device::cpu());
    std::vector<QuantMethodHandle> layers;
    for (const auto& [name, shape] : mats) {
        const std::string prefix = name.substr(0, name.size() - std::string(".weight").size());
        layers.push_back(quantized_linear_no_bias(shape[1], shape[0], std::nullopt, vb.push_prefix(prefix)));
    }
    return layers;
}

// Child: one of our two modes; prints seconds and peak megabytes.
int run_ours(const std::string& mode, const fs::path& dir, std::size_t threads, int reps) {
    runtime::set_parallel_threads(threads);
    double mb = 0;
    const auto mats = projections(dir / "model.gguf", mb);
    double best = 1e30;
    for (int rep = 0; rep < reps; ++rep) {
        if (mode == "load") {
            auto [pool, n] = create_isq_thread_pool(IsqType::Q4K);
            const auto t = Clock::now();
            LoadScope scope(IsqSettingsRequest{IsqType::Q4K, {Pattern(".")}, {}, pool});
            std::vector<QuantMethodHandle> layers = build(dir, mats);
            scope.finish();
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
        } else {
            BenchModel model;
            model.layers = build(dir, mats);
            isq::QuantizeRequest r;
            r.dtype = IsqType::Q4K;
            r.silent = true;
            const auto t = Clock::now();
            model.quantize(std::move(r));
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
        }
    }
    fmt::print("{} {}\n", best, peak_mb());
    return 0;
}

struct PeerRun {
    double seconds = 0, peak_mb = 0;
};

PeerRun peer_run(const std::string& tool, const fs::path& dir, std::size_t threads, int reps) {
    PeerRun best{1e30, 0};
    for (int rep = 0; rep < reps; ++rep) {
        const std::string out = run_capture(fmt::format("/usr/bin/time -f 'peak_kb=%M' '{}' --pure '{}' '{}' Q4_K {} 2>&1",
                                                        tool, (dir / "model.gguf").string(),
                                                        (dir / "out.gguf").string(), threads));
        std::smatch m;
        static const std::regex time_re("quantize time = +([0-9.]+) ms");
        static const std::regex peak_re("peak_kb=([0-9]+)");
        if (!std::regex_search(out, m, time_re)) {
            fmt::print(stderr, "isq_bench: llama-quantize gave no time:\n{}\n", out);
            return {};
        }
        best.seconds = std::min(best.seconds, std::stod(m[1]) / 1000.0);
        if (std::regex_search(out, m, peak_re)) best.peak_mb = std::max(best.peak_mb, std::stod(m[1]) / 1024.0);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--ours")
        return run_ours(argv[2], argv[3], std::stoul(argv[4]), std::stoi(argv[5]));
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const int reps = quick ? 1 : 3;
    const std::string tool =
        run_capture(fmt::format("'{}/tools/llama_oracle/build_quantize.sh' native 2>/dev/null", PV_SOURCE_DIR));
    const std::string peer = tool.empty() ? "" : tool.substr(0, tool.find_last_not_of("\n") + 1);
    const std::size_t all = runtime::available_processors();
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    for (const Preset& p : kPresets) {
        const fs::path dir = fs::temp_directory_path() / fmt::format("isq_bench_{}_{}", getpid(), p.name);
        fs::create_directories(dir);
        gguf_writer::TinyLlamaOptions o;
        o.matrices = o.embedding = o.head = tensor::GgmlDType::BF16;
        o.layers = quick ? p.quick_layers : p.layers;
        o.embedding_length = p.hidden;
        o.feed_forward_length = p.ffn;
        o.heads = p.heads;
        o.kv_heads = p.kv_heads;
        gguf_writer::write_tiny_llama(dir / "model.gguf", o);
        {
            tensor::GgufFile f(dir / "model.gguf");
            std::map<std::string, tensor::Tensor> tensors;
            for (const auto& ti : f.tensor_infos())
                tensors[ti.name] = f.tensor(ti.name).dequantize(tensor::DType::F32).to_dtype(tensor::DType::BF16);
            tensor::save_safetensors(tensors, dir / "model.safetensors");
        }
        double mb = 0;
        projections(dir / "model.gguf", mb);
        for (const std::size_t threads : {std::size_t{1}, all}) {
            const PeerRun pr = peer.empty() ? PeerRun{} : peer_run(peer, dir, threads, reps);
            const double peer_mbps = pr.seconds > 0 ? mb / pr.seconds : 0;
            for (const char* mode : {"load", "pass"}) {
                const std::string out = run_capture(fmt::format("'{}' --ours {} '{}' {} {}", self, mode, dir.string(), threads, reps));
                double secs = 0, peak = 0;
                std::sscanf(out.c_str(), "%lf %lf", &secs, &peak);
                const double ours_mbps = secs > 0 ? mb / secs : 0;
                fmt::print("{{\"case\":\"isq_q4k_bf16_{}\",\"model\":\"{}\",\"threads\":{},\"mb\":{:.1f},"
                           "\"ours_mbps\":{:.1f},\"peer_mbps\":{:.1f},\"ratio\":{:.3f},\"ours_peak_mb\":{:.0f},"
                           "\"peer_peak_mb\":{:.0f}}}\n",
                           mode, p.name, threads, mb, ours_mbps, peer_mbps, peer_mbps > 0 ? ours_mbps / peer_mbps : 0.0,
                           peak, pr.peak_mb);
                std::fflush(stdout);
            }
        }
        if (!std::getenv("PV_ISQ_BENCH_KEEP")) fs::remove_all(dir);
    }
    return 0;
}
