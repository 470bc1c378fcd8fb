// A tiny model quantised, written as UQFF, rebuilt with placeholders and loaded.

#include "velto-nimbrel-core/pipeline/isq/tests/tiny_model.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "platform/base/error.hpp"
#include "platform/tensor/cpu_features.hpp"
#include "platform/tensor/safetensors.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velto_nimbrel_core::pipeline::isq {
namespace {

namespace fs = std::filesystem;
using isq_test::TinyModel;
using isq_test::TinyShape;
using tensor::Device;
using tensor::DType;
using tensor::Tensor;
using velto_nimbrel_quant::ShardedWeights;

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double m = 0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(double(a[i]) - b[i]));
    return m;
}

double max_abs(const std::vector<float>& a) {
    double m = 0;
    for (const float v : a) m = std::max(m, std::abs(double(v)));
    return m;
}

Tensor input(std::size_t rows, std::size_t hidden) {
    std::vector<float> v(rows * hidden);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37 * double(i));
    return tensor::from_vector(v, {rows, hidden});
}

struct Case {
    const char* what;
    IsqType dtype;
    bool topology;
    double tolerance;        // per product against the dequantised weights, relative to its largest output
    double float_tolerance;  // against the float model (4 bits: about 5% error per weight, over seven products)
};

TEST(UqffRoundTrip, LoadedModelMatchesTheQuantisedOne) {
    const TinyShape shape;
    pv_testing::TempDir dir;
    tensor::save_safetensors(isq_test::tiny_checkpoint(shape, 7), dir / "model.safetensors");
    const ShardedWeights vb = velto_nimbrel_quant::safetensors_mmap_load_b({dir / "model.safetensors"}, DType::F32,
                                                                           Device::cpu());
    const Case cases[] = {
        {"Q8_0", IsqType::Q8_0, false, 0.02, 0.03},
        {"Q4K", IsqType::Q4K, false, 0.02, 0.25},
        {"Q4K with layer 1 at Q8_0", IsqType::Q4K, true, 0.02, 0.25},
    };
    const Tensor x = input(3, shape.hidden);
    // Every kernel path quantises and multiplies alike.
    std::vector<tensor::SimdLevel> levels{tensor::SimdLevel::Portable, tensor::SimdLevel::Avx2};
    if (tensor::detected_simd_level() == tensor::SimdLevel::Avx512) levels.push_back(tensor::SimdLevel::Avx512);
    for (const tensor::SimdLevel level : levels)
    for (const Case& c : cases) {
        const tensor::ScopedSimdLevel cap(level);
        SCOPED_TRACE(std::string(c.what) + " at level " + std::to_string(static_cast<int>(level)));
        TinyModel model(shape, vb, false);
        const std::vector<float> plain = model.forward(x).to_vec<float>();
        topology::Topology topo;
        topo.layers.resize(2);
        topo.layers[1] = topology::TopologyLayerSetting{std::nullopt, IsqType::Q8_0};
        const fs::path out = dir / std::to_string(static_cast<int>(level)) / c.what / "model.uqff";
        QuantizeRequest r;
        r.dtype = c.dtype;
        r.topology = c.topology ? &topo : nullptr;
        r.silent = true;
        r.write_uqff = out;
        r.companion_files.config = "{}";
        r.companion_files.tokenizer = std::make_shared<const tokenizers::Tokenizer>(tokenizers::Tokenizer::from_json(
            R"({"version":"1.0","model":{"type":"WordLevel","vocab":{"a":0},"unk_token":"a"}})"));
        model.quantize(std::move(r));
        for (const auto& e : model.quantizable_layers().layers) {
            EXPECT_EQ((*e.slot)->name(), "gguf");
            const IsqType want = c.topology && e.layer == std::optional<std::size_t>(1) ? IsqType::Q8_0 : c.dtype;
            EXPECT_EQ(velto_nimbrel_quant::GgufMatMul::read_uqff_isq_type((*e.slot)->serialize()), want);
        }
        const std::vector<float> quantised = model.forward(x).to_vec<float>();
        // Each product against a naive one over its dequantised weights, and the model near the float one.
        EXPECT_LT(model.max_product_error(x), c.tolerance);
        EXPECT_LT(max_abs_diff(quantised, plain), c.float_tolerance * max_abs(plain));

        // Rebuilt from the residual tensors with placeholders, then filled from the shards.
        const ShardedWeights residual = velto_nimbrel_quant::safetensors_mmap_load_b(
            {out.parent_path() / "residual.safetensors"}, DType::F32, Device::cpu());
        TinyModel loaded(shape, residual, true);
        loaded.load_from_artifacts(Device::cpu(), c.topology ? &topo : nullptr, true, {out.parent_path() / "model-0.uqff"});
        const auto kinds = loaded.quantizable_layers();
        const auto before = model.quantizable_layers();
        for (std::size_t k = 0; k < kinds.layers.size(); ++k) {
            // Each layer keeps its placeholder's role.
            EXPECT_EQ((*kinds.layers[k].slot)->parallel_kind(),
                      k == 0 ? std::nullopt
                             : std::optional(std::array{velto_nimbrel_quant::ParallelLayerKind::Column,
                                                        velto_nimbrel_quant::ParallelLayerKind::Row,
                                                        velto_nimbrel_quant::ParallelLayerKind::Replicated}[(k - 1) % 3]))
                << k;
            EXPECT_EQ((*kinds.layers[k].slot)->serialize(), (*before.layers[k].slot)->serialize()) << k;
        }
        EXPECT_EQ(loaded.forward(x).to_vec<float>(), quantised);
    }
}

TEST(UqffRoundTrip, MoqeOnDifferingListsIsRefused) {
    const TinyShape shape{1, 256, 256, 4};
    const ShardedWeights vb(std::make_unique<velto_nimbrel_quant::TensorMapProvider>([&] {
                                std::map<std::string, Tensor, std::less<>> m;
                                for (auto& [k, v] : isq_test::tiny_checkpoint(shape, 9)) m.emplace(k, v);
                                return m;
                            }()),
                            DType::F32, Device::cpu());
    class Experts final : public QuantizableModel {
    public:
        explicit Experts(TinyModel& m) : m_(m) {}
        QuantizableLayers quantizable_layers() override { return m_.quantizable_layers(); }
        QuantizableLayers quantizable_layers_experts_only() override {
            QuantizableLayers all = m_.quantizable_layers();
            all.layers.resize(2);
            return all;
        }
        ResidualTensors residual_tensors() const override { return m_.residual_tensors(); }

    private:
        TinyModel& m_;
    };
    TinyModel model(shape, vb, false);
    Experts e(model);
    pv_testing::TempDir dir;
    QuantizeRequest r;
    r.dtype = IsqType::Q8_0;
    r.organization = IsqOrganization::Moqe;
    r.write_uqff = dir / "m.uqff";
    try {
        e.quantize(std::move(r));
        ADD_FAILURE() << "no refusal";
    } catch (const base::Error& err) {
        EXPECT_NE(std::string(err.what()).find("`moqe`"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::isq
