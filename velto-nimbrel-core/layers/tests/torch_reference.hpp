#pragma once
// Runs a python3-torch snippet over named F32 tensors and reads back the
// tensors it computes. The snippet sees `i` (inputs by name, torch tensors),
// fills `o` (outputs by name) and may import torch.nn.functional as F.

#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace velto_nimbrel_core::testing {

inline bool have_torch() {
    static const bool ok = [] {
        const std::string py = pv_testing::system_python();
        return !py.empty() && std::system((py + " -c 'import torch' >/dev/null 2>&1").c_str()) == 0;
    }();
    return ok;
}

// Nothing when torch is missing or the script fails.
inline std::optional<std::map<std::string, tensor::Tensor>> run_torch(
    const std::map<std::string, tensor::Tensor>& inputs, const std::string& body) {
    if (!have_torch()) return std::nullopt;
    pv_testing::TempDir dir;
    std::map<std::string, tensor::Tensor> f32;
    for (const auto& [k, v] : inputs) f32.emplace(k, v.to_dtype(tensor::DType::F32).contiguous());
    tensor::save_safetensors(f32, dir / "in.safetensors");
    const std::string script = R"PY(
import json, struct, sys, torch
import torch.nn.functional as F
d = sys.argv[1]
raw = open(d + "/in.safetensors", "rb").read()
n = struct.unpack("<Q", raw[:8])[0]
h = json.loads(raw[8:8 + n])
i = {}
for k, v in h.items():
    if k == "__metadata__": continue
    b, e = v["data_offsets"]
    i[k] = torch.frombuffer(bytearray(raw[8 + n + b:8 + n + e]), dtype=torch.float32).reshape(v["shape"]) if e > b else torch.zeros(v["shape"])
o = {}
)PY" + body + R"PY(
header, off, blobs = {}, 0, []
for k, t in sorted(o.items()):
    bts = t.detach().to(torch.float32).contiguous().numpy().tobytes()
    header[k] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [off, off + len(bts)]}
    off += len(bts); blobs.append(bts)
hb = json.dumps(header).encode(); hb += b" " * ((8 - len(hb) % 8) % 8)
with open(d + "/out.safetensors", "wb") as f:
    f.write(struct.pack("<Q", len(hb))); f.write(hb)
    for bts in blobs: f.write(bts)
)PY";
    pv_testing::write_text(dir / "run.py", script);
    const std::string cmd = pv_testing::system_python() + " " + (dir / "run.py").string() + " " + dir.path().string();
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    tensor::MmapedSafetensors st(dir / "out.safetensors");
    std::map<std::string, tensor::Tensor> out;
    for (const auto& name : st.names()) out.emplace(name, st.load(name).copy());
    return out;
}

}  // namespace velto_nimbrel_core::testing
