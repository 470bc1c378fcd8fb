// Load-time in-situ quantisation to Q4K against llama.cpp's quantize tool.
//
//   build/bench/quant/quant_bench [--quick]
//
// Writes one tiny-Llama-shaped model with F32 weights twice: as safetensors
// (what a model load reads) and as a GGUF file (what llama-quantize reads).
// Ours: every 2-D weight built through quantized_linear_no_bias with ISQ Q4K
// installed, on the ISQ pool, until the load's last job has ended. The peer:
// llama-quantize --pure <in> <out> Q4_K <threads>, its own "quantize time"
// (which includes writing its output file). One JSON line per thread count
// (1 and all): MB/s of F32 weights quantised, ours, the peer's and the ratio.
// Each measurement runs in a child process so that the process-wide pool
// starts with exactly that many threads.

#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/linear.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/quantized/gguf.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/gguf_writer/tiny_models.hpp"

#include <fmt/format.h>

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
using namespace velto_nimbrel_quant;
using Clock = std::chrono::steady_clock;

std::string run_capture(const std::string& cmd) {
    std::array<char, 4096> buf;
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return out;
    while (fgets(buf.data(), buf.size(), p.get())) out += buf.data();
    return out;
}

// The 2-D weights of the model and their F32 bytes.
std::vector<std::pair<std::string, tensor::Shape>> matrices(const fs::path& gguf, double& mb) {
    tensor::GgufFile f(gguf);
    std::vector<std::pair<std::string, tensor::Shape>> out;
    mb = 0;
    for (const auto& ti : f.tensor_infos()) {
        if (ti.shape().rank() != 2) continue;
        out.emplace_back(ti.name, ti.shape());
        mb += ti.elem_count() * 4.0 / 1e6;
    }
    return out;
}

// Child: our load-time ISQ over the safetensors copy; prints seconds.
int run_ours(const fs::path& dir, std::size_t threads) {
    runtime::set_parallel_threads(threads);
    double mb = 0;
    const auto mats = matrices(dir / "model.gguf", mb);
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const ShardedWeights vb =
            safetensors_mmap_load_b({dir / "model.safetensors"}, tensor::DType::F32, tensor::Device::cpu());
        auto [pool, n] = create_isq_thread_pool(IsqType::Q4K);
        const auto t = Clock::now();
        {
            LoadScope scope(IsqSettingsRequest{IsqType::Q4K, {Pattern(".")}, {}, pool});
            std::vector<QuantMethodHandle> layers;
            for (const auto& [name, shape] : mats) {
                const std::string prefix = name.substr(0, name.size() - std::string(".weight").size());
                layers.push_back(quantized_linear_no_bias(shape[1], shape[0], std::nullopt, vb.push_prefix(prefix)));
            }
            scope.finish();
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
    }
    fmt::print("{}\n", best);
    return 0;
}

double peer_seconds(const std::string& tool, const fs::path& dir, std::size_t threads) {
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const std::string out = run_capture(fmt::format("'{}' --pure '{}' '{}' Q4_K {} 2>&1", tool,
                                                        (dir / "model.gguf").string(),
                                                        (dir / "out.gguf").string(), threads));
        std::smatch m;
        static const std::regex time_re("quantize time = +([0-9.]+) ms");
        if (!std::regex_search(out, m, time_re)) {
            fmt::print(stderr, "quant_bench: llama-quantize gave no time:\n{}\n", out);
            return 0;
        }
        best = std::min(best, std::stod(m[1]) / 1000.0);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--ours") return run_ours(argv[2], std::stoul(argv[3]));
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const fs::path dir = fs::temp_directory_path() / fmt::format("quant_bench_{}", getpid());
    fs::create_directories(dir);

    gguf_writer::TinyLlamaOptions o;
    o.matrices = o.embedding = o.head = tensor::GgmlDType::F32;
    o.layers = quick ? 2 : 4;
    o.embedding_length = 1024;
    o.feed_forward_length = 4096;
    o.heads = o.kv_heads = 8;
    gguf_writer::write_tiny_llama(dir / "model.gguf", o);
    {
        tensor::GgufFile f(dir / "model.gguf");
        std::map<std::string, tensor::Tensor> tensors;
        for (const auto& ti : f.tensor_infos()) tensors[ti.name] = f.tensor(ti.name).dequantize(tensor::DType::F32);
        tensor::save_safetensors(tensors, dir / "model.safetensors");
    }
    double mb = 0;
    matrices(dir / "model.gguf", mb);

    const std::string tool =
        run_capture(fmt::format("'{}/tools/llama_oracle/build_quantize.sh' native 2>/dev/null", PV_SOURCE_DIR));
    const std::string peer = tool.empty() ? "" : tool.substr(0, tool.find_last_not_of("\n") + 1);
    const std::size_t all = runtime::available_processors();
    for (std::size_t threads : {std::size_t{1}, all}) {
        const std::string ours_out =
            run_capture(fmt::format("'{}' --ours '{}' {}", fs::read_symlink("/proc/self/exe").string(), dir.string(), threads));
        const double ours_s = std::stod(ours_out.empty() ? "0" : ours_out);
        const double peer_s = peer.empty() ? 0.0 : peer_seconds(peer, dir, threads);
        const double ours_mbps = ours_s > 0 ? mb / ours_s : 0;
        const double peer_mbps = peer_s > 0 ? mb / peer_s : 0;
        fmt::print("{{\"case\":\"isq_q4k_f32\",\"threads\":{},\"mb\":{:.1f},\"ours_mbps\":{:.1f},\"peer_mbps\":{:.1f},"
                   "\"ratio\":{:.3f}}}\n",
                   threads, mb, ours_mbps, peer_mbps, peer_mbps > 0 ? ours_mbps / peer_mbps : 0.0);
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return 0;
}
