#include "velto-nimbrel-core/pipeline/loaders/auto_device_map.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <map>
#include <numeric>

namespace velto_nimbrel_core {
namespace {

constexpr std::size_t MiB = 1ull << 20;
constexpr std::size_t GiB = 1ull << 30;

// Activations in elements; KV: 1 head of width 1 + 1 per token.
class FakeLoader final : public DeviceMappedModelLoader {
public:
    std::size_t mapped_act = 0;
    std::size_t unmapped_act = 0;
    std::optional<std::vector<SubModelKind>> subs;
    bool fail_shape = false;

    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return unmapped_act;
    }
    std::size_t mapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return mapped_act;
    }
    std::size_t unmapped_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                      const std::optional<MatformerChoice>&) const override {
        return 0;
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                                const std::optional<MatformerChoice>&) const override {
        return {};
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return subs; }
    std::size_t repeating_layer_count(std::string_view) const override { return 0; }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view) const override {
        if (fail_shape) base::fail("shape failed");
        return std::make_unique<ModelShape>(ModelShapeRecord{.sliding_window = std::nullopt,
                                                             .latent_kv_dims = std::nullopt,
                                                             .max_seq_len = 4096,
                                                             .num_layers = 4,
                                                             .hidden_size = 16,
                                                             .kv_head_count = 1,
                                                             .attn_head_count = 1,
                                                             .key_width = 8,
                                                             .value_width = 8});
    }
};

paged_attention::MemoryQuery fake_memory(std::map<std::string, std::size_t> free) {
    auto available = [free](const tensor::Device& d) -> std::uint64_t {
        const auto it = free.find(d.to_string());
        if (it == free.end()) base::fail("no memory figure for {}", d.to_string());
        return it->second;
    };
    return {available, available};
}

const tensor::Device kCpu = tensor::Device::cpu();
const tensor::Device kA = tensor::Device::cuda(0);
const tensor::Device kB = tensor::Device::cuda(1);

// Text parameters with one token of one sequence: kv = 16 elements x 4 bytes (F32) = 64 bytes per layer.
const device_map::AutoDeviceMapParams kOneToken{device_map::AutoTextParams{1, 1}};
constexpr std::size_t kKv = 64;

struct Model {
    std::vector<std::size_t> layers;
    std::size_t unmapped = 0;
    std::size_t total() const { return unmapped + std::accumulate(layers.begin(), layers.end(), std::size_t{0}); }
};

DeviceMapPlan plan(const FakeLoader& loader, const Model& m, const std::vector<tensor::Device>& devices,
                   const paged_attention::MemoryQuery& memory, const std::optional<PagedAttentionSettings>& paged = {},
                   const device_map::AutoDeviceMapParams& params = kOneToken) {
    return get_device_layers(loader, "{}", m.layers.size(), m.layers, m.unmapped, m.total(), devices,
                             tensor::DType::F32, params, paged, memory);
}

using Counts = std::vector<std::pair<std::size_t, std::size_t>>;
Counts counts(const DeviceMapPlan& p) {
    Counts out;
    for (const auto& e : *p.gpu_layer_counts) out.emplace_back(e.ordinal, e.layer_count);
    return out;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(AutoDeviceMap, PlacesLayersDeviceByDevice) {
    FakeLoader loader;
    loader.mapped_act = 4;  // 16 bytes
    const Model m{{1000, 1000, 1000, 1000}, 500};
    const std::size_t everything = m.total() + 4 * kKv + 16;
    struct Case {
        const char* name;
        std::vector<tensor::Device> devices;
        std::map<std::string, std::size_t> free;  // before the 512 MiB accelerator reserve
        Counts expected;
    };
    const Case cases[] = {
        {"the first device holds everything", {kA}, {{"cuda:0", everything + 512 * MiB}, {"cpu", 0}}, {{0, 4}}},
        {"the processor holds everything", {kCpu}, {{"cpu", everything}}, {}},
        // A takes the unmapped part and two layers; B takes the rest.
        {"split over two accelerators", {kA, kB},
         {{"cuda:0", 512 * MiB + 500 + 16 + 2 * (1000 + kKv)}, {"cuda:1", 512 * MiB + 2 * (1000 + kKv) + 16 + 1}, {"cpu", 0}},
         {{0, 2}, {1, 2}}},
        // A fits no layer: B is entry 1 and, not being first, only takes layers.
        {"a too-small accelerator, then a large one", {kA, kB},
         {{"cuda:0", 512 * MiB + 10}, {"cuda:1", 512 * MiB + m.total() + 4 * kKv + 16}, {"cpu", 0}},
         {{1, 4}}},
        // B cannot take everything left: the unmapped bytes stay for the processor.
        {"the rest left to the processor", {kA, kB},
         {{"cuda:0", 512 * MiB + 10}, {"cuda:1", 512 * MiB + 16 + 3 * (1000 + kKv)}, {"cpu", 10 * GiB}},
         {{1, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(counts(plan(loader, m, c.devices, fake_memory(c.free))), c.expected);
    }
}

TEST(AutoDeviceMap, AcceleratorsKeepAReserve) {
    FakeLoader loader;
    struct Case {
        std::size_t free;
        std::size_t reserve;
    };
    for (const Case c : {Case{10 * GiB, 512 * MiB}, Case{100 * GiB, 2 * GiB}}) {
        // One layer that fills the device exactly once the reserve is taken.
        const std::size_t layer = c.free - c.reserve - kKv;
        const Model fits{{layer}, 0};
        const Model one_byte_more{{layer + 1}, 0};
        const auto memory = fake_memory({{"cuda:0", c.free}, {"cpu", 0}});
        EXPECT_EQ(counts(plan(loader, fits, {kA}, memory)), (Counts{{0, 1}}));
        EXPECT_NE(error_of([&] { (void)plan(loader, one_byte_more, {kA}, memory); }).find("does not fit"),
                  std::string::npos);
    }
}

TEST(AutoDeviceMap, TheProcessorIsCountedOnce) {
    FakeLoader loader;
    const std::size_t free = 100 * MiB;
    // Needs 1.5x the free memory: refused, not planned onto memory counted twice.
    const Model m{{50 * MiB, 50 * MiB, 50 * MiB}, 0};
    const std::string error = error_of([&] { (void)plan(loader, m, {kCpu}, fake_memory({{"cpu", free}})); });
    // The processor took one layer; two remain.
    EXPECT_EQ(error, "This model does not fit on the devices [\"cpu (avail: 100MB)\"], and exceeds total capacity by "
                     "100MB. Auto device mapping params: text[max_seq_len: 1, max_batch_size: 1]");
    // Without the processor in the list it is appended, once.
    const std::string with_accelerator =
        error_of([&] { (void)plan(loader, m, {kA}, fake_memory({{"cuda:0", 0}, {"cpu", free}})); });
    EXPECT_NE(with_accelerator.find("[\"cuda:0 (avail: 0MB)\", \"cpu (avail: 100MB)\"]"), std::string::npos)
        << with_accelerator;
}

TEST(AutoDeviceMap, ExhaustedDevicesReportTheRemainderRoundedDown) {
    FakeLoader loader;
    const Model m{{}, 1'572'864};
    const std::string error = error_of([&] { (void)plan(loader, m, {kA}, fake_memory({{"cuda:0", 0}, {"cpu", 0}})); });
    EXPECT_NE(error.find("exceeds total capacity by 1MB."), std::string::npos) << error;
}

TEST(AutoDeviceMap, LogLinesAndFailures) {
    FakeLoader loader;
    loader.subs = std::vector<SubModelKind>{};
    const Model m{{10}, 0};
    const device_map::AutoDeviceMapParams mm{device_map::AutoMultimodalParams{4096, 2, 3, {512, 768}}};
    {
        logging::Capture capture;
        (void)plan(loader, m, {kCpu}, fake_memory({{"cpu", 1 * GiB}}), std::nullopt, mm);
        EXPECT_TRUE(capture.contains("Using automatic device mapping parameters: multimodal[max_seq_len: 4096, "
                                     "max_batch_size: 2, max_image_shape: (512, 768), max_num_images: 3]."));
        EXPECT_TRUE(capture.contains("The following sub-models will not be device mapped and will be loaded on cpu: \n"))
            << capture.text();
    }
    {
        loader.subs = std::vector<SubModelKind>{SubModelKind::Vision, SubModelKind::Audio};
        logging::Capture capture;
        (void)plan(loader, Model{{10, 2 * GiB}, 0}, {kA}, fake_memory({{"cuda:0", 512 * MiB + 200}, {"cpu", 4 * GiB}}));
        EXPECT_TRUE(capture.contains("loaded on cuda:0: vision, audio"));
        EXPECT_TRUE(capture.contains("Device cpu can fit") == false);
    }
    {
        logging::Capture capture;
        (void)plan(loader, Model{{4 * GiB}, 0}, {kA}, fake_memory({{"cuda:0", 0}, {"cpu", 8 * GiB}}));
        EXPECT_TRUE(capture.contains("Device cuda:0 can fit 0 layers. Consider reducing auto map params from current: "
                                     "text[max_seq_len: 1, max_batch_size: 1] (ex. reducing max seq len or max num images)"));
    }
    loader.fail_shape = true;
    EXPECT_EQ(error_of([&] { (void)plan(loader, m, {kCpu}, fake_memory({{"cpu", GiB}})); }), "shape failed");
    loader.fail_shape = false;
    EXPECT_EQ(error_of([&] { (void)plan(loader, m, {kCpu}, fake_memory({})); }), "no memory figure for cpu");
}

TEST(AutoDeviceMap, PagedLayersOnTheProcessorPlanAgainWithoutPaging) {
    FakeLoader loader;
    const Model m{{1 * MiB, 1 * MiB}, 1 * MiB};
    const auto memory = fake_memory({{"cpu", 64 * MiB}});
    const PagedAttentionSettings paged{std::nullopt, KvCacheMemory::mbs(8), paged_attention::PagedCacheType::Auto};
    logging::Capture capture;
    const auto with_paged = plan(loader, m, {kCpu}, memory, paged);
    const auto entries = capture.entries();
    const auto lines = std::count_if(entries.begin(), entries.end(), [](const auto& e) {
        return e.message.starts_with("Using automatic device mapping parameters: ");
    });
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(counts(with_paged), counts(plan(loader, m, {kCpu}, memory)));
    EXPECT_NE(error_of([&] {
                  (void)get_device_layers(loader, "{}", 2, m.layers, m.unmapped, m.total(), {}, tensor::DType::F32,
                                          kOneToken, paged, memory);
              }),
              "(no error)");
}

}  // namespace
}  // namespace velto_nimbrel_core
