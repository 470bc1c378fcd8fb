// The GGUF layer's UQFF record and the role-keeping readers of parallel layers.

#include "velto-nimbrel-quant/distributed/layers.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/tests/support.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "velto-nimbrel-quant/uqff.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/quantized/qtensor.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::Device;
using tensor::DType;
using tensor::GgmlDType;
using tensor::QTensor;
using tensor::Tensor;

std::uint32_t u32_at(const UqffBytes& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void put_u32(UqffBytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST(GgufRecord, LayoutOfAQ4KRecord) {
    const QTensor q = QTensor::quantize(random_tensor({2, 512}, 50), GgmlDType::Q4K);
    const UqffBytes rec = GgufMatMul::create(q)->serialize();
    const std::size_t data_len = 2 * 512 / 256 * 144;
    ASSERT_EQ(rec.size(), 18 + 8 + data_len);
    EXPECT_EQ(u32_at(rec, 0), 512u);
    EXPECT_EQ(rec[4], 0);
    EXPECT_EQ(u32_at(rec, 5), data_len);
    EXPECT_EQ(rec[9], 0);
    EXPECT_EQ(u32_at(rec, 10), 12u);
    EXPECT_EQ(u32_at(rec, 14), 2u);
    EXPECT_EQ(u32_at(rec, 18), 2u);
    EXPECT_EQ(u32_at(rec, 22), 512u);
    EXPECT_EQ(GgufMatMul::read_uqff_isq_type(rec), IsqType::Q4K);

    const Tensor b = random_tensor({2}, 51);
    const UqffBytes with_bias = GgufMatMul::create(q, b)->serialize();
    EXPECT_EQ(with_bias[9], 1);
    EXPECT_TRUE(std::equal(rec.begin() + 10, rec.end(), with_bias.begin() + 10));  // the bias follows the data
}

TEST(GgufRecord, ReadersRefuseDamagedRecords) {
    const QTensor q = QTensor::quantize(random_tensor({2, 256}, 52), GgmlDType::Q8_0);
    const Tensor b = random_tensor({2}, 53);
    const UqffBytes rec = GgufMatMul::create(q, b)->serialize();
    const QuantizeOntoGuard guard;
    auto read = [&](const UqffBytes& r) { return error_of([&] { GgufMatMul::deserialize(r, Device::cpu(), guard); }); };
    struct Case {
        const char* what;
        UqffBytes record;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"13 bytes", UqffBytes(rec.begin(), rec.begin() + 13), "failed to fill whole buffer"});
    cases.push_back({"cut in the dimensions", UqffBytes(rec.begin(), rec.begin() + 20), "failed to fill whole buffer"});
    cases.push_back({"cut in the data", UqffBytes(rec.begin(), rec.begin() + 40), "failed to fill whole buffer"});
    cases.push_back({"cut in the bias", UqffBytes(rec.begin(), rec.end() - 2), "failed to fill whole buffer"});
    for (const std::uint32_t id : {4u, 5u, 16u}) {
        UqffBytes r = rec;
        put_u32(r, 10, id);
        cases.push_back({"type id", r, "unknown dtype for quantized weight tensor " + std::to_string(id)});
    }
    UqffBytes mxfp4 = rec;
    mxfp4[4] = 6;
    cases.push_back({"kind 6", mxfp4, "ISQ type (6) doesn't match expected type 0"});
    UqffBytes short_len = rec;
    put_u32(short_len, 5, u32_at(rec, 5) - 34);  // one Q8_0 block fewer than the shape needs
    cases.push_back({"length below the shape", short_len, "Q8_0 tensor of shape [2, 256] takes 544 bytes, 510 were given"});
    UqffBytes huge = rec;
    put_u32(huge, 18, 0xFFFFFFFF);
    put_u32(huge, 22, 0xFFFFFFFF);
    cases.push_back({"wrapping shape", huge, ""});
    for (const Case& c : cases) {
        const std::string got = read(c.record);
        if (c.error.empty())
            EXPECT_NE(got, "") << c.what;
        else
            EXPECT_EQ(got, c.error) << c.what;
    }
    EXPECT_EQ(error_of([&] { GgufMatMul::read_uqff_isq_type(UqffBytes(rec.begin(), rec.begin() + 13)); }),
              "failed to fill whole buffer");
}

TEST(GgufRecord, BiasFlagsFloatBlocksAndExternalBias) {
    const QTensor q = QTensor::quantize(random_tensor({2, 256}, 54), GgmlDType::Q8_0);
    const Tensor b = random_tensor({2}, 55);
    UqffBytes rec = GgufMatMul::create(q, b)->serialize();
    rec[9] = 2;  // any nonzero flag means a bias follows
    const QuantizeOntoGuard guard;
    const QuantMethodHandle back = GgufMatMul::deserialize(rec, Device::cpu(), guard);
    EXPECT_EQ(static_cast<const GgufMatMul&>(*back).bias()->to_vec<float>(), b.to_vec<float>());

    auto [bare, apart] = GgufMatMul::deserialize_with_external_bias(rec, Device::cpu(), guard);
    EXPECT_FALSE(static_cast<const GgufMatMul&>(*bare).bias());
    EXPECT_EQ(apart->to_vec<float>(), b.to_vec<float>());
    EXPECT_EQ(bare->serialize()[9], 0);

    // An F16 record loads (as a float weight), but names no target type.
    UqffBytes f16 = GgufMatMul::create(q)->serialize();
    const QTensor half = QTensor::quantize(random_tensor({2, 256}, 56), GgmlDType::F16);
    const std::size_t len = half.bytes().size();
    UqffBytes f16_rec(f16.begin(), f16.begin() + 26);
    put_u32(f16_rec, 5, static_cast<std::uint32_t>(len));
    put_u32(f16_rec, 10, 1);
    const auto* hb = reinterpret_cast<const std::uint8_t*>(half.bytes().data());
    f16_rec.insert(f16_rec.end(), hb, hb + len);
    const QuantMethodHandle h = GgufMatMul::deserialize(f16_rec, Device::cpu(), guard);
    EXPECT_EQ(h->dequantize_weight().to_vec<float>(), half.dequantize(DType::F32).to_vec<float>());
    EXPECT_EQ(error_of([&] { GgufMatMul::read_uqff_isq_type(f16_rec); }), "Expected valid GGML ISQ type.");
}

TEST(ParallelUqffReaders, EachRoleKeepsItsBiasPlacement) {
    const Tensor w = random_tensor({4, 256}, 57), b = random_tensor({4}, 58), x = random_tensor({2, 256}, 59);
    const UqffBytes unquant = UnquantLinear::create(w, b)->serialize();
    const UqffBytes gguf = GgufMatMul::create(QTensor::quantize(w, GgmlDType::Q8_0), b)->serialize();
    const QuantizeOntoGuard guard;
    const Comm comm;
    const std::vector<float> bv = b.to_vec<float>();
    const std::vector<float> ref = naive_linear(x.to_vec<float>(), w.to_vec<float>(), &bv, 2, 256, 4);

    const QuantMethodHandle rep = ReplicatedLayer::deserialize(unquant, Device::cpu(), comm, guard);
    EXPECT_EQ(rep->parallel_kind(), ParallelLayerKind::Replicated);
    EXPECT_TRUE(rep->unquantized_weight_bias()->bias);  // inside the inner layer
    EXPECT_LT(max_abs_diff(rep->forward(x).to_vec<float>(), ref), 1e-4);

    const QuantMethodHandle col = ColumnParallelLayer::deserialize(unquant, Device::cpu(), comm, guard);
    EXPECT_EQ(col->parallel_kind(), ParallelLayerKind::Column);
    EXPECT_FALSE(col->unquantized_weight_bias()->bias);
    EXPECT_EQ(static_cast<const ColumnParallelLayer&>(*col).bias()->to_vec<float>(), bv);
    EXPECT_LT(max_abs_diff(col->forward(x).to_vec<float>(), ref), 1e-4);
    EXPECT_EQ(col->serialize(), unquant);  // written again as it was read

    const QuantMethodHandle row = RowParallelLayer::deserialize(gguf, Device::cpu(), comm, guard);
    EXPECT_EQ(row->parallel_kind(), ParallelLayerKind::Row);
    EXPECT_EQ(row->name(), "gguf");
    EXPECT_EQ(static_cast<const RowParallelLayer&>(*row).bias()->to_vec<float>(), bv);
    const std::vector<float> ref_q =
        naive_linear(x.to_vec<float>(), row->dequantize_weight().to_vec<float>(), &bv, 2, 256, 4);
    EXPECT_LT(max_abs_diff(row->forward(x).to_vec<float>(), ref_q), 0.05);

    for (const std::uint8_t tag : {7, 9, 255}) {
        UqffBytes bad = unquant;
        bad[4] = tag;
        const std::string want = "QuantizedSerdeType " + std::to_string(tag) + " is invalid.";
        EXPECT_EQ(error_of([&] { ColumnParallelLayer::deserialize(bad, Device::cpu(), comm, guard); }), want);
        EXPECT_EQ(error_of([&] { RowParallelLayer::deserialize(bad, Device::cpu(), comm, guard); }), want);
        EXPECT_EQ(error_of([&] { ReplicatedLayer::deserialize(bad, Device::cpu(), comm, guard); }), want);
        EXPECT_EQ(error_of([&] { deserialize_uqff_layer(bad, Device::cpu(), guard); }), want);
    }
    const UqffBytes four(unquant.begin(), unquant.begin() + 4);
    EXPECT_EQ(error_of([&] { ColumnParallelLayer::deserialize(four, Device::cpu(), comm, guard); }),
              "failed to fill whole buffer");
    EXPECT_EQ(error_of([&] { deserialize_uqff_layer(four, Device::cpu(), guard); }), "failed to fill whole buffer");
}

}  // namespace
}  // namespace velto_nimbrel_quant
