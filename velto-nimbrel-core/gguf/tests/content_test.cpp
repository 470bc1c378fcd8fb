// The GGUF content view over shard files written by tools/gguf_writer; tensor
// bytes are checked against the library's own memory-mapped reader.

#include "velto-nimbrel-core/gguf/content.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/random.hpp"
#include "tools/gguf_writer/gguf_writer.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <fstream>
#include <memory>

namespace {

using namespace velto_nimbrel_core::gguf;
using tensor::GgufValueType;

struct Shards {
    pv_testing::TempDir dir;
    std::vector<std::unique_ptr<std::ifstream>> files;
    std::vector<tensor::GgufFile> mapped;
    GgufContent content;

    void add(const gguf_writer::GgufWriter& w) {
        const auto path = dir / ("shard" + std::to_string(files.size()) + ".gguf");
        w.write(path);
        mapped.emplace_back(path);
        content.contents.push_back(shard_from_header(mapped.back().header()));
        for (const auto& [k, v] : mapped.back().metadata()) content.all_metadata.insert_or_assign(k, v);
        files.push_back(std::make_unique<std::ifstream>(path, std::ios::binary));
        content.readers.push_back(files.back().get());
    }
};

std::string bytes_of(const tensor::QTensor& t) {
    const auto b = t.bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(GgufContent, ShardsLookupAndReads) {
    Shards s;
    tensor::Tensor a = tensor::randn(tensor::Shape{4, 64}, 0.0, 1.0);
    tensor::Tensor b = tensor::randn(tensor::Shape{2, 32}, 0.0, 1.0);
    gguf_writer::GgufWriter w0, w1, w2;
    w0.add("general.architecture", "llama");
    w0.add("k", std::uint32_t{1});
    w0.add_tensor("shared", a, tensor::GgmlDType::Q8_0);
    w0.add_tensor("scalar", tensor::randn(tensor::Shape{1}, 0.0, 1.0), tensor::GgmlDType::F32);
    w1.add_tensor("shared", b, tensor::GgmlDType::F32);
    w1.add_tensor("bad", tensor::randn(tensor::Shape{100}, 0.0, 1.0), tensor::GgmlDType::F32);
    w2.add("k", std::uint32_t{3});
    w2.add_tensor("output.weight", b, tensor::GgmlDType::F16);
    s.add(w0);
    s.add(w1);
    s.add(w2);

    EXPECT_EQ(s.content.all_metadata.at("k"), GgufValue(std::uint32_t{3}));
    EXPECT_TRUE(s.content.has_output_weight());
    EXPECT_EQ(s.content.get_tensor_info("shared").dtype, tensor::GgmlDType::Q8_0);

    tensor::QTensor shared = s.content.tensor("shared", tensor::Device::cpu());
    EXPECT_EQ(shared.dtype(), tensor::GgmlDType::Q8_0);
    EXPECT_EQ(shared.shape().dims(), (std::vector<std::size_t>{4, 64}));
    EXPECT_EQ(bytes_of(shared), bytes_of(s.mapped[0].tensor("shared")));
    EXPECT_EQ(bytes_of(s.content.tensor("output.weight", tensor::Device::cpu())),
              bytes_of(s.mapped[2].tensor("output.weight")));

    // Reads in any order: each read sets the position first.
    EXPECT_EQ(bytes_of(s.content.tensor("shared", tensor::Device::cpu())), bytes_of(shared));

    // A shard beyond the open readers is seen by the lookups only.
    s.content.readers.pop_back();
    EXPECT_TRUE(s.content.has_output_weight());
    EXPECT_NO_THROW(s.content.get_tensor_info("output.weight"));
    try {
        s.content.tensor("output.weight", tensor::Device::cpu());
        ADD_FAILURE();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Cannot find tensor info for output.weight");
    }
    s.content.contents.pop_back();
    EXPECT_FALSE(s.content.has_output_weight());
    try {
        s.content.get_tensor_info("nothing");
        ADD_FAILURE();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Cannot find tensor info for nothing");
    }
}

TEST(GgufContent, SizesAndShortFiles) {
    // Size rules on hand-made infos over a small in-memory "file".
    struct Case {
        std::vector<std::uint64_t> dims;
        tensor::GgmlDType type;
        std::size_t file_bytes;
        std::string error;  // empty: reads
    } cases[] = {
        {{}, tensor::GgmlDType::F32, 4, ""},
        {{100}, tensor::GgmlDType::Q4_0, 1000, "the number of elements 100 is not divisible by the block size 32"},
        {{64}, tensor::GgmlDType::Q4_0, 36, ""},
        {{64}, tensor::GgmlDType::Q4_0, 35, "failed to fill whole buffer"},
        {{256, 2}, tensor::GgmlDType::Q4K, 288, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_bytes);
        std::string data(c.file_bytes, '\x01');
        std::istringstream in(data);
        GgufContent content;
        GgufShard shard;
        shard.tensor_infos["t"] = GgufTensorInfo{c.dims, c.type, 0};
        content.contents.push_back(shard);
        content.readers.push_back(&in);
        if (c.error.empty()) {
            EXPECT_EQ(content.tensor("t", tensor::Device::cpu()).bytes().size(), c.file_bytes);
        } else {
            try {
                content.tensor("t", tensor::Device::cpu());
                ADD_FAILURE();
            } catch (const base::Error& e) {
                EXPECT_EQ(e.what(), c.error);
            }
        }
    }
    // 4096 x 4096 Q4K: 65536 blocks of 144 bytes.
    EXPECT_EQ(tensor::ggml_row_bytes(tensor::GgmlDType::Q4K, 4096 * 4096), 9437184u);
}

TEST(GgufContent, OpeningShards) {
    using Meta = std::vector<std::pair<std::string, GgufValue>>;
    struct Case {
        std::string name;
        std::vector<Meta> shards;
        std::string error;  // empty: opens
    };
    const GgufValue llama("llama"), qwen("Qwen2");
    const std::vector<Case> cases = {
        {"one file", {{{"general.architecture", llama}}}, ""},
        {"split of two", {{{"general.architecture", llama}, {"split.count", GgufValue(std::uint16_t{2})}},
                          {{"general.architecture", qwen}, {"split.count", GgufValue(std::uint16_t{2})}, {"k", GgufValue(1u)}}}, ""},
        {"split count differs from files", {{{"general.architecture", llama}, {"split.count", GgufValue(std::uint16_t{3})}}},
         "Number of GGUF files does not match the number of splits, expected 3 files."},
        {"differing split counts", {{{"split.count", GgufValue(std::uint16_t{2})}}, {{"split.count", GgufValue(std::uint16_t{3})}}},
         "GGUF files have differing `split.count` values: [2, 3]. Perhaps the GGUF files do not match?"},
        {"no architecture", {{{"k", GgufValue(1u)}}}, "GGUF files must specify `general.architecture`"},
        {"architecture not a text", {{{"general.architecture", GgufValue(1u)}}},
         "Model metadata should have declared an architecture"},
        {"unknown architecture", {{{"general.architecture", GgufValue("Zeta")}}}, "Unknown GGUF architecture `Zeta`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pv_testing::TempDir dir;
        std::vector<std::filesystem::path> paths;
        for (const Meta& m : c.shards) {
            gguf_writer::GgufWriter w;
            for (const auto& [k, v] : m) w.add(k, v);
            w.add_tensor("t" + std::to_string(paths.size()), tensor::randn(tensor::Shape{32}, 0.0, 1.0), tensor::GgmlDType::F32);
            paths.push_back(dir / ("s" + std::to_string(paths.size()) + ".gguf"));
            w.write(paths.back());
        }
        try {
            GgufShardFiles files = open_gguf_shards(paths);
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(files.content.mapped.size(), paths.size());
            if (paths.size() == 2) {
                EXPECT_EQ(files.content.arch, GGUFArchitecture::Qwen2);  // the last shard wins
                EXPECT_EQ(files.content.all_metadata.at("k"), GgufValue(1u));
                EXPECT_EQ(files.content.tensor("t1", tensor::Device::cpu()).bytes().size(), 128u);
            }
        } catch (const base::Error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    pv_testing::TempDir dir;
    gguf_writer::GgufWriter w;
    w.add("general.architecture", llama);
    w.add_raw_tensor(gguf_writer::RawTensor{"odd", {32}, 17, std::string(32, '\0')});
    w.write(dir / "odd.gguf");
    try {
        open_gguf_shards({dir / "odd.gguf"});
        ADD_FAILURE();
    } catch (const base::Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Critical failure loading model part 0")) << e.what();
    }
}

TEST(GgufContent, ValueTexts) {
    using V = GgufValue;
    struct Case {
        GgufValue value;
        std::string text;
    } cases[] = {
        {V(std::int8_t{-5}), "-5"},
        {V(false), "false"},
        {V(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {V::array(GgufValueType::U32, {V(1u), V(2u), V(3u)}), "1, 2, 3"},
        {V::array(GgufValueType::Array, {V::array(GgufValueType::U32, {V(1u), V(2u)}),
                                         V::array(GgufValueType::U32, {V(3u)})}),
         "1, 2, 3"},
        {V(0.5f), "0.5"},
        {V(1.0), "1"},
        {V(0.1f), "0.1"},
        {V(1e20), "100000000000000000000"},
        {V("text, unquoted"), "text, unquoted"},
    };
    for (const Case& c : cases) EXPECT_EQ(gguf_value_to_text(c.value), c.text);
    EXPECT_EQ(supported_gguf_dtypes_text(), "F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1, Q2K, Q3K, Q4K, Q5K, Q6K, Q8K");
    EXPECT_EQ(fmt::format("[{:>8}]", GGUFArchitecture::Qwen2), "[   qwen2]");
    EXPECT_EQ(fmt::format("{}", GGUFArchitecture::Mistral3), "mistral3");
    EXPECT_EQ(architecture_from_name("qwen3moe"), GGUFArchitecture::Qwen3moe);
    EXPECT_EQ(architecture_from_name("Llama"), std::nullopt);
}

}  // namespace
