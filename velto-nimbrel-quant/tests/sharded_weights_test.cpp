#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/tests/support.hpp"
#include "tools/testing/testing.hpp"
#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::Device;
using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

std::vector<float> iota(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

std::string u16_bytes(const std::vector<std::uint16_t>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2); }
std::string i32_bytes(const std::vector<std::int32_t>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4); }

// A checkpoint with one tensor of each kind the reader treats apart.
class ShardedWeightsTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_raw_safetensors(dir / "a.safetensors",
                              {
                                  {"m.f32", "F32", {4, 6}, float_bytes(iota(24), DType::F32)},
                                  {"m.f16", "F16", {2, 3}, float_bytes({1.5f, -2, 3, 65504, 0.25f, 7}, DType::F16)},
                                  {"m.bf16", "BF16", {3}, float_bytes({1, 2.5f, -3}, DType::BF16)},
                                  {"m.i32", "I32", {2, 2}, i32_bytes({1, -2, 3, 4})},
                                  {"m.u16", "U16", {3}, u16_bytes({1, 65535, 7})},
                                  {"m.bool", "BOOL", {2}, std::string("\x01\x00", 2)},
                                  {"m.f4", "F4", {4}, std::string("\x12\x34", 2)},
                                  {"m.cube", "F32", {2, 4, 12, 2}, float_bytes(iota(192), DType::F32)},
                                  {"shared", "F32", {1}, float_bytes({1}, DType::F32)},
                              });
        write_raw_safetensors(dir / "b.safetensors", {{"shared", "F32", {1}, float_bytes({2}, DType::F32)}});
        vb = safetensors_mmap_load_b({dir / "a.safetensors", dir / "b.safetensors"}, DType::F32, Device::cpu());
    }
    pv_testing::TempDir dir;
    std::optional<ShardedWeights> vb;
};

TEST_F(ShardedWeightsTest, FullNamesJoinThePrefix) {
    const ShardedWeights empty = vb->clone();
    EXPECT_EQ(empty.full_name("weight"), "weight");
    EXPECT_EQ(empty.push_prefix_index(0).push_prefix("mlp").full_name("weight"), "0.mlp.weight");
    EXPECT_EQ(empty.push_prefix("model").push_prefix_index(17).full_name("w"), "model.17.w");
}

TEST_F(ShardedWeightsTest, ANameInSeveralFilesReadsFromTheLast) {
    EXPECT_EQ(vb->get_sharded_1d(1, "shared", ShardSpec{}, DType::F32).to_vec<float>(), std::vector<float>{2});
    const MappedWeightFiles files({dir / "b.safetensors", dir / "a.safetensors"});
    EXPECT_EQ(files.get_converted("shared", Device::cpu(), std::nullopt).to_vec<float>(), std::vector<float>{1});
}

TEST_F(ShardedWeightsTest, WholeAndPartReadsGiveTheAskedDtype) {
    struct Case {
        const char* name;
        Shape shape;
        ShardSpec spec;
        DType dtype;
        DType got;
        std::vector<float> values;  // as F32
    };
    const ShardSpec whole;
    const ShardSpec first_row = ShardSpec::Range{0, 0, 1};
    const Case cases[] = {
        {"m.f16", {2, 3}, whole, DType::F32, DType::F32, {1.5f, -2, 3, 65504, 0.25f, 7}},
        {"m.f16", {2, 3}, whole, DType::BF16, DType::BF16, {1.5f, -2, 3, 65536, 0.25f, 7}},
        {"m.bf16", {3}, whole, DType::F16, DType::F16, {1, 2.5f, -3}},
        {"m.i32", {2, 2}, whole, DType::F32, DType::F32, {1, -2, 3, 4}},
        {"m.i32", {2, 2}, first_row, DType::F32, DType::F32, {1, -2}},
        {"m.i32", {2, 2}, whole, DType::I32, DType::I32, {1, -2, 3, 4}},
        {"m.u16", {3}, whole, DType::U32, DType::U32, {1, 65535, 7}},
        {"m.f16", {2, 3}, whole, DType::F64, DType::F64, {1.5f, -2, 3, 65504, 0.25f, 7}},
    };
    for (const Case& c : cases) {
        const Tensor t = vb->get_sharded(c.shape, c.name, c.spec, c.dtype);
        EXPECT_EQ(t.dtype(), c.got) << c.name << " as " << tensor::dtype_name(c.dtype);
        EXPECT_EQ(t.to_dtype(DType::F32).to_vec<float>(), c.values) << c.name;
    }
    // F32 rounds to nearest even into half precision.
    EXPECT_EQ(vb->get_sharded_2d(4, 6, "m.f32", whole, DType::F16).dtype(), DType::F16);
}

TEST_F(ShardedWeightsTest, ConvertViewFollowsTheStoredType) {
    const MappedWeightFiles files({dir / "a.safetensors"});
    struct Case {
        const char* name;
        std::optional<DType> asked;
        DType got;
    };
    const Case cases[] = {
        {"m.i32", DType::F32, DType::I32}, {"m.u16", DType::F32, DType::U32},   {"m.f16", std::nullopt, DType::F16},
        {"m.bf16", DType::F32, DType::F32}, {"m.f32", DType::F64, DType::F32},  {"m.f4", DType::F32, DType::F4},
    };
    for (const Case& c : cases) EXPECT_EQ(files.get_converted(c.name, Device::cpu(), c.asked).dtype(), c.got) << c.name;
    EXPECT_EQ(error_of([&] { files.get_converted("m.f16", Device::cpu(), DType::F64); }),
              "unsupported safetensor dtype F16");
    const Tensor f4 = files.get_converted("m.f4", Device::cpu(), std::nullopt);
    EXPECT_EQ(std::memcmp(f4.raw_data(), "\x12\x34", 2), 0);
}

TEST_F(ShardedWeightsTest, StoredTypesAreKnownWithoutReading) {
    const std::pair<const char*, std::optional<DType>> cases[] = {
        {"m.f32", DType::F32}, {"m.f16", DType::F16}, {"m.bf16", DType::BF16}, {"m.i32", DType::I32},
        {"m.u16", std::nullopt},  // widened when read
        {"missing", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(vb->stored_dtype(name), want) << name;
    EXPECT_EQ(vb->push_prefix("m").stored_dtype("bf16"), DType::BF16);
    const ShardedWeights hidden =
        safetensors_mmap_load_b({dir / "a.safetensors"}, DType::F32, Device::cpu(), {}, std::vector{Pattern("f16")});
    EXPECT_EQ(hidden.stored_dtype("m.f16"), std::nullopt);
    const ShardedWeights held(std::make_unique<TensorMapProvider>(std::map<std::string, Tensor, std::less<>>{
                                  {"w", tensor::from_vector(std::vector<float>{1}, Shape{1})}}),
                              DType::F32, Device::cpu());
    EXPECT_EQ(held.stored_dtype("w"), std::nullopt);
}

// A read in the stored type is a copy out of the mapping in slices; the
// last one is partial.
TEST_F(ShardedWeightsTest, CopiesOutOfTheMappingKeepEveryByte) {
    const std::size_t n = (std::size_t{3} << 19) + 3;  // 3 MiB and 6 bytes of F16
    std::vector<std::uint16_t> bits(n);
    for (std::size_t i = 0; i < n; ++i) bits[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 16) & 0x7bff;
    write_raw_safetensors(dir / "big.safetensors", {{"w", "F16", {n}, u16_bytes(bits)}});
    const ShardedWeights big = safetensors_mmap_load_b({dir / "big.safetensors"}, DType::F16, Device::cpu());
    const Tensor t = big.get_sharded_1d(n, "w", ShardSpec{}, DType::F16);
    ASSERT_EQ(t.dtype(), DType::F16);
    EXPECT_EQ(std::memcmp(t.raw_data(), bits.data(), n * 2), 0);
}

TEST_F(ShardedWeightsTest, SplitsAndRangesSelectTheirPart) {
    const ShardSpec split = ShardSpec::Split{1, 2, 4};  // axis 1 of 12 into 4: columns 6..9
    const Tensor cube = vb->get_sharded_4d(2, 4, 12, 2, "m.cube", ShardSpec::Split{2, 2, 4}, DType::F32);
    EXPECT_EQ(cube.shape(), (Shape{2, 4, 3, 2}));
    const auto all = iota(192);
    const auto got = cube.to_vec<float>();
    // Element [a, b, c, d] of the part is [a, b, c + 6, d] of the whole.
    for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t b = 0; b < 4; ++b)
            for (std::size_t c = 0; c < 3; ++c)
                for (std::size_t d = 0; d < 2; ++d)
                    ASSERT_EQ(got[((a * 4 + b) * 3 + c) * 2 + d], all[((a * 4 + b) * 12 + c + 6) * 2 + d]);
    const Tensor cols = vb->get_sharded_2d(4, 6, "m.f32", ShardSpec::Split{1, 1, 2}, DType::F32);
    EXPECT_EQ(cols.to_vec<float>(), (std::vector<float>{3, 4, 5, 9, 10, 11, 15, 16, 17, 21, 22, 23}));
    // A whole-axis range gives the whole tensor without a shape check.
    EXPECT_EQ(vb->get_sharded_2d(1, 1, "m.f32", ShardSpec::Range{0, 0, 4}, DType::F32).to_vec<float>(), iota(24));
    // World size 1 is the whole tensor whatever dim and rank say, with its shape checked.
    EXPECT_EQ(vb->get_sharded_2d(4, 6, "m.f32", ShardSpec::Split{1, 3, 1}, DType::F32).to_vec<float>(), iota(24));
    (void)split;
}

TEST_F(ShardedWeightsTest, ReadsFailWithTheReadersMessages) {
    struct Case {
        std::function<void()> read;
        std::string message;
    };
    const ShardSpec whole;
    const Case cases[] = {
        {[&] { vb->get_sharded_2d(6, 4, "m.f32", whole, DType::F32); },
         "shape mismatch for m.f32, expected: [6, 4], got: [4, 6]"},
        {[&] { vb->get_sharded_2d(4, 6, "missing", whole, DType::F32); }, "cannot find tensor missing"},
        {[&] { vb->push_prefix("m").get_sharded_1d(1, "nope", whole, DType::F32); }, "cannot find tensor m.nope"},
        {[&] { vb->get_sharded_2d(4, 6, "m.f32", ShardSpec::Split{1, 0, 4}, DType::F32); },
         "Cannot divide tensor of shape [4, 6] equally along dim 1 into 4"},
        {[&] { vb->get_sharded_4d(2, 4, 12, 2, "m.cube", ShardSpec::Split{3, 0, 2}, DType::F32); },
         "Got sharded on dimensions != 0 or 1 or 2"},
        {[&] { vb->get_sharded_2d(4, 6, "m.f32", ShardSpec::Split{2, 0, 2}, DType::F32); },
         "dimension 2 out of range for shape [4, 6] in dim"},
        {[&] { vb->get_sharded_2d(4, 6, "m.f32", ShardSpec::Range{0, 3, 2}, DType::F32); },
         "Cannot slice tensor m.f32 ([4, 6] along dim 0 with 3..5"},
        {[&] { vb->get_sharded_1d(3, "m.u16", ShardSpec::Range{0, 0, 1}, DType::F32); },
         "unsupported safetensor dtype U16"},
        {[&] { vb->get_sharded_1d(2, "m.bool", whole, DType::F32); }, "unsupported safetensor dtype BOOL"},
        {[&] { vb->set_device(Device::cuda(0)).get_sharded_1d(4, "m.f4", whole, DType::F32); },
         "CUDA support not compiled"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.read), c.message);
}

TEST_F(ShardedWeightsTest, FiltersAndPredicateHideNames) {
    std::vector<Pattern> filters{Pattern("f1")};
    const ShardedWeights gated = safetensors_mmap_load_b(
        {dir / "a.safetensors"}, DType::F32, Device::cpu(), [](std::string n) { return n != "m.i32"; }, filters);
    EXPECT_FALSE(gated.contains_tensor("m.f16"));  // "f1" is found inside the name
    EXPECT_FALSE(gated.contains_tensor("m.i32"));
    EXPECT_TRUE(gated.contains_tensor("m.f32"));
    EXPECT_EQ(error_of([&] { gated.get_unchecked_dtype("m.f16", DType::F32); }), "cannot find tensor m.f16");
    const ShardedWeights none = safetensors_mmap_load_b({}, DType::F32, Device::cpu());
    EXPECT_FALSE(none.contains_tensor("m.f32"));
    EXPECT_EQ(error_of([&] { none.get_sharded_1d(1, "x", ShardSpec{}, DType::F32); }), "cannot find tensor x");
}

TEST(ShardedWeightsWrapped, PartReadsCheckTheWholeShape) {
    std::map<std::string, Tensor, std::less<>> m;
    m.emplace("w", tensor::from_vector(iota(8), Shape{4, 2}));
    const ShardedWeights vb(std::make_unique<TensorMapProvider>(std::move(m)), DType::F32, Device::cpu());
    EXPECT_EQ(vb.get_sharded_2d(4, 2, "w", ShardSpec::Split{0, 1, 2}, DType::F32).to_vec<float>(),
              (std::vector<float>{4, 5, 6, 7}));
    EXPECT_THROW(vb.get_sharded_2d(2, 2, "w", ShardSpec::Split{0, 1, 2}, DType::F32), base::Error);
    EXPECT_TRUE(vb.contains_tensor("w"));
}

TEST(ShardedWeightsFiles, AFileThatCannotBeReadNamesItsPath) {
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "bad.safetensors", "not a safetensors file");
    const std::string msg = error_of([&] { safetensors_mmap_load_b({dir / "bad.safetensors"}, DType::F32, Device::cpu()); });
    EXPECT_NE(msg.find("bad.safetensors"), std::string::npos) << msg;
}

}  // namespace
}  // namespace velto_nimbrel_quant
