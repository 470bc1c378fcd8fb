#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"

#include "platform/tensor/safetensors.hpp"
#include "platform/tensor/tensor.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tests/text_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace velto_nimbrel_core {
namespace {

using namespace loader_tests;

std::optional<std::size_t> route(const TensorPlacementFn& fn, std::string name) {
    return placement_layer((*fn)(std::move(name)));
}

TEST(TensorRouting, TheFirstLayerIndexCappedAtTheLayerCount) {
    struct Case {
        std::string name;
        std::optional<std::size_t> layer;
    };
    const Case cases[] = {
        {"model.layers.0.self_attn.q_proj.weight", 0},
        {"model.layers.31.mlp.down_proj.weight", 31},
        {"model.layers.007.mlp.up_proj.weight", 7},
        {"model.layers.32.mlp.up_proj.weight", 32},
        {"model.layers.40.mlp.up_proj.weight", 32},
        {"a.layers.3.b.layers.5.c", 3},
        {"vision_tower.vision_model.encoder.layers.5.mlp.fc1.weight", 5},
        {"x.layers.18446744073709551615.y", 32},
        {"x.layers..layers.4.y", 4},
        {"model.embed_tokens.weight", std::nullopt},
        {"model.norm.weight", std::nullopt},
        {"lm_head.weight", std::nullopt},
        {"layers.0.attention.wq.weight", std::nullopt},
        {"model.layers.7", std::nullopt},
        {"model.layers..x", std::nullopt},
        {"x.layers.18446744073709551616.y", std::nullopt},
        {"x.layers.000000000000000000001.y", 1},
        {"x.layers.123456789012345678901.y", std::nullopt},
    };
    const auto fn = layer_placement_fn(32);
    for (const Case& c : cases) EXPECT_EQ(route(fn, c.name), c.layer) << c.name;
    EXPECT_EQ(route(constant_placement_fn(), "model.layers.0.self_attn.q_proj.weight"), std::nullopt);
}

TEST(TensorRouting, ConcurrentCallersShareOneFunction) {
    const auto fn = layer_placement_fn(8);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::size_t layer = static_cast<std::size_t>((i + t) % 12);
                const auto got = route(fn, "model.layers." + std::to_string(layer) + ".mlp.weight");
                if (got != std::min<std::size_t>(layer, 8)) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
}

class LoaderRouting : public ::testing::Test {
protected:
    void SetUp() override { register_text_arch_estimates(NormalLoaderKind::Starcoder2, fake_estimates(2)); }
    void TearDown() override { register_text_arch_estimates(NormalLoaderKind::Starcoder2, nullptr); }
    device_map::DummyDeviceMapper mapper_;
};

TEST_F(LoaderRouting, ForIsqIsConstantEvenForAMalformedConfiguration) {
    for (const auto& loader : {normal_arch_loader(NormalLoaderKind::Starcoder2), normal_arch_loader(std::nullopt)}) {
        const auto fn = loader->tensor_device_fn("not json {", mapper_, /*for_isq=*/true);
        EXPECT_EQ(route(fn, "model.layers.0.self_attn.q_proj.weight"), std::nullopt);
        EXPECT_THROW((void)loader->tensor_device_fn("not json {", mapper_, false), base::Error);
    }
    const std::string config = text_config(NormalLoaderKind::Starcoder2);
    for (const auto& loader : {normal_arch_loader(NormalLoaderKind::Starcoder2), normal_arch_loader(std::nullopt)})
        EXPECT_EQ(route(loader->tensor_device_fn(config, mapper_, false), "model.layers.9.mlp.c_fc.weight"), 2u);
}

// Layer 0 on the processor, layer 1 on an accelerator this build cannot
// load onto: a tensor routed there fails the read, naming that device.
class OneAcceleratorLayer final : public DeviceMapper {
public:
    std::string debug() const override { return "OneAcceleratorLayer"; }
    tensor::Tensor map_to_layer_device(tensor::Tensor x, std::size_t) const override { return x; }
    velto_nimbrel_quant::ShardedWeights set_layer_device_on_weights(std::size_t, velto_nimbrel_quant::ShardedWeights w,
                                                                    bool) const override {
        return w;
    }
    std::optional<tensor::Device> layer_device(std::size_t layer, bool) const override {
        if (layer == 0) return tensor::Device::cpu();
        if (layer == 1) return tensor::Device::cuda(0);
        return std::nullopt;
    }
    std::vector<tensor::Device> unique_devices() const override { return {tensor::Device::cpu(), tensor::Device::cuda(0)}; }
    tensor::Tensor move_to_non_mapped_device(const tensor::Tensor& x, bool) const override { return x; }
    velto_nimbrel_quant::ShardedWeights set_non_mapped_device_on_weights(velto_nimbrel_quant::ShardedWeights w,
                                                                         bool) const override {
        return w;
    }
    std::size_t mapped_layer_count() const override { return 2; }
    std::shared_ptr<const Communicator> layer_comm(std::size_t) const override { return nullptr; }
    tensor::DType min_dtype_across_devices(const DtypeRequest& r) const override { return r.choose({}); }
};

TEST_F(LoaderRouting, AnEagerReadPlacesTensorsByThePerLayerList) {
    pv_testing::TempDir dir;
    const auto t = tensor::from_vector<float>({1, 2}, {2});
    const auto write = [&](const std::string& file, std::vector<std::string> names) {
        std::map<std::string, tensor::Tensor> tensors;
        for (auto& n : names) tensors.emplace(n, t);
        tensor::save_safetensors(tensors, dir.path() / file);
        return dir.path() / file;
    };
    const auto fine = write("a.safetensors", {"model.embed_tokens.weight", "model.layers.0.mlp.c_fc.weight",
                                              "model.layers.7.mlp.c_fc.weight", "model.layers.2.mlp.c_fc.weight"});
    const auto on_accelerator = write("b.safetensors", {"model.layers.1.mlp.c_fc.weight"});

    const OneAcceleratorLayer mapper;
    const auto loader = normal_arch_loader(NormalLoaderKind::Starcoder2);
    const std::string config = text_config(NormalLoaderKind::Starcoder2);
    const auto fn = loader->tensor_device_fn(config, mapper, false);
    std::vector<std::optional<tensor::Device>> layer_devices;
    for (std::size_t i = 0; i < loader->repeating_layer_count(config); ++i)
        layer_devices.push_back(mapper.layer_device(i, false));

    setenv("NIMBREL_NO_MMAP", "1", 1);
    const auto read = [&](const std::filesystem::path& file) {
        return utils::load_safetensors_on_thread({file}, {}, tensor::DType::F32, tensor::Device::cpu(), layer_devices,
                                                 true, nullptr, utils::accept_all_names(), fn);
    };
    // Layer 7 is capped at the layer count (2), one past the list: the default device.
    EXPECT_NO_THROW((void)read(fine).get_unchecked_dtype("model.layers.7.mlp.c_fc.weight", tensor::DType::F32));
    EXPECT_THROW((void)read(on_accelerator), base::Error);
    unsetenv("NIMBREL_NO_MMAP");
    // Memory-mapped reads never consult the routing function.
    EXPECT_NO_THROW((void)read(on_accelerator));
}

}  // namespace
}  // namespace velto_nimbrel_core
