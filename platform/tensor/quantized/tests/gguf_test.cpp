// GGUF reading: files from our writer read back identically, and damaged
// files fail with clear errors and no large allocations.

#include "platform/tensor/quantized/gguf.hpp"

#include "tools/gguf_writer/gguf_writer.hpp"
#include "tools/testing/testing.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "tools/testing/random_tensor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace tensor {
namespace {

using pv_testing::random_matrix;

using gguf_writer::GgufWriter;
using gguf_writer::RawTensor;

std::vector<std::pair<std::string, GgufValue>> every_value_type() {
    return {
        {"t.u8", std::uint8_t{200}},
        {"t.i8", std::int8_t{-5}},
        {"t.u16", std::uint16_t{65535}},
        {"t.i16", std::int16_t{-32768}},
        {"t.u32", std::uint32_t{4000000000u}},
        {"t.i32", std::int32_t{-2000000000}},
        {"t.f32", 0.5f},
        {"t.bool", true},
        {"t.string", std::string("caf\xc3\xa9 \0 x", 9)},
        {"t.u64", std::uint64_t{1} << 63},
        {"t.i64", std::int64_t{-1} << 62},
        {"t.f64", 1e300},
        {"t.nan", std::numeric_limits<float>::quiet_NaN()},
        {"t.empty", GgufValue::array(GgufValueType::I32, {})},
        {"t.strings", GgufValue::array(GgufValueType::String, {GgufValue("a"), GgufValue(""), GgufValue("ccc")})},
        {"t.nested", GgufValue::array(GgufValueType::Array,
                                      {GgufValue::array(GgufValueType::U8, {std::uint8_t{1}, std::uint8_t{2}}),
                                       GgufValue::array(GgufValueType::F64, {2.5})})},
    };
}

TEST(Gguf, WriterFilesReadBackIdentically) {
    pv_testing::TempDir dir;
    const std::vector<GgmlDType> types(std::begin(kAllGgmlDTypes), std::end(kAllGgmlDTypes));
    for (std::uint32_t version : {2u, 3u}) {
        for (std::uint32_t alignment : {32u, 64u, 8u}) {
            SCOPED_TRACE(::testing::Message() << "version " << version << " alignment " << alignment);
            GgufWriter w(version);
            w.set_alignment(alignment);
            for (const auto& [k, v] : every_value_type()) w.add(k, v);
            std::vector<QTensor> written;
            for (std::size_t i = 0; i < types.size(); ++i) {
                // Three rows of a block-multiple width, and a rank-3 tensor.
                const std::size_t k = ggml_block_size(types[i]) == 256 ? 512 : 64;
                written.push_back(QTensor::quantize(random_matrix({3, k}, static_cast<std::uint32_t>(i)), types[i]));
                w.add_tensor("t" + std::to_string(i), written.back());
            }
            written.push_back(QTensor::quantize(random_matrix({6, 256}, 99), GgmlDType::Q4K).reshape(Shape{2, 3, 256}));
            w.add_tensor("stacked", written.back());
            const auto path = dir / ("v" + std::to_string(version) + "a" + std::to_string(alignment) + ".gguf");
            w.write(path);

            GgufFile f(path);
            EXPECT_EQ(f.version(), version);
            EXPECT_EQ(f.header().alignment, alignment);
            EXPECT_EQ(f.header().tensor_data_offset % alignment, 0u);
            const auto expected = every_value_type();
            ASSERT_EQ(f.metadata().size(), expected.size() + (alignment != 32 ? 1 : 0));
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(f.metadata()[i].first, expected[i].first);
                EXPECT_TRUE(f.metadata()[i].second == expected[i].second) << expected[i].first;
            }
            ASSERT_EQ(f.tensor_infos().size(), written.size());
            for (std::size_t i = 0; i < written.size(); ++i) {
                const auto& ti = f.tensor_infos()[i];
                const QTensor q = f.tensor(ti.name);
                EXPECT_EQ(q.dtype(), written[i].dtype()) << ti.name;
                EXPECT_EQ(q.shape(), written[i].shape()) << ti.name;
                EXPECT_EQ(ti.dims.front(), written[i].dims().back()) << "dims are stored innermost first";
                ASSERT_EQ(q.size_in_bytes(), written[i].size_in_bytes());
                EXPECT_EQ(std::memcmp(q.bytes().data(), written[i].bytes().data(), q.size_in_bytes()), 0) << ti.name;
            }
        }
    }
}

TEST(Gguf, TensorsAreWindowsIntoTheMapThatOutliveTheFile) {
    pv_testing::TempDir dir;
    GgufWriter w;
    const Tensor m = random_matrix({4, 256}, 5);
    w.add_tensor("w", m, GgmlDType::Q8_0);
    w.write(dir / "a.gguf");
    QTensor q;
    {
        GgufFile f(dir / "a.gguf");
        q = f.tensor("w");
        EXPECT_GE(q.bytes().data(), f.bytes().data());
        EXPECT_LT(q.bytes().data(), f.bytes().data() + f.bytes().size());
        EXPECT_THROW(f.tensor("missing"), base::Error);
    }
    const auto back = q.dequantize().to_vec<float>();
    const auto ref = m.to_vec<float>();
    for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(back[i], ref[i], 0.03);
}

// No elements means no work, whatever the other dimensions claim.
TEST(Gguf, EmptyTensorsWithHugeDimensionsDequantizeAtOnce) {
    pv_testing::TempDir dir;
    const std::uint64_t huge[] = {std::uint64_t{1} << 32, std::uint64_t{1} << 40};
    for (std::uint64_t rows : huge) {
        for (std::uint32_t type : {0u, 8u}) {  // F32, Q8_0
            SCOPED_TRACE(fmt::format("{} rows of type {}", rows, type));
            GgufWriter w;
            w.add_raw_tensor({"e", {0, rows}, type, ""});
            w.write(dir / "e.gguf");
            GgufFile f(dir / "e.gguf");
            const auto start = std::chrono::steady_clock::now();
            const Tensor t = f.tensor("e").dequantize(DType::F16);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            EXPECT_EQ(t.shape(), Shape({rows, 0}));
            EXPECT_EQ(t.elem_count(), 0u);
        }
    }
}

TEST(Gguf, ValueKindsAreCheckedOnRead) {
    const GgufValue u64(std::uint64_t{7});
    EXPECT_EQ(u64.to_u64(), 7u);
    EXPECT_EQ(GgufValue(true).to_u64(), 1u);
    EXPECT_EQ(GgufValue(std::uint8_t{7}).to_u64(), 7u);
    struct Case {
        GgufValue value;
        std::function<void(const GgufValue&)> read;
        const char* message;
    };
    const Case cases[] = {
        {u64, [](const GgufValue& v) { v.to_u32(); }, "value is not a `u32`"},
        {GgufValue(std::int32_t{1}), [](const GgufValue& v) { v.to_u64(); }, "value is not a `u64`"},
        {GgufValue(1.0), [](const GgufValue& v) { v.to_f32(); }, "value is not a `f32`"},
        {GgufValue(std::uint32_t{1}), [](const GgufValue& v) { v.to_string(); }, "value is not a `String`"},
        {GgufValue("x"), [](const GgufValue& v) { v.to_vec(); }, "value is not a `Vec`"},
    };
    for (const auto& c : cases) {
        try {
            c.read(c.value);
            ADD_FAILURE() << c.message;
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_THROW(GgufValue::array(GgufValueType::U8, {GgufValue(1.f)}), base::Error);
}

// A valid file to damage: two tensors after a little metadata.
std::string base_file() {
    GgufWriter w;
    w.add("general.architecture", "llama");
    w.add("a.list", GgufValue::array(GgufValueType::U32, {std::uint32_t{1}, std::uint32_t{2}}));
    w.add_tensor("first", random_matrix({2, 32}, 1), GgmlDType::Q8_0);
    w.add_tensor("second", random_matrix({2, 256}, 2), GgmlDType::Q4K);
    return w.bytes();
}

std::string expect_error(const std::string& bytes) {
    try {
        parse_gguf(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    } catch (const base::Error& e) {
        return e.what();
    }
    ADD_FAILURE() << "parsed without complaint";
    return "";
}

template <typename T>
void poke(std::string& s, std::size_t at, T v) {
    std::memcpy(s.data() + at, &v, sizeof(T));
}

TEST(Gguf, DamagedFilesGiveClearErrors) {
    const std::string good = base_file();
    ASSERT_NO_THROW(parse_gguf(reinterpret_cast<const std::byte*>(good.data()), good.size()));
    const std::size_t list_count_at = good.find("a.list") + 6 + 4 + 4;  // key, value type, element type

    struct Case {
        const char* name;
        std::function<std::string()> make;
        const char* message;
    };
    const Case cases[] = {
        {"bad magic", [&] { auto s = good; s[0] = 'X'; return s; }, "bad magic"},
        {"version 1", [&] { auto s = good; poke<std::uint32_t>(s, 4, 1); return s; }, "unsupported GGUF version 1"},
        {"huge tensor count", [&] { auto s = good; poke<std::uint64_t>(s, 8, std::uint64_t{1} << 60); return s; }, "claims 1152921504606846976 tensors"},
        {"huge metadata count", [&] { auto s = good; poke<std::uint64_t>(s, 16, ~std::uint64_t{0}); return s; }, "metadata entries"},
        {"huge array count", [&] { auto s = good; poke<std::uint64_t>(s, list_count_at, std::uint64_t{1} << 62); return s; }, "claims an array of 4611686018427387904 u32 values"},
        {"huge string length", [&] { auto s = good; poke<std::uint64_t>(s, 24, std::uint64_t{1} << 62); return s; }, "GGUF file truncated"},
        {"unknown value type", [&] { auto s = good; poke<std::uint32_t>(s, 24 + 8 + 20, 13); return s; }, "unknown value type 13"},
        {"cut in the header", [&] { return good.substr(0, 100); }, "left"},
        {"cut in the tensor data", [&] { return good.substr(0, good.size() - 200); }, "lies past the end"},
        {"empty", [&] { return std::string(); }, "GGUF file truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string msg = expect_error(c.make());
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    }
}

TEST(Gguf, TensorRecordsAreChecked) {
    struct Case {
        const char* name;
        RawTensor tensor;
        const char* message;
    };
    const Case cases[] = {
        {"IQ type", {"blk.0.ffn_down.weight", {256, 2}, 16, std::string(132, '\0')}, "unknown dtype for tensor blk.0.ffn_down.weight: GGML type 16 (IQ2_XXS)"},
        {"unnamed type", {"x", {32}, 77, std::string(34, '\0')}, "unknown dtype for tensor x: GGML type 77"},
        {"partial block", {"q", {100, 2}, 2, std::string(400, '\0')}, "not whole blocks of Q4_0"},
        {"data past the end", {"f", {1024}, 0, std::string(16, '\0')}, "lies past the end"},
        {"overflowing dims", {"o", {std::uint64_t{1} << 40, std::uint64_t{1} << 40}, 0, ""}, "too many elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GgufWriter w;
        w.add_raw_tensor(c.tensor);
        const std::string msg = expect_error(w.bytes());
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    }
    GgufWriter dup;
    dup.add_raw_tensor({"same", {32}, 0, std::string(128, '\0')});
    dup.add_raw_tensor({"same", {32}, 0, std::string(128, '\0')});
    EXPECT_NE(expect_error(dup.bytes()).find("appears twice"), std::string::npos);

    // An offset far past the end, and one that overflows when added.
    for (std::uint64_t offset : {std::uint64_t{1} << 40, ~std::uint64_t{0} - 3}) {
        GgufWriter w;
        w.add_raw_tensor({"f", {8}, 0, std::string(32, '\0')});
        std::string s = w.bytes();
        poke<std::uint64_t>(s, s.find("f") + 1 + 4 + 8 + 4, offset);
        EXPECT_NE(expect_error(s).find("lies past the end"), std::string::npos);
    }
}

TEST(Gguf, AlignmentMustBeAPositiveU32) {
    for (GgufValue v : {GgufValue(std::uint32_t{0}), GgufValue(std::uint64_t{32})}) {
        GgufWriter w;
        w.add("general.alignment", v);
        EXPECT_NE(expect_error(w.bytes()).find("general.alignment"), std::string::npos);
    }
}

}  // namespace
}  // namespace tensor
