// Reading a torch.save checkpoint (F16 tensors) into F32 tensors through the
// threaded weight loader, beside python3-torch's torch.load of the same file
// followed by .float() of every tensor, in the same run. With
// `--safetensors FILE` (a checkpoint of real shapes, e.g. bench/phi3's), every
// tensor of the file is read through the memory-mapped weight reader into
// F32 one at a time, beside python3-torch reading the same mapped bytes with
// .float() per tensor.

#include "platform/tensor/tensor.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/utils/varbuilder_utils.hpp"
#include "platform/tensor/safetensors.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace utils = velto_nimbrel_core::utils;

const char* kWriter = R"PY(
import sys, torch
mb = int(sys.argv[2])
n = 8 * 1024 * 1024  # 16 MiB of F16 per tensor
g = torch.Generator().manual_seed(0)
torch.save({f"model.layers.{i}.w": torch.randn(n, generator=g).half() for i in range(mb // 16)}, sys.argv[1])
)PY";

const char* kPeer = R"PY(
import sys, time, torch
torch.set_num_threads(1)
best = None
for _ in range(int(sys.argv[2])):
    s = time.perf_counter()
    sd = torch.load(sys.argv[1])
    out = {k: v.float() for k, v in sd.items()}
    t = time.perf_counter() - s
    del sd, out
    best = t if best is None else min(best, t)
print(best)
)PY";

const char* kSafetensorsPeer = R"PY(
import json, mmap, struct, sys, time, warnings, torch
warnings.simplefilter("ignore")
torch.set_num_threads(int(sys.argv[3]))
kinds = {"BF16": torch.bfloat16, "F16": torch.float16, "F32": torch.float32}
sizes = {"BF16": 2, "F16": 2, "F32": 4}
best = None
for _ in range(int(sys.argv[2])):
    s = time.perf_counter()
    with open(sys.argv[1], "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        n = struct.unpack("<Q", m[:8])[0]
        h = json.loads(m[8:8 + n])
        for k, v in h.items():
            if k == "__metadata__": continue
            b, e = v["data_offsets"]
            t = torch.frombuffer(m, dtype=kinds[v["dtype"]], count=(e - b) // sizes[v["dtype"]], offset=8 + n + b)
            out = t.reshape(v["shape"]).float()
            del t, out
        m.close()
    t = time.perf_counter() - s
    best = t if best is None else min(best, t)
print(best)
)PY";

double run_python(const std::string& script, const std::string& args) {
    const std::string cmd = fmt::format("{} {} {}", pv_testing::system_python(), script, args);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char buf[128] = {};
    const bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    return ok ? std::atof(buf) : 0;
}

}  // namespace

// Every tensor of `file` read into F32 and dropped, best of `repeats`, beside torch.
int safetensors_case(const std::string& file, int repeats) {
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "peer.py", kSafetensorsPeer);
    std::vector<std::string> names = tensor::MmapedSafetensors(file).names();
    double ours = 1e30;
    std::size_t bytes = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        const auto vb = velto_nimbrel_quant::safetensors_mmap_load_b({file}, tensor::DType::F32, tensor::Device::cpu());
        bytes = 0;
        for (const std::string& name : names) bytes += vb.get_unchecked_dtype(name, tensor::DType::F32).elem_count() * 4;
        ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const double peer = run_python((dir / "peer.py").string(), fmt::format("{} {} {}", file, repeats, threads));
    std::printf("{\"case\":\"safetensors_to_f32\",\"tensors\":%zu,\"f32_gb\":%.2f,\"ours_s\":%.3f,"
                "\"torch_s\":%.3f,\"torch_threads\":%u,\"torch_over_ours\":%.3f}\n",
                names.size(), static_cast<double>(bytes) / 1e9, ours, peer, threads, ours > 0 ? peer / ours : 0.0);
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--safetensors")
        return safetensors_case(argv[2], argc > 3 ? std::atoi(argv[3]) : 2);
    const int mb = argc > 1 ? std::atoi(argv[1]) : 1024;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    if (pv_testing::system_python().empty()) {
        std::fprintf(stderr, "python3-torch is needed\n");
        return 1;
    }
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "writer.py", kWriter);
    pv_testing::write_text(dir / "peer.py", kPeer);
    const std::string file = (dir / "pytorch_model.bin").string();
    run_python((dir / "writer.py").string(), fmt::format("{} {}", file, mb));

    ::setenv("NIMBREL_NO_MMAP", "1", 1);
    double ours = 1e30;
    std::size_t tensors = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        const auto vb = utils::load_safetensors_on_thread({file}, {}, tensor::DType::F32, tensor::Device::cpu(), {},
                                                          true, nullptr, utils::accept_all_names(),
                                                          utils::base_device_fn());
        ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
        tensors = vb.contains_tensor("model.layers.0.w") ? static_cast<std::size_t>(mb / 16) : 0;
    }
    const double peer = run_python((dir / "peer.py").string(), fmt::format("{} {}", file, repeats));
    std::printf("{\"case\":\"torch_checkpoint_f16_to_f32\",\"file_mb\":%d,\"tensors\":%zu,\"ours_s\":%.4f,"
                "\"torch_s\":%.4f,\"torch_over_ours\":%.3f}\n",
                mb, tensors, ours, peer, ours > 0 ? peer / ours : 0.0);
    return 0;
}
