// Reading a torch.save checkpoint (F16 tensors) into F32 tensors through the
// threaded weight loader, beside python3-torch's torch.load of the same file
// followed by .float() of every tensor, in the same run.

#include "platform/tensor/tensor.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/utils/varbuilder_utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

int main(int argc, char** argv) {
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
