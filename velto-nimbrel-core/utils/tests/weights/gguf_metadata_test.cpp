#include "platform/base/error.hpp"
#include "tools/gguf_writer/gguf_writer.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/utils/gguf_metadata.hpp"
#include "velto-nimbrel-core/utils/gguf_size_estimate.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velto_nimbrel_core::utils {
namespace {

using tensor::GgufValue;
using tensor::GgufValueType;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

TEST(GgufMetadata, TypedReadsAcceptOnlyTheirKinds) {
    const GgufMetadataTable::FileOrder table{
        {"llama.block_count", GgufValue(std::uint64_t{32})},
        {"llama.u32", GgufValue(std::uint32_t{7})},
        {"llama.u8", GgufValue(std::uint8_t{7})},
        {"llama.flag", GgufValue(true)},
        {"llama.i32", GgufValue(std::int32_t{-1})},
        {"llama.f32", GgufValue(1.5f)},
        {"llama.f64", GgufValue(1.5)},
        {"llama.name", GgufValue("x")},
        {"llama.mixed", GgufValue::array(GgufValueType::String, {GgufValue("a"), GgufValue("b")})},
        {"llama.ints", GgufValue::array(GgufValueType::U32, {GgufValue(std::uint32_t{1})})},
        {"llama.empty", GgufValue::array(GgufValueType::String, {})},
        {"llama.floats", GgufValue::array(GgufValueType::F32, {GgufValue(0.5f), GgufValue(2.0f)})},
    };
    // A mixed array cannot be built through the checked constructor; one made by hand stands in for a file's.
    GgufMetadataTable::FileOrder with_mixed = table;
    with_mixed.emplace_back("llama.texts_and_int",
                            GgufValue(tensor::GgufArray{GgufValueType::String, {GgufValue("a"), GgufValue(std::uint32_t{1})}}));
    const GgufMetadata md{"llama", with_mixed};
    struct Case {
        std::string name;
        std::function<std::string()> read;  // the value as text
        std::string expected;              // value, or the error
    };
    auto text = [](auto v) { return std::to_string(v); };
    const Case cases[] = {
        {"u64 as u32", [&] { return text(md.get_u32("block_count")); }, "`llama.block_count` `value is not a `u32``"},
        {"u32", [&] { return text(md.get_u32("u32")); }, "7"},
        {"u8 as u64", [&] { return text(md.get_u64("u8")); }, "7"},
        {"bool as u64", [&] { return text(md.get_u64("flag")); }, "1"},
        {"i32 as u64", [&] { return text(md.get_u64("i32")); }, "`llama.i32` `value is not a `u64``"},
        {"f64 as f32", [&] { return text(md.get_f32("f64")); }, "`llama.f64` `value is not a `f32``"},
        {"u32 as f32", [&] { return text(md.get_f32("u32")); }, "`llama.u32` `value is not a `f32``"},
        {"f32", [&] { return text(md.get_f32("f32")); }, text(1.5f)},
        {"missing", [&] { return text(md.get_u32("nope")); },
         "`llama.nope` `Expected `Option<gguf_file::Value>` to contain a value`"},
        {"text", [&] { return md.get_string("name"); }, "x"},
        {"u32 as text", [&] { return md.get_string("u32"); }, "`llama.u32` `value is not a `String``"},
        {"texts", [&] { auto v = md.get_array("mixed"); return v[0] + v[1]; }, "ab"},
        {"texts and an int", [&] { return text(md.get_array("texts_and_int").size()); },
         "`llama.texts_and_int` `value is not a `String``"},
        {"empty array", [&] { return text(md.get_array("empty").size()); }, "0"},
        {"text as array", [&] { return text(md.get_array("name").size()); }, "`llama.name` `value is not a `Vec``"},
        {"u32 list as floats", [&] { return text(md.get_f32_array("ints").size()); },
         "`llama.ints` `value is not a `f32``"},
        {"floats", [&] { return text(md.get_f32_array("floats")[1]); }, text(2.0f)},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = c.read();
        } catch (const base::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(GgufMetadata, RequiredKeysAndArchitecture) {
    const GgufMetadataTable::FileOrder table{{"general.architecture", GgufValue("Phi3")}, {"phi3.block_count", GgufValue(1u)}};
    const GgufMetadata md{"phi3", table};
    pv_testing::LogCapture logs;
    EXPECT_EQ(error_of([&] { md.has_all_keys({"a", "block_count", "b", "c"}); }), "Tokenizer is missing required props");
    std::vector<std::string> warnings;
    for (const auto& e : logs.entries())
        if (e.level == logging::Level::Warn) warnings.push_back(e.message);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Expected GGUF metadata to have key: `phi3.a`",
                                                  "Expected GGUF metadata to have key: `phi3.b`",
                                                  "Expected GGUF metadata to have key: `phi3.c`"}));
    EXPECT_EQ(error_of([&] { md.has_all_keys({}); }), "");
    EXPECT_EQ(error_of([&] { md.verify_architecture("phi3"); }), "Expected `phi3` architecture, got `Phi3`.");
    EXPECT_EQ(error_of([&] { md.verify_architecture("Phi3"); }), "");
    const GgufMetadataTable::FileOrder bare;
    EXPECT_EQ(error_of([&] { GgufMetadata{"phi3", bare}.verify_architecture("phi3"); }),
              "Expected `Option<gguf_file::Value>` to contain a value");
}

TEST(GgufModelShape, HeadDimensionsAndCacheElements) {
    auto table = [](std::optional<std::uint32_t> key_len, std::optional<std::uint32_t> value_len, std::uint32_t heads) {
        GgufMetadataTable::FileOrder t{{"general.architecture", GgufValue("llama")},
                            {"llama.context_length", GgufValue(4096u)},
                            {"llama.embedding_length", GgufValue(4096u)},
                            {"llama.attention.head_count", GgufValue(heads)},
                            {"llama.attention.head_count_kv", GgufValue(std::uint64_t{8})},
                            {"llama.block_count", GgufValue(std::uint8_t{32})}};
        if (key_len) t.emplace_back("llama.attention.key_length", GgufValue(*key_len));
        if (value_len) t.emplace_back("llama.attention.value_length", GgufValue(*value_len));
        return t;
    };
    const GgufModelShape a = read_gguf_arch_values(table(128, std::nullopt, 32));
    EXPECT_EQ(a.k_head_dim(), 128u);
    EXPECT_EQ(a.v_head_dim(), 128u);
    EXPECT_EQ(a.num_layers, 32u);
    EXPECT_EQ(a.k_head_dim_of(17), 128u);
    EXPECT_EQ(a.num_kv_heads_of(3), 8u);
    const GgufMetadataTable::FileOrder rows = table(192, 128, 32);
    // The merged table of a sharded model reads the same.
    const GgufMetadataTable::Merged merged(rows.begin(), rows.end());
    const GgufModelShape b = read_gguf_arch_values(merged);
    EXPECT_EQ(b.kv_cache_elements_per_token(), 2u * 8u * 192u);
    const GgufModelShape no_heads = read_gguf_arch_values(table(std::nullopt, std::nullopt, 0));
    EXPECT_NE(error_of([&] { no_heads.k_head_dim(); }), "");
    GgufMetadataTable::FileOrder missing = table(128, 128, 32);
    missing.erase(missing.begin() + 5);
    EXPECT_EQ(error_of([&] { read_gguf_arch_values(missing); }),
              "`llama.block_count` `Expected `Option<gguf_file::Value>` to contain a value`");
}

// ---- size estimates on written files

struct Model {
    std::string arch;
    std::vector<std::pair<std::string, GgufValue>> metadata;
    std::vector<std::pair<std::string, std::pair<std::vector<std::uint64_t>, tensor::GgmlDType>>> tensors;
};

tensor::GgufHeader write_and_parse(const Model& m, std::string& bytes) {
    gguf_writer::GgufWriter w;
    w.add("general.architecture", GgufValue(m.arch));
    for (const auto& [k, v] : m.metadata) w.add(k, v);
    for (const auto& [name, spec] : m.tensors) {
        const auto& [dims, type] = spec;
        std::uint64_t elems = 1;
        for (auto d : dims) elems *= d;
        const std::size_t size = elems / tensor::ggml_block_size(type) * tensor::ggml_type_size(type);
        w.add_raw_tensor({name, dims, tensor::gguf_type_id(type), std::string(size, '\0')});
    }
    bytes = w.bytes();
    return tensor::parse_gguf(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
}

using tensor::GgmlDType;

Model qwen2(std::uint32_t layers, bool tied) {
    Model m{"qwen2", {{"qwen2.block_count", GgufValue(layers)}, {"qwen2.attention.head_count", GgufValue(16u)}}, {}};
    const std::uint64_t h = 2048;
    for (const char* n : {"attn_norm.weight", "ffn_norm.weight"}) m.tensors.push_back({std::string("blk.0.") + n, {{h}, GgmlDType::F32}});
    m.tensors.push_back({"blk.0.attn_q.weight", {{h, h}, GgmlDType::Q4K}});
    for (const char* n : {"attn_k.weight", "attn_v.weight", "attn_output.weight", "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"})
        m.tensors.push_back({std::string("blk.0.") + n, {{256, 4}, GgmlDType::Q8_0}});
    for (const char* n : {"attn_q.bias", "attn_k.bias", "attn_v.bias"}) m.tensors.push_back({std::string("blk.0.") + n, {{64}, GgmlDType::F16}});
    // Counted at 4 bytes whatever their type.
    m.tensors.push_back({"token_embd.weight", {{256, 10}, GgmlDType::Q8_0}});
    m.tensors.push_back({"output_norm.weight", {{h}, GgmlDType::Q8_0}});
    if (!tied) m.tensors.push_back({"output.weight", {{256, 10}, GgmlDType::Q4K}});
    return m;
}

TEST(GgufSizeEstimator, HandComputedFigures) {
    std::string bytes;
    const Model m = qwen2(36, false);
    const tensor::GgufHeader header = write_and_parse(m, bytes);
    const GgufSizeEstimator est{gguf_tensor_lookup({&header}), header.metadata, "qwen2"};
    const std::uint64_t q8 = 1024 / 32 * 34;
    const std::uint64_t per_layer = 2 * 2048 * 4 + 2359296 + 6 * q8 + 3 * 64 * 2;
    EXPECT_EQ(est.layer_weight_bytes(), std::vector<std::uint64_t>(36, per_layer));
    EXPECT_EQ(est.unmapped_weight_bytes(), 2560u * 4 + 2048u * 4 + 2560u / 256 * 144);

    const Model tied = qwen2(0, true);
    const tensor::GgufHeader tied_header = write_and_parse(tied, bytes);
    const GgufSizeEstimator tied_est{gguf_tensor_lookup({&tied_header}), tied_header.metadata, "qwen2"};
    EXPECT_TRUE(tied_est.layer_weight_bytes().empty());
    EXPECT_EQ(tied_est.unmapped_weight_bytes(), 2560u * 4 + 2048u * 4 + 2560u / 32 * 34);

    // Shards are searched in order: the first that holds a name answers for it.
    std::string second_bytes;
    Model second{"qwen2", {}, {{"blk.0.attn_q.weight", {{256}, GgmlDType::F32}}, {"output.weight", {{256}, GgmlDType::F32}}}};
    const tensor::GgufHeader second_header = write_and_parse(second, second_bytes);
    const GgufSizeEstimator sharded{gguf_tensor_lookup({&tied_header, &second_header}), tied_header.metadata, "qwen2"};
    EXPECT_EQ(sharded.tensor_info("blk.0.attn_q.weight").dtype, GgmlDType::Q4K);
    EXPECT_TRUE(sharded.has_output_weight());

    using Params = device_map::AutoDeviceMapParams;
    EXPECT_EQ(est.mapped_peak_activation_elems(Params{Params::Text{4096, 1}}), 16384u);
    EXPECT_EQ(est.mapped_peak_activation_elems(Params{Params::Text{512, 1}}), 8192u);
    EXPECT_EQ(error_of([&] { est.mapped_peak_activation_elems(Params{Params::Multimodal{}}); }),
              "Expected text AutoDeviceMapParams for this model!");
}

TEST(GgufSizeEstimator, LlamaExpertsAndRefusals) {
    auto llama = [](std::optional<GgufValue> experts, bool stacked, std::optional<std::size_t> missing_down) {
        Model m{"llama", {{"llama.block_count", GgufValue(2u)}}, {}};
        if (experts) m.metadata.emplace_back("llama.expert_count", *experts);
        for (const char* n : {"attn_norm.weight", "ffn_norm.weight", "attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"})
            m.tensors.push_back({std::string("blk.0.") + n, {{32}, GgmlDType::F32}});
        for (const char* n : {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"})
            m.tensors.push_back({std::string("blk.0.") + n, {{1000}, GgmlDType::F32}});
        m.tensors.push_back({"blk.0.ffn_gate_inp.weight", {{8}, GgmlDType::F32}});
        if (stacked)
            for (const char* n : {"ffn_gate_exps.weight", "ffn_down_exps.weight", "ffn_up_exps.weight"})
                m.tensors.push_back({std::string("blk.0.") + n, {{100}, GgmlDType::F32}});
        else
            for (std::size_t i = 0; i < 8; ++i)
                for (const char* part : {"ffn_gate.", "ffn_down.", "ffn_up."}) {
                    if (missing_down == i && std::string(part) == "ffn_down.") continue;
                    m.tensors.push_back({"blk.0." + std::string(part) + std::to_string(i) + ".weight", {{10}, GgmlDType::F32}});
                }
        return m;
    };
    struct Case {
        std::string name;
        Model model;
        std::uint64_t per_layer;
        std::string error;
    };
    const std::uint64_t attn = 6 * 32 * 4;
    const Case cases[] = {
        {"no expert count", llama(std::nullopt, false, std::nullopt), attn + 3 * 4000, ""},
        {"one expert", llama(GgufValue(std::uint8_t{1}), false, std::nullopt), attn + 3 * 4000, ""},
        {"stacked experts", llama(GgufValue(8u), true, std::nullopt), attn + 32 + 3 * 400, ""},
        {"experts one by one", llama(GgufValue(std::uint64_t{8}), false, std::nullopt), attn + 32 + 24 * 40, ""},
        {"expert 5 without down projection", llama(GgufValue(8u), false, 5), 0,
         "Cannot find tensor info for blk.0.ffn_down.5.weight"},
        {"signed expert count", llama(GgufValue(std::int32_t{8}), false, std::nullopt), 0,
         "not a u64 or upcastable to u64 I32(8)"},
    };
    for (const Case& c : cases) {
        std::string bytes;
        const tensor::GgufHeader header = write_and_parse(c.model, bytes);
        const GgufSizeEstimator est{gguf_tensor_lookup({&header}), header.metadata, "llama"};
        std::string got = error_of([&] {
            EXPECT_EQ(est.layer_weight_bytes(), std::vector<std::uint64_t>(2, c.per_layer)) << c.name;
        });
        EXPECT_EQ(got, c.error) << c.name;
    }

    std::string bytes;
    Model phi2{"phi2", {{"phi2.block_count", GgufValue(std::uint64_t{2})}},
               {{"token_embd.weight", {{4}, GgmlDType::F32}}, {"output_norm.weight", {{4}, GgmlDType::F32}}}};
    const tensor::GgufHeader header = write_and_parse(phi2, bytes);
    const GgufSizeEstimator phi{gguf_tensor_lookup({&header}), header.metadata, "phi2"};
    EXPECT_EQ(error_of([&] { phi.unmapped_weight_bytes(); }), "Cannot find tensor info for output_norm.bias");
    EXPECT_EQ(error_of([&] { phi.repeating_layer_count(); }), "not a u32 U64(2)");
    const GgufSizeEstimator falcon{gguf_tensor_lookup({&header}), header.metadata, "falcon"};
    EXPECT_EQ(error_of([&] { falcon.unmapped_weight_bytes(); }), "not implemented");
    EXPECT_EQ(error_of([&] { falcon.layer_weight_bytes(); }), "not implemented");
}

}  // namespace
}  // namespace velto_nimbrel_core::utils
