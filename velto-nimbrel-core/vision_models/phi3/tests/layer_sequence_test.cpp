// The layer sequence: order of application, the first failure stops it, an
// empty sequence hands the input back, and the projection forms (linear, and
// linear-GELU-linear) against a naive loop.

#include "velto-nimbrel-core/vision_models/phi3/layer_sequence.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velto_nimbrel_core::vision_models::phi3 {
namespace {

using tensor::Tensor;

// Adds its value; records the order of calls; fails when asked to.
class Probe final : public SequenceLayer {
public:
    Probe(float add, std::vector<int>* calls, int id, bool fail = false) : add_(add), calls_(calls), id_(id), fail_(fail) {}
    Tensor forward(const Tensor& x) const override {
        calls_->push_back(id_);
        if (fail_) throw base::Error("probe " + std::to_string(id_) + " failed");
        return x + static_cast<double>(add_);
    }
    std::string debug_string() const override { return "Probe"; }
    tensor::Device device() const override { return tensor::Device::cpu(); }
    tensor::DType dtype() const override { return tensor::DType::F32; }

private:
    float add_;
    std::vector<int>* calls_;
    int id_;
    bool fail_;
};

TEST(LayerSequence, OrderFailureAndTheEmptySequence) {
    const Tensor x = tensor::from_vector(std::vector<float>{1, 2, 3}, {3});
    struct Case {
        const char* name;
        std::vector<bool> fails;
        std::vector<int> want_calls;
        std::string want;  // the error, or the result's first value
    };
    const std::vector<Case> cases{
        {"empty", {}, {}, "1"},
        {"one layer", {false}, {0}, "2"},
        {"three layers", {false, false, false}, {0, 1, 2}, "8"},
        {"second of three fails", {false, true, false}, {0, 1}, "probe 1 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> calls;
        LayerSequence seq;
        for (std::size_t i = 0; i < c.fails.size(); ++i)
            seq.layers.push_back(std::make_unique<Probe>(static_cast<float>(1 << i), &calls, static_cast<int>(i), c.fails[i]));
        std::string got;
        try {
            const Tensor y = seq.forward(x);
            got = std::to_string(static_cast<int>(y.to_vec<float>()[0]));
            if (c.fails.empty()) EXPECT_EQ(&y.storage(), &x.storage()) << "the input itself";
        } catch (const base::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(calls, c.want_calls);
        EXPECT_EQ(x.to_vec<float>(), (std::vector<float>{1, 2, 3})) << "the input is untouched";
    }
}

TEST(LayerSequence, ProjectionFormsMatchANaiveLoop) {
    const std::vector<float> w1{0.5f, -1.f, 2.f, 0.25f, 1.f, -0.5f}, w2{1.f, -2.f, 0.5f, 3.f};  // [2,3], [2,2]
    const std::vector<float> in{0.3f, -0.7f, 1.1f};
    const auto lin = [](const std::vector<float>& w, std::size_t rows, const std::vector<float>& x) {
        std::vector<float> y(rows, 0.f);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < x.size(); ++c) y[r] += w[r * x.size() + c] * x[c];
        return y;
    };
    auto h = lin(w1, 2, in);
    const std::vector<float> linear_only = h;
    for (float& v : h) v = 0.5f * v * (1.f + std::erf(v / std::sqrt(2.f)));
    const std::vector<float> mlp = lin(w2, 2, h);

    const auto fc1 = velto_nimbrel_quant::UnquantLinear::create(tensor::from_vector(w1, {2, 3}));
    const auto fc2 = velto_nimbrel_quant::UnquantLinear::create(tensor::from_vector(w2, {2, 2}));
    LayerSequence one, three;
    one.layers.push_back(std::make_unique<QuantMethodWrapper>(fc1));
    three.layers.push_back(std::make_unique<QuantMethodWrapper>(fc1));
    three.layers.push_back(std::make_unique<ActivationLayer>(layers::Activation{layers::Activation::Kind::Gelu}));
    three.layers.push_back(std::make_unique<QuantMethodWrapper>(fc2));
    const Tensor x = tensor::from_vector(in, {1, 3});
    for (const auto& [seq, want] : {std::pair{&one, linear_only}, std::pair{&three, mlp}}) {
        const auto got = seq->forward(x).to_vec<float>();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f);
    }
    EXPECT_EQ(three.layers[0]->dtype(), tensor::DType::F32);
    EXPECT_TRUE(three.layers[0]->device().is_cpu());
    EXPECT_EQ(three.layers[1]->debug_string(), "Gelu");
    EXPECT_EQ(three.layers[0]->debug_string().rfind("QuantMethodWrapper(", 0), 0u);
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::phi3
