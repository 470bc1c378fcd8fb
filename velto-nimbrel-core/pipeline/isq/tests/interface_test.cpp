// The interface defaults and the importance sources.

#include "velto-nimbrel-core/pipeline/isq/imatrix.hpp"
#include "velto-nimbrel-core/pipeline/isq/tests/tiny_model.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace velto_nimbrel_core::pipeline::isq {
namespace {

using isq_test::ListModel;
using velto_nimbrel_quant::DummyLayer;
using velto_nimbrel_quant::UnquantLinear;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

QuantMethodHandle linear(std::size_t out, std::size_t in, float value = 1.0f) {
    return UnquantLinear::create(tensor::full(value, {out, in}));
}

TEST(QuantizableModelDefaults, TrackingStartsAndEndsPerPosition) {
    ListModel empty;
    empty.start_imatrix_tracking();
    EXPECT_TRUE(empty.collect_imatrix_data().empty());

    ListModel m;
    m.slots = {linear(2, 3), linear(2, 4), linear(2, 5)};
    m.numbers = {0, 0, 1};  // keys are positions, not decoder layers
    m.start_imatrix_tracking();
    for (auto& s : m.slots) s->forward(tensor::ones({1, s->dequantize_weight().dim(1)}));
    const ImatrixData data = m.collect_imatrix_data();
    ASSERT_EQ(data.size(), 3u);
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(data.at(p)->size(), 3 + p);
    EXPECT_EQ(error_of([&] { m.collect_imatrix_data(); }), "Layer stats were dinitialized!");

    ListModel fresh;
    fresh.slots = {linear(2, 3)};
    EXPECT_EQ(error_of([&] { fresh.collect_imatrix_data(); }), "`unquant-linear` does not support tracking stats.");
}

TEST(QuantizableModelDefaults, AKindWithoutStatisticsStopsTheStartAfterTheOthers) {
    ListModel m;
    m.slots = {linear(2, 3), linear(2, 3), std::make_shared<DummyLayer>(), linear(2, 3)};
    EXPECT_EQ(error_of([&] { m.start_imatrix_tracking(); }), "`dummy` does not support tracking stats.");
    EXPECT_EQ(m.slots[0]->end_stats_tracking().dims(), (std::vector<std::size_t>{3}));
    EXPECT_EQ(m.slots[1]->end_stats_tracking().dims(), (std::vector<std::size_t>{3}));
    EXPECT_NE(error_of([&] { m.slots[3]->end_stats_tracking(); }), "");  // never started

    ListModel moe;
    moe.slots = {linear(2, 3), linear(2, 4), linear(2, 5)};
    moe.experts = {2};
    moe.start_imatrix_tracking_experts_only();
    const ImatrixData data = moe.collect_imatrix_data_experts_only();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data.at(0)->size(), 5u);
    EXPECT_EQ(error_of([&] { moe.imatrix_layer_names(); }), "This model does not support quantizing with an imatrix.");
    EXPECT_FALSE(moe.residual_tensors_experts_only());
}

TEST(Cimatrix, RoundTripAndDamagedFiles) {
    const ImatrixData data{{0, std::vector<float>{1.0f, 2.0f}}, {1, std::nullopt}};
    const std::vector<std::uint8_t> bytes = serialize_collected_imatrix(data);
    EXPECT_EQ(bytes.size(), 42u);
    EXPECT_EQ(parse_collected_imatrix(bytes), data);
    pv_testing::TempDir dir;
    save_collected_imatrix(data, dir / "a.cimatrix");
    EXPECT_EQ(load_collected_imatrix(dir / "a.cimatrix"), data);
    save_collected_imatrix(data, dir / "noext");
    EXPECT_EQ(error_of([&] { save_collected_imatrix(data, dir / "a.bin"); }),
              "Expected a .cimatrix file to save collectd imatrix data to, got \"bin\"");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.bin"));

    auto with_count = [&](std::uint64_t count) {
        std::vector<std::uint8_t> b = bytes;
        std::memcpy(b.data(), &count, 8);
        return b;
    };
    std::vector<std::uint8_t> huge_len = bytes;
    const std::uint64_t len = std::uint64_t{1} << 60;
    std::memcpy(huge_len.data() + 17, &len, 8);
    const std::vector<std::vector<std::uint8_t>> damaged = {
        with_count(3), huge_len, {1, 2, 3}, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 20)};
    for (const auto& d : damaged) EXPECT_EQ(error_of([&] { parse_collected_imatrix(d); }), "failed to fill whole buffer");
    std::vector<std::uint8_t> trailing = bytes;
    trailing.push_back(7);
    EXPECT_EQ(parse_collected_imatrix(trailing), data);
}

std::vector<std::uint8_t> gguf_imatrix(const std::vector<std::tuple<std::string, std::int32_t, std::vector<float>>>& es,
                                       std::int32_t count = -1) {
    std::vector<std::uint8_t> out;
    auto put = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    const std::int32_t n = count >= 0 ? count : static_cast<std::int32_t>(es.size());
    put(&n, 4);
    for (const auto& [name, ncall, values] : es) {
        const std::int32_t len = static_cast<std::int32_t>(name.size());
        put(&len, 4);
        put(name.data(), name.size());
        put(&ncall, 4);
        const std::int32_t nval = static_cast<std::int32_t>(values.size());
        put(&nval, 4);
        put(values.data(), values.size() * 4);
    }
    return out;
}

TEST(GgufImatrix, CallCountsAndRefusals) {
    const auto m = parse_gguf_imatrix(gguf_imatrix({{"a", 4, {8.0f, 4.0f}}, {"b", 0, {3.0f}}, {"a", 2, {2.0f}}}), "f");
    EXPECT_EQ(m.at("b"), std::vector<float>{3.0f});
    EXPECT_EQ(m.at("a"), std::vector<float>{1.0f});  // the later entry replaces the earlier
    EXPECT_EQ(parse_gguf_imatrix(gguf_imatrix({{"a", 4, {8.0f, 4.0f}}}), "f").at("a"), (std::vector<float>{2.0f, 1.0f}));
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    std::vector<std::uint8_t> cut = gguf_imatrix({{"a", 1, {1.0f, 2.0f}}});
    cut.resize(cut.size() - 3);
    std::vector<std::uint8_t> long_name = gguf_imatrix({{"a", 1, {1.0f}}});
    const std::int32_t big = 1 << 30;
    std::memcpy(long_name.data() + 4, &big, 4);
    const Case cases[] = {
        {{}, "Failed to read number of entries: failed to fill whole buffer"},
        {gguf_imatrix({}), "No data in file f"},
        {gguf_imatrix({{"a", 1, {}}}), "Invalid nval for entry 0: 0"},
        {gguf_imatrix({{"a", 1, {1.0f}}}, 2), "Failed to read name length for entry 1: failed to fill whole buffer"},
        {gguf_imatrix({{"\xff", 1, {1.0f}}}), "Invalid UTF-8 name for entry 0: invalid utf-8 sequence"},
        {cut, "Failed to read values for entry 0: failed to fill whole buffer"},
        {long_name, "Failed to read name for entry 0: failed to fill whole buffer"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { parse_gguf_imatrix(c.bytes, "f"); }), c.error);
}

TEST(ImatrixSources, ExtensionsDecideTheReader) {
    const std::pair<const char*, std::optional<std::string>> table[] = {
        {"stats", std::nullopt}, {"dir/.cimatrix", std::nullopt}, {"..", std::nullopt}, {"a.IMATRIX", "IMATRIX"},
        {"a.b.imatrix", "imatrix"}, {"x/a.dat", "dat"},
    };
    for (const auto& [path, ext] : table) EXPECT_EQ(path_extension(path), ext) << path;

    pv_testing::TempDir dir;
    const auto file = gguf_imatrix({{"blk.0.attn_q.weight", 2, {2.0f, 4.0f}}, {"unused", 1, {1.0f}}});
    for (const char* name : {"m.imatrix", "m.IMATRIX", "m.dat"})
        pv_testing::write_text(dir / name, std::string(file.begin(), file.end()));
    ListModel m;
    m.slots = {linear(2, 2), linear(2, 2)};
    m.names = std::vector<std::optional<std::string>>{std::nullopt, "blk.0.attn_q.weight"};
    for (const char* name : {"m.imatrix", "m.IMATRIX", "m.dat"}) {
        pv_testing::LogCapture logs;
        const ImatrixData d = resolve_imatrix_source(m, {ImatrixSource::File{dir / name}}, IsqOrganization::Default);
        EXPECT_EQ(d.at(0), std::nullopt);
        EXPECT_EQ(d.at(1), (std::vector<float>{1.0f, 2.0f}));
        const bool warned = logs.contains("Imatrix source file extension is");
        EXPECT_EQ(warned, std::string(name) != "m.imatrix") << name;
        if (std::string(name) == "m.IMATRIX")
            EXPECT_TRUE(logs.contains(
                "Imatrix source file extension is \"IMATRIX\", expected .imatrix/.cimatrix. Assuming GGUF specification"));
        EXPECT_TRUE(logs.contains("Quantizing with imatrix file `" + (dir / name).string() + "`, 1 imatrix weights"));
    }
    EXPECT_EQ(error_of([&] { resolve_imatrix_source(m, {ImatrixSource::File{dir / "stats"}}, IsqOrganization::Default); }),
              "Expected an extension for the imatrix source file.");
    ListModel unnamed;
    EXPECT_EQ(error_of([&] {
                  resolve_imatrix_source(unnamed, {ImatrixSource::File{dir / "m.imatrix"}}, IsqOrganization::Default);
              }),
              "This model does not support quantizing with an imatrix.");
}

TEST(ImatrixSources, CollectedStatisticsAreSavedInTheCurrentFolder) {
    pv_testing::TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ListModel m;
    for (int i = 0; i < 30; ++i) m.slots.push_back(linear(2, 4));
    m.start_imatrix_tracking();
    for (auto& s : m.slots) s->forward(tensor::ones({1, 4}));
    pv_testing::LogCapture logs;
    const ImatrixData d = resolve_imatrix_source(m, {ImatrixSource::Collected{}}, IsqOrganization::Default);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(d.size(), 30u);
    EXPECT_TRUE(std::filesystem::exists(dir / "collected-30.cimatrix"));
    EXPECT_EQ(load_collected_imatrix(dir / "collected-30.cimatrix"), d);
    EXPECT_TRUE(logs.contains("Saving collected imatrix data to `collected-30.cimatrix`"));
    EXPECT_TRUE(logs.contains("Quantizing with collected imatrix data, 30 imatrix weights"));
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::isq
