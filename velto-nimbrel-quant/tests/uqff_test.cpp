#include "velto-nimbrel-quant/uqff.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/pertensor_fp8/pertensor_fp8.hpp"
#include "velto-nimbrel-quant/tests/support.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::Device;
using tensor::DType;
using tensor::GgmlDType;
using tensor::QTensor;
using tensor::Shape;
using tensor::Tensor;

UqffBytes record_of(const Tensor& t) {
    UqffBytes b;
    write_uqff_tensor(b, t);
    return b;
}

TEST(UqffTensorRecord, ExampleRecordIsByteExact) {
    const UqffBytes b = record_of(tensor::from_vector<float>({1.0f, 2.0f}));
    const UqffBytes want = {0x08, 0, 0, 0, 0x06, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0,
                            0, 0, 0x80, 0x3F, 0, 0, 0, 0x40};
    EXPECT_EQ(b, want);
    UqffReadCursor c(b);
    const Tensor t = read_uqff_tensor(c, Device::cpu());
    EXPECT_EQ(t.dtype(), DType::F32);
    EXPECT_EQ(t.to_vec<float>(), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(c.position(), b.size());
}

TEST(UqffTensorRecord, RoundTripsEveryWrittenDtypeAndLayout) {
    const Tensor base = random_tensor({3, 4}, 1);
    const Tensor cases[] = {
        base, base.to_dtype(DType::F16), base.to_dtype(DType::BF16), base.to_dtype(DType::F64),
        base.to_dtype(DType::F8E4M3), tensor::from_vector<std::int64_t>({1, -2, 3}),
        tensor::from_vector<std::uint8_t>({1, 2, 255}), tensor::from_vector<std::int16_t>({-7, 7}),
        tensor::from_vector<std::uint32_t>({4000000000u}), tensor::from_vector<std::int32_t>({-1}),
        base.t(),  // written in logical row-major order
        tensor::scalar(3.5), tensor::zeros({2, 0, 3}),
    };
    for (const Tensor& t : cases) {
        const UqffBytes b = record_of(t);
        UqffReadCursor c(b);
        const Tensor back = read_uqff_tensor(c, Device::cpu());
        EXPECT_EQ(back.dtype(), t.dtype());
        EXPECT_EQ(back.shape(), t.shape());
        EXPECT_EQ(back.to_dtype(DType::F64).to_vec<double>(), t.contiguous().to_dtype(DType::F64).to_vec<double>());
    }
    const UqffBytes scalar = record_of(tensor::scalar(1.0));
    EXPECT_EQ(scalar.size(), 16u);  // length 4, tag 6, rank 0, 4 data bytes
}

TEST(UqffTensorRecord, RefusesDamagedRecords) {
    UqffBytes good = record_of(random_tensor({2, 3}, 2));
    struct Case {
        const char* what;
        UqffBytes bytes;
        std::string message;
    };
    UqffBytes huge_rank = good;
    huge_rank[8] = 0xFF, huge_rank[9] = 0xFF, huge_rank[10] = 0xFF, huge_rank[11] = 0x7F;
    UqffBytes bad_len = good;
    bad_len[0] = 20;  // 20 bytes for six F32 elements
    UqffBytes tag14 = good;
    tag14[4] = 14;
    UqffBytes tag13 = good;
    tag13[4] = 13;
    const Case cases[] = {
        {"cut in dims", UqffBytes(good.begin(), good.begin() + 14), "failed to fill whole buffer"},
        {"cut in data", UqffBytes(good.begin(), good.end() - 1), "failed to fill whole buffer"},
        {"rank beyond the bytes", huge_rank, "failed to fill whole buffer"},
        {"length and dims disagree", bad_len,
         "malformed UQFF tensor record: shape [2, 3] of F32 needs 24 bytes, the record holds 20"},
        {"tag 14", tag14, "unknown dtype for quantized tensor 14"},
        {"tag 13", tag13, "f4/f6e3m2/f6e2m3/f8e8m0 tensors cannot be deserialized."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] {
                      UqffReadCursor cur(c.bytes);
                      read_uqff_tensor(cur, Device::cpu());
                  }),
                  c.message)
            << c.what;
    }
    UqffReadCursor skip13(tag13);
    skip_uqff_tensor(skip13);
    EXPECT_EQ(skip13.position(), tag13.size());
    UqffBytes long_len = good;
    long_len[3] = 0x7F;
    UqffReadCursor skip_far(long_len);
    skip_uqff_tensor(skip_far);
    EXPECT_EQ(error_of([&] { skip_far.read_u8(); }), "failed to fill whole buffer");
    const UqffBytes code13 = {13, 0, 0, 0};
    UqffReadCursor dtype13(code13);
    EXPECT_EQ(read_uqff_dtype(dtype13), DType::F8E8M0);

    UqffBytes buf = {9};
    EXPECT_EQ(error_of([&] { write_uqff_tensor(buf, Tensor(tensor::Storage::allocate(DType::F4, 4), tensor::Layout(Shape{4}))); }),
              "f4/f6e3m2/f6e2m3/f8e8m0 tensors cannot be serialized.");
    EXPECT_EQ(buf, UqffBytes{9});
}

TEST(UqffVersion, AcceptsMajorZeroUpToMinorTwo) {
    for (std::uint32_t v : {0x00000200u, 0x00000100u, 0x000002FFu}) EXPECT_NO_THROW(check_uqff_version(v));
    EXPECT_EQ(error_of([] { check_uqff_version(0x00000300); }),
              "Minor version of ISQ artifact file (0.3.0) is newer than this build supports (0.2.0). Please update "
              "nimbrel.");
    EXPECT_EQ(error_of([] { check_uqff_version(0x00010000); }),
              "Major version of ISQ artifact file (1) does not match the implementation in this build (0)");
    EXPECT_EQ(error_of([] { quantized_serde_type_from_index(7); }), "QuantizedSerdeType 7 is invalid.");
}

TEST(UqffLayerRecord, UnquantisedRecordsRoundTrip) {
    const Tensor w = random_tensor({3, 2}, 3);
    const Tensor b = random_tensor({3}, 4);
    const UqffBytes plain = UnquantLinear(w, std::nullopt).serialize();
    UqffBytes want = {0x00, 0x02, 0x00, 0x00, 0x01, 0x00};
    const UqffBytes wrec = record_of(w);
    want.insert(want.end(), wrec.begin(), wrec.end());
    EXPECT_EQ(plain, want);

    UnquantLinear with_bias(w, b);
    EXPECT_EQ(with_bias.serialize(), with_bias.serialize_with_bias(b));
    UqffBytes rec = with_bias.serialize();
    rec[5] = 2;  // any non-zero has-bias byte
    rec.push_back(0xAB);  // trailing bytes are ignored
    const QuantizeOntoGuard guard;
    const QuantMethodHandle back = UnquantLinear::deserialize(rec, Device::cpu(), guard);
    EXPECT_EQ(back->dequantize_weight().to_vec<float>(), w.to_vec<float>());
    EXPECT_EQ(back->unquantized_weight_bias()->bias->to_vec<float>(), b.to_vec<float>());
    auto [layer, bias] = UnquantLinear::deserialize_with_external_bias(rec, Device::cpu(), guard);
    EXPECT_FALSE(layer->unquantized_weight_bias()->bias);
    EXPECT_EQ(bias->to_vec<float>(), b.to_vec<float>());

    UqffBytes newer = plain;
    newer[1] = 0x03;
    EXPECT_EQ(error_of([&] { UnquantLinear::deserialize(newer, Device::cpu(), guard); }),
              "Minor version of ISQ artifact file (0.3.0) is newer than this build supports (0.2.0). Please update "
              "nimbrel.");
    EXPECT_EQ(error_of([&] { GgufMatMul::deserialize(plain, Device::cpu(), guard); }),
              "ISQ type (1) doesn't match expected type 0");
    EXPECT_EQ(error_of([&] { UnquantLinear::deserialize(UqffBytes(plain.begin(), plain.begin() + 5), Device::cpu(), guard); }),
              "failed to fill whole buffer");
}

TEST(UqffLayerRecord, GgufRecordsRoundTripTheBlocks) {
    const QTensor q = QTensor::quantize(random_tensor({4, 256}, 5), GgmlDType::Q4K);
    const Tensor b = random_tensor({4}, 6);
    const QuantMethodHandle layer = GgufMatMul::create(q, b);
    const UqffBytes rec = layer->serialize();
    EXPECT_EQ(rec[4], 0);  // kind
    EXPECT_EQ(rec[9], 1);  // has bias, after the data length
    const QuantizeOntoGuard guard;
    const QuantMethodHandle back = GgufMatMul::deserialize(rec, Device::cpu(), guard);
    const QTensor* bq = static_cast<const GgufMatMul&>(*back).qweight();
    ASSERT_NE(bq, nullptr);
    EXPECT_EQ(bq->dtype(), GgmlDType::Q4K);
    EXPECT_TRUE(std::equal(bq->bytes().begin(), bq->bytes().end(), q.bytes().begin(), q.bytes().end()));
    EXPECT_EQ(static_cast<const GgufMatMul&>(*back).bias()->to_vec<float>(), b.to_vec<float>());
    UqffBytes bad_type = rec;
    bad_type[10] = 99;
    EXPECT_EQ(error_of([&] { GgufMatMul::deserialize(bad_type, Device::cpu(), guard); }),
              "unknown dtype for quantized weight tensor 99");
    // A length that promises more blocks than the record holds fails before any allocation.
    UqffBytes long_len = rec;
    long_len[8] = 0x7F;
    EXPECT_EQ(error_of([&] { GgufMatMul::deserialize(long_len, Device::cpu(), guard); }), "failed to fill whole buffer");
}

TEST(UqffLayerRecord, PerTensorFp8IsWrittenAsItsDequantisedWeight) {
    PerTensorFp8Params p;
    p.weight = random_tensor({2, 4}, 7).to_dtype(DType::F8E4M3);
    p.weight_scale_inv = tensor::scalar(0.5);
    p.dequant_dtype = DType::F32;
    const QuantMethodHandle layer = per_tensor_fp8_dequantize(p);
    const QuantMethodHandle back = UnquantLinear::deserialize(layer->serialize(), Device::cpu(), {});
    EXPECT_EQ(back->dequantize_weight().to_vec<float>(), layer->dequantize_weight().to_vec<float>());
    EXPECT_EQ(layer->dequantize_weight().to_vec<float>(),
              (p.weight.to_dtype(DType::F32) * 0.5).to_vec<float>());
}

}  // namespace
}  // namespace velto_nimbrel_quant

#include "velto-nimbrel-quant/utils/pattern.hpp"

namespace velto_nimbrel_quant {
namespace {

TEST(UqffWriter, RefusesValuesThatDoNotFitTheirField) {
    UqffWriter w;
    w.checked_u32(4294967295u, "GGUF weight dimension");
    EXPECT_EQ(w.buffer().size(), 4u);
    EXPECT_EQ(quant_test::error_of([&] { w.checked_u32(4294967296ull, "GGUF weight dimension"); }),
              "GGUF weight dimension too large for UQFF format: 4294967296 exceeds u32::MAX");
}

TEST(Pattern, BacktrackingWithoutEndIsRefusedNotRun) {
    const Pattern evil("(a+)+$");
    EXPECT_TRUE(evil.search("xaaa"));
    const std::string text = std::string(64, 'a') + "!";
    EXPECT_NE(quant_test::error_of([&] { evil.search(text); }).find("could not be matched"), std::string::npos);
    EXPECT_NE(quant_test::error_of([] { Pattern("(unclosed"); }).find("regex parse error"), std::string::npos);
    EXPECT_TRUE(Pattern(escape_pattern("a.b")).search("xa.by"));
    EXPECT_FALSE(Pattern(escape_pattern("a.b")).search("axb"));
}

}  // namespace
}  // namespace velto_nimbrel_quant
