#pragma once
// Tiny random checkpoints for the plain decoder models, the step schedules
// that feed a prompt at once, in chunks or token by token, and the PyTorch
// helpers the reference transcriptions share.

#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"
#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"

#include "platform/tensor/indexing.hpp"
#include "platform/tensor/random.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velto_nimbrel_core::models::testing {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

using TensorSpecs = std::vector<std::pair<std::string, Shape>>;

// Norm weights ("...norm.weight", "..._layernorm.weight") near 1, everything else small.
inline std::map<std::string, Tensor> random_tensors(const TensorSpecs& specs, std::uint64_t seed) {
    tensor::Generator g(seed);
    std::map<std::string, Tensor> out;
    for (const auto& [name, shape] : specs) {
        const bool norm = name.find("norm") != std::string::npos;
        out.emplace(name, tensor::randn(shape, norm ? 1.0 : 0.0, norm ? 0.1 : 0.15, DType::F32, &g));
    }
    return out;
}

// The tensors written to one safetensors file and read back through the weight reader.
struct Checkpoint {
    pv_testing::TempDir dir;
    std::map<std::string, Tensor> tensors;

    explicit Checkpoint(std::map<std::string, Tensor> t) : tensors(std::move(t)) {
        tensor::save_safetensors(tensors, dir / "model.safetensors");
    }
    ShardedWeights weights(DType dtype) const {
        return velto_nimbrel_quant::safetensors_mmap_load_b({dir / "model.safetensors"}, dtype, tensor::Device::cpu());
    }
};

// Feeds `ids` to a fresh model in steps of the given lengths (one sequence),
// through the pipeline's interface; the logits of every position, [T, vocab] in F32.
inline Tensor run_steps(velto_nimbrel_core::TextModel& m, const std::vector<std::uint32_t>& ids, const std::vector<std::size_t>& steps) {
    std::vector<Tensor> rows;
    std::size_t pos = 0;
    for (std::size_t n : steps) {
        const std::vector<std::uint32_t> chunk(ids.begin() + pos, ids.begin() + pos + n);
        const Tensor t = tensor::from_vector(chunk, Shape{1, n});
        // As the inputs builders fill it: the sequence's length after the step.
        rows.push_back(m.forward(t, {pos}, {{0, n}}, {pos + n}, std::nullopt, {}).to_dtype(DType::F32).squeeze(0));
        pos += n;
    }
    return tensor::cat(rows, 0);
}

// A weight backend that records each name read.
class RecordingProvider final : public velto_nimbrel_quant::WeightProvider {
public:
    RecordingProvider(std::map<std::string, Tensor, std::less<>> t, std::vector<std::string>* log)
        : inner_(std::move(t)), log_(log) {}
    Tensor get(const Shape& shape, std::string_view name, double init, DType dtype,
               const tensor::Device& device) const override {
        log_->emplace_back(name);
        return inner_.get(shape, name, init, dtype, device);
    }
    Tensor get_unchecked(std::string_view name, DType dtype, const tensor::Device& device) const override {
        log_->emplace_back(name);
        return inner_.get_unchecked(name, dtype, device);
    }
    bool contains_tensor(std::string_view name) const override { return inner_.contains_tensor(name); }

private:
    velto_nimbrel_quant::TensorMapProvider inner_;
    std::vector<std::string>* log_;
};

inline ShardedWeights recorded(const TensorSpecs& specs, std::vector<std::string>* log) {
    std::map<std::string, Tensor, std::less<>> t;
    for (auto& [k, v] : random_tensors(specs, 1)) t.emplace(k, v);
    return ShardedWeights(std::make_unique<RecordingProvider>(std::move(t), log), DType::F32, tensor::Device::cpu());
}

// One reference run per job, in one interpreter: job j sees its tensors
// through W() (stored under "c<j>."), fills o['logits']; result j is its logits.
struct TorchJob {
    std::map<std::string, Tensor> tensors;
    std::string body;
};
inline std::optional<std::vector<Tensor>> run_torch_jobs(const std::vector<TorchJob>& jobs,
                                                         const std::vector<std::uint32_t>& ids);

inline float max_abs_diff(const Tensor& a, const Tensor& b) {
    const auto x = a.to_dtype(DType::F32).contiguous().to_vec<float>();
    const auto y = b.to_dtype(DType::F32).contiguous().to_vec<float>();
    EXPECT_EQ(x.size(), y.size());
    float d = 0;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) d = std::max(d, std::abs(x[i] - y[i]));
    return d;
}

inline Tensor ids_tensor(const std::vector<std::uint32_t>& ids) {
    std::vector<float> f(ids.begin(), ids.end());
    return tensor::from_vector(f, Shape{f.size()});
}

inline Tensor steps_tensor(const std::vector<std::size_t>& steps) {
    std::vector<float> f(steps.begin(), steps.end());
    return tensor::from_vector(f, Shape{f.size()});
}

// Python helpers: rms(x, w, eps); rope(x [h, T, d], inv_freq, pos, rot, scale)
// half-split over the first rot features, tables times `scale`; attend(q, k, v, window) causal,
// grouped heads, a window of w keys ending at the query; weights W(name).
inline const char* kTorchDecoderLib = R"PY(
import math
PFX = ''
def W(name): return i[PFX + name]
def has(name): return PFX + name in i
def rms(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w
def inv_freq(theta, rot):
    return 1.0 / (theta ** (torch.arange(0, rot, 2, dtype=torch.float32) / rot))
def rope(x, inv, pos, rot, scale=1.0):
    f = pos[:, None].float() * inv[None, :]
    cos, sin = f.cos() * scale, f.sin() * scale
    h = rot // 2
    x1, x2 = x[..., :h], x[..., h:rot]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin, x[..., rot:]], -1)
def attend(q, k, v, window=None):
    g = q.shape[0] // k.shape[0]
    k = k.repeat_interleave(g, 0); v = v.repeat_interleave(g, 0)
    T = q.shape[1]
    s = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
    a = torch.arange(T)
    ok = a[None, :] <= a[:, None]
    if window is not None: ok = ok & (a[None, :] > a[:, None] - window)
    return s.masked_fill(~ok, float('-inf')).softmax(-1) @ v
def heads(x, n): return x.reshape(x.shape[0], n, -1).transpose(0, 1)
def unheads(x): return x.transpose(0, 1).reshape(x.shape[1], -1)
ids = i['ids'].long()  # shared by the jobs
T = ids.shape[0]
pos = torch.arange(T)
)PY";

inline std::optional<std::vector<Tensor>> run_torch_jobs(const std::vector<TorchJob>& jobs,
                                                         const std::vector<std::uint32_t>& ids) {
    std::map<std::string, Tensor> in{{"ids", ids_tensor(ids)}};
    std::string body = kTorchDecoderLib;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const std::string p = "c" + std::to_string(j) + ".";
        for (const auto& [k, v] : jobs[j].tensors) in.emplace(p + k, v);
        body += "PFX = '" + p + "'\n" + jobs[j].body + "\no['logits" + std::to_string(j) + "'] = o.pop('logits')\n";
    }
    auto out = velto_nimbrel_core::testing::run_torch(in, body);
    if (!out) return std::nullopt;
    std::vector<Tensor> r;
    for (std::size_t j = 0; j < jobs.size(); ++j) r.push_back(out->at("logits" + std::to_string(j)));
    return r;
}

}  // namespace velto_nimbrel_core::models::testing
