// The quantisation pass: targets, threads and its messages.

#include "velto-nimbrel-core/pipeline/isq/imatrix.hpp"
#include "velto-nimbrel-core/pipeline/isq/tests/tiny_model.hpp"
#include "velto-nimbrel-core/pipeline/isq/uqff.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace velto_nimbrel_core::pipeline::isq {
namespace {

using isq_test::ListModel;
using tensor::Device;
using velto_nimbrel_quant::UnquantLinear;

constexpr std::string_view kTarget = "velto_nimbrel_core::pipeline::isq";

std::vector<std::string> messages(const pv_testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.entries())
        if (e.target == kTarget) out.push_back(e.message);
    return out;
}

// Restores NIMBREL_ISQ_SINGLETHREAD when the test ends.
class SingleThreadVar {
public:
    SingleThreadVar() {
        if (const char* v = std::getenv(kName)) saved_ = v;
    }
    ~SingleThreadVar() {
        if (saved_)
            setenv(kName, saved_->c_str(), 1);
        else
            unsetenv(kName);
    }
    void set(const char* v) { v ? (void)setenv(kName, v, 1) : (void)unsetenv(kName); }

private:
    static constexpr const char* kName = "NIMBREL_ISQ_SINGLETHREAD";
    std::optional<std::string> saved_;
};

TEST(IsqTargets, TopologyRangesDecidePerDecoderLayer) {
    ListModel m;
    m.slots.push_back(UnquantLinear::create(tensor::ones({2, 256})));
    m.numbers.push_back(std::nullopt);  // an output head
    for (std::size_t i = 0; i < 30; ++i) {
        m.slots.push_back(UnquantLinear::create(tensor::ones({2, 256})));
        m.numbers.push_back(i);
    }
    topology::Topology topo;
    topo.layers.resize(20);
    for (std::size_t i = 10; i < 20; ++i) topo.layers[i] = topology::TopologyLayerSetting{std::nullopt, IsqType::Q8_0};
    const std::vector<IsqTarget> t = isq_targets(m.quantizable_layers(), IsqType::Q4K, Device::cpu(), &topo);
    ASSERT_EQ(t.size(), 31u);
    EXPECT_EQ(t[0].dtype, IsqType::Q4K);
    for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(t[i + 1].dtype, i >= 10 && i < 20 ? IsqType::Q8_0 : IsqType::Q4K) << i;

    topology::Topology no_type;
    no_type.layers.resize(1);
    no_type.layers[0] = topology::TopologyLayerSetting{};
    EXPECT_EQ(isq_targets(m.quantizable_layers(), IsqType::Q4K, Device::cpu(), &no_type)[1].dtype, std::nullopt);
    EXPECT_EQ(isq_targets(m.quantizable_layers(), IsqType::Q4K, Device::cpu(), nullptr)[15].dtype, IsqType::Q4K);

    pv_testing::LogCapture logs;
    QuantizeRequest r;
    r.dtype = IsqType::Q4K;
    r.topology = &topo;
    r.silent = true;
    m.quantize(std::move(r));
    EXPECT_EQ(messages(logs)[0], "Applying in-situ quantization into [Q8_0] to 31 tensors according to topology.");
    EXPECT_EQ(velto_nimbrel_quant::GgufMatMul::read_uqff_isq_type(m.slots[11]->serialize()), IsqType::Q8_0);
    EXPECT_EQ(velto_nimbrel_quant::GgufMatMul::read_uqff_isq_type(m.slots[21]->serialize()), IsqType::Q4K);
    EXPECT_EQ(velto_nimbrel_quant::GgufMatMul::read_uqff_isq_type(m.slots[0]->serialize()), IsqType::Q4K);
}

TEST(IsqThreads, FamiliesAndTheSingleThreadSwitch) {
    SingleThreadVar var;
    var.set(nullptr);
    EXPECT_EQ(isq_thread_count(IsqType::HQQ4), 1u);
    EXPECT_EQ(isq_thread_count(IsqType::AFQ2), 1u);
    EXPECT_EQ(isq_thread_count(IsqType::MXFP4), 1u);
    EXPECT_EQ(isq_thread_count(IsqType::Q4K), runtime::parallel_threads());
    EXPECT_EQ(isq_thread_count(std::nullopt), runtime::parallel_threads());
    var.set("");
    EXPECT_EQ(isq_thread_count(IsqType::Q4K), 1u);
    var.set("\xff");  // not valid text: ignored
    EXPECT_EQ(isq_thread_count(IsqType::Q4K), runtime::parallel_threads());
}

TEST(IsqPass, MessagesOfEachRoad) {
    SingleThreadVar var;
    var.set("");
    pv_testing::TempDir dir;
    auto model = [] {
        ListModel m;
        for (int i = 0; i < 3; ++i) m.slots.push_back(UnquantLinear::create(tensor::ones({2, 32})));
        return m;
    };
    struct Case {
        bool apply;
        bool source;
        bool output;
        std::vector<std::string> want;  // regular expressions, in order
    };
    const Case cases[] = {
        {false, false, false, {}},
        {false, true, false,
         {"Imatrix source provided but quantization disabled; ignoring input\\.",
          "Imatrix data provided but quantization was skipped; existing tensors will be serialized as-is\\."}},
        {true, false, false,
         {"Applying in-situ quantization into Some\\(Q8_0\\) to 3 tensors\\.", "Applying ISQ on 1 threads\\.",
          "Finished quantization pass in [0-9]+\\.[0-9]{2}s \\(3 tensors\\)\\."}},
    };
    for (const Case& c : cases) {
        ListModel m = model();
        const QuantMethodHandle before = m.slots[0];
        pv_testing::LogCapture logs;
        QuantizeRequest r;
        r.dtype = IsqType::Q8_0;
        r.apply_quantization = c.apply;
        if (c.source) r.imatrix = ImatrixSource{ImatrixSource::File{dir / "none.imatrix"}};
        m.quantize(std::move(r));
        const auto got = messages(logs);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(std::regex_match(got[i], std::regex(c.want[i]))) << got[i];
        EXPECT_EQ(m.slots[0] == before, !c.apply);
    }
    // No target: layers only placed, "None" announced.
    ListModel m = model();
    pv_testing::LogCapture logs;
    m.quantize(QuantizeRequest{});
    EXPECT_EQ(messages(logs)[0], "Applying in-situ quantization into None to 3 tensors.");
    EXPECT_EQ(m.slots[0]->name(), "unquant-linear");

    // Importance data for the first positions only; the rest quantise without.
    ListModel partial = model();
    const ImatrixData data{{0, std::vector<float>(32, 1.0f)}};
    save_collected_imatrix(data, dir / "p.cimatrix");
    QuantizeRequest r;
    r.dtype = IsqType::Q4K;  // 32 columns fall back to a smaller block type
    r.imatrix = ImatrixSource{ImatrixSource::File{dir / "p.cimatrix"}};
    partial.quantize(std::move(r));
    for (const auto& s : partial.slots) EXPECT_EQ(s->name(), "gguf");
}

TEST(IsqPass, MoqeTouchesOnlyTheExpertLayers) {
    ListModel m;
    for (int i = 0; i < 3; ++i) m.slots.push_back(UnquantLinear::create(tensor::ones({2, 32})));
    m.experts = {1};
    QuantizeRequest r;
    r.dtype = IsqType::Q8_0;
    r.organization = IsqOrganization::Moqe;
    m.quantize(std::move(r));
    EXPECT_EQ(m.slots[0]->name(), "unquant-linear");
    EXPECT_EQ(m.slots[1]->name(), "gguf");
    EXPECT_EQ(m.slots[2]->name(), "unquant-linear");
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::isq
