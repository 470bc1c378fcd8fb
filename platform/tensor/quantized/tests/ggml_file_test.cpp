// Legacy GGML files built byte by byte: accepted magics and versions, the
// ggjt data alignment, tensor shapes and blocks, and the refusals.

#include "platform/tensor/quantized/ggml_file.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "tools/testing/random_tensor.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace tensor {
namespace {

struct FileTensor {
    std::string name;
    QTensor q;
};

template <typename T>
void put(std::string& s, T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

// A file of `magic` (and `version` unless "ggml") holding two vocabulary
// entries and the tensors; ggjt data start at multiples of 32.
std::string ggml_file(std::uint32_t magic, std::uint32_t version, const std::vector<FileTensor>& tensors,
                      std::uint32_t type_override = ~0u) {
    std::string s;
    put(s, magic);
    if (magic != 0x67676d6c) put(s, version);
    for (std::uint32_t v : {2u, 64u, 256u, 4u, 1u, 16u, 2u}) put(s, v);
    for (const char* tok : {"a", "\xff\xfe"}) {
        put<std::uint32_t>(s, static_cast<std::uint32_t>(std::strlen(tok)));
        s += tok;
        put(s, -1.5f);
    }
    for (const auto& t : tensors) {
        put<std::uint32_t>(s, static_cast<std::uint32_t>(t.q.rank()));
        put<std::uint32_t>(s, static_cast<std::uint32_t>(t.name.size()));
        put<std::uint32_t>(s, type_override != ~0u ? type_override : gguf_type_id(t.q.dtype()));
        for (std::size_t i = t.q.rank(); i-- > 0;) put<std::uint32_t>(s, static_cast<std::uint32_t>(t.q.dims()[i]));
        s += t.name;
        if (magic == 0x67676a74) s.resize((s.size() + 31) / 32 * 32, '\0');
        s.append(reinterpret_cast<const char*>(t.q.bytes().data()), t.q.size_in_bytes());
    }
    return s;
}

QTensor random_q(std::size_t rows, std::size_t cols, GgmlDType t, std::uint32_t seed) {
    return QTensor::quantize(pv_testing::random_matrix({rows, cols}, seed), t);
}

GgmlContent read(const std::string& bytes) {
    std::istringstream in(bytes);
    return read_ggml_file(in);
}

std::string error_of(const std::string& bytes) {
    try {
        read(bytes);
    } catch (const base::Error& e) {
        return e.what();
    }
    return "no error";
}

TEST(GgmlFile, ReadsHeaderVocabularyAndTensors) {
    const std::vector<FileTensor> tensors = {
        {"tok_embeddings.weight", random_q(3, 256, GgmlDType::Q4K, 1)},
        {"norm.weight", random_q(1, 64, GgmlDType::F32, 2).reshape(Shape{64})},
        {"layers.0.attention.wq.weight", random_q(5, 64, GgmlDType::Q4_0, 3)},
        {std::string("bad\xc3name", 8), random_q(2, 32, GgmlDType::F16, 4)},
    };
    const std::string bytes = ggml_file(0x67676a74, 3, tensors);
    GgmlContent c = read(bytes);
    EXPECT_EQ(c.magic, GgmlMagic::Ggjt);
    EXPECT_EQ(c.version, 3u);
    EXPECT_EQ(to_string(c.hparams), "HParams { n_vocab: 2, n_embd: 64, n_mult: 256, n_head: 4, n_layer: 1, n_rot: 16, ftype: 2 }");
    ASSERT_EQ(c.vocab.size(), 2u);
    EXPECT_EQ(c.vocab[1].bytes, "\xff\xfe");
    EXPECT_EQ(c.vocab[0].score, -1.5f);
    ASSERT_EQ(c.tensors.size(), 4u);
    EXPECT_TRUE(c.tensors.count("bad\xef\xbf\xbdname")) << "invalid UTF-8 in names is replaced";
    for (const auto& t : tensors) {
        if (t.name.rfind("bad", 0) == 0) continue;
        const QTensor q = c.take(t.name);
        EXPECT_EQ(q.dtype(), t.q.dtype());
        EXPECT_EQ(q.shape(), t.q.shape());
        ASSERT_EQ(q.size_in_bytes(), t.q.size_in_bytes());
        EXPECT_EQ(std::memcmp(q.bytes().data(), t.q.bytes().data(), q.size_in_bytes()), 0) << t.name;
        // ggjt data start at multiples of 32 from the start of the file.
        const auto at = bytes.find(std::string(reinterpret_cast<const char*>(t.q.bytes().data()), t.q.size_in_bytes()));
        EXPECT_EQ(at % 32, 0u) << t.name;
    }
    try {
        c.take("norm.weight");
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "cannot find tensor with name 'norm.weight'");
    }
}

TEST(GgmlFile, MagicsAndVersions) {
    const std::vector<FileTensor> f32 = {{"w", random_q(2, 8, GgmlDType::F32, 5)}};
    struct Case {
        std::uint32_t magic, version;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {0x67676d6c, 0, nullptr},
        {0x67676d66, 1, nullptr},
        {0x67676d66, 2, "ggml: unsupported magic/version Ggmf/2"},
        {0x67676a74, 1, nullptr},
        {0x67676a74, 2, nullptr},
        {0x67676a74, 3, nullptr},
        {0x67676a74, 4, "ggml: unsupported magic/version Ggjt/4"},
        {0x67676c61, 1, "ggml: unsupported magic/version Ggla/1"},
        {0x6767736e, 1, "ggml: unsupported magic/version Ggsn/1"},
        {0x12345678, 1, "unknown magic 0x12345678"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.magic);
        const std::string bytes = ggml_file(c.magic, c.version, f32);
        if (!c.error) {
            const GgmlContent content = read(bytes);
            EXPECT_EQ(content.tensors.at("w").dims(), (std::vector<std::size_t>{2, 8}));
        } else {
            EXPECT_EQ(error_of(bytes), c.error);
        }
    }
}

TEST(GgmlFile, RefusesWhatItCannotRead) {
    const std::vector<FileTensor> q4 = {{"w", random_q(2, 64, GgmlDType::Q4_0, 6)}};
    // Quantised blocks of older files had other layouts.
    EXPECT_NE(error_of(ggml_file(0x67676a74, 2, q4)).find("older layout"), std::string::npos);
    EXPECT_NE(error_of(ggml_file(0x67676a74, 3, q4, 16)).find("unknown dtype for tensor w: GGML type 16 (IQ2_XXS)"),
              std::string::npos);
    const std::string good = ggml_file(0x67676a74, 3, q4);
    EXPECT_NE(error_of(good.substr(0, good.size() - 5)).find("file ends inside the data of tensor w"), std::string::npos);
    EXPECT_NE(error_of(good.substr(0, 30)).find("file ends inside"), std::string::npos);
    std::string huge_vocab = good;
    const std::uint32_t n = 0x7fffffff;
    std::memcpy(huge_vocab.data() + 8, &n, 4);
    EXPECT_NE(error_of(huge_vocab).find("vocabulary entries"), std::string::npos);
}

}  // namespace
}  // namespace tensor
