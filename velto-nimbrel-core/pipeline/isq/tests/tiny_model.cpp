#include "velto-nimbrel-core/pipeline/isq/tests/tiny_model.hpp"

#include "velto-nimbrel-quant/distributed/layers.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <cmath>
#include <random>

namespace isq_test {

using namespace velto_nimbrel_quant;
using tensor::Tensor;

namespace {

Tensor random(const tensor::Shape& shape, std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(shape.elem_count());
    for (float& x : v) x = d(rng);
    return tensor::from_vector(v, shape);
}

std::vector<double> matvec(const std::vector<double>& x, std::size_t rows, std::size_t in, const Tensor& w,
                           const std::optional<Tensor>& b) {
    const std::size_t out = w.dim(0);
    const std::vector<float> wv = w.to_dtype(tensor::DType::F32).to_vec<float>();
    const std::vector<float> bv = b ? b->to_dtype(tensor::DType::F32).to_vec<float>() : std::vector<float>{};
    std::vector<double> y(rows * out);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t o = 0; o < out; ++o) {
            double s = b ? bv[o] : 0.0;
            for (std::size_t i = 0; i < in; ++i) s += x[r * in + i] * wv[o * in + i];
            y[r * out + o] = s;
        }
    return y;
}

// The wrapper's own bias, if any (column and row layers hold theirs).
std::optional<Tensor> outer_bias(const QuantMethod& l) {
    if (const auto* c = dynamic_cast<const ColumnParallelLayer*>(&l)) return c->bias();
    if (const auto* r = dynamic_cast<const RowParallelLayer*>(&l)) return r->bias();
    if (const auto wb = l.unquantized_weight_bias()) return wb->bias;
    if (const auto* g = dynamic_cast<const GgufMatMul*>(&l)) return g->bias();
    return std::nullopt;
}

}  // namespace

std::map<std::string, Tensor> tiny_checkpoint(const TinyShape& s, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::map<std::string, Tensor> t;
    t["embed.weight"] = random({s.vocab, s.hidden}, rng, 1.0f);
    for (std::size_t i = 0; i < s.layers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        t[p + "up.weight"] = random({s.inner, s.hidden}, rng, 0.1f);
        t[p + "up.bias"] = random({s.inner}, rng, 0.1f);
        t[p + "down.weight"] = random({s.hidden, s.inner}, rng, 0.05f);
        t[p + "down.bias"] = random({s.hidden}, rng, 0.1f);
        t[p + "proj.weight"] = random({s.hidden, s.hidden}, rng, 0.1f);
    }
    return t;
}

TinyModel::TinyModel(const TinyShape& s, const ShardedWeights& vb, bool placeholders) : shape_(s) {
    embedding = vb.get_sharded_2d(s.vocab, s.hidden, "embed.weight", ShardSpec{}, vb.dtype());
    // Placeholders are built over a reader without the projections' tensors.
    const ShardedWeights none(std::make_unique<TensorMapProvider>(std::map<std::string, Tensor, std::less<>>{}),
                              vb.dtype(), vb.device());
    const ShardedWeights& src = placeholders ? none : vb;
    const Comm comm;
    for (std::size_t i = 0; i < s.layers; ++i) {
        const ShardedWeights l = src.push_prefix("layers").push_prefix_index(i);
        layers.push_back({ColumnParallelLayer::create(s.hidden, s.inner, std::nullopt, true, comm, ShardSpec{},
                                                      l.push_prefix("up")),
                          RowParallelLayer::create(s.inner, s.hidden, std::nullopt, true, comm, l.push_prefix("down")),
                          ReplicatedLayer::create(s.hidden, s.hidden, std::nullopt, false, l.push_prefix("proj"))});
    }
    head = placeholders ? std::make_shared<DummyLayer>() : apply_immediate_isq(embedding, std::nullopt);
}

QuantizableLayers TinyModel::quantizable_layers() {
    QuantizableLayers out;
    out.mapper = &mapper_;
    out.layers.push_back({&head, std::nullopt});
    for (std::size_t i = 0; i < layers.size(); ++i) {
        out.layers.push_back({&layers[i].up, i});
        out.layers.push_back({&layers[i].down, i});
        out.layers.push_back({&layers[i].proj, i});
    }
    return out;
}

ResidualTensors TinyModel::residual_tensors() const { return {{"embed.weight", embedding}}; }

Tensor TinyModel::forward(const Tensor& x) const {
    Tensor h = x;
    for (const Layer& l : layers) h = l.proj->forward(l.down->forward(l.up->forward(h)));
    return head->forward(h);
}

double TinyModel::max_product_error(const Tensor& x) const {
    std::vector<const QuantMethodHandle*> chain;
    for (const Layer& l : layers) chain.insert(chain.end(), {&l.up, &l.down, &l.proj});
    chain.push_back(&head);
    double worst = 0;
    Tensor h = x;
    for (const QuantMethodHandle* l : chain) {
        const auto [rows, in] = h.dims2();
        const std::vector<float> hv = h.to_vec<float>();
        const std::vector<double> want =
            matvec(std::vector<double>(hv.begin(), hv.end()), rows, in, (*l)->dequantize_weight(), outer_bias(**l));
        h = (*l)->forward(h);
        const std::vector<float> got = h.to_vec<float>();
        double diff = 0, mag = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            diff = std::max(diff, std::abs(got[i] - want[i]));
            mag = std::max(mag, std::abs(double(got[i])));
        }
        worst = std::max(worst, diff / mag);
    }
    return worst;
}

QuantizableLayers ListModel::quantizable_layers() {
    QuantizableLayers out;
    out.mapper = &mapper_;
    for (std::size_t i = 0; i < slots.size(); ++i)
        out.layers.push_back({&slots[i], numbers.empty() ? std::nullopt : numbers[i]});
    return out;
}

QuantizableLayers ListModel::quantizable_layers_experts_only() {
    if (experts.empty()) return quantizable_layers();
    QuantizableLayers out;
    out.mapper = &mapper_;
    for (const std::size_t p : experts) out.layers.push_back({&slots[p], std::nullopt});
    return out;
}

std::vector<std::optional<std::string>> ListModel::imatrix_layer_names() const {
    if (!names) return QuantizableModel::imatrix_layer_names();
    return *names;
}

}  // namespace isq_test
