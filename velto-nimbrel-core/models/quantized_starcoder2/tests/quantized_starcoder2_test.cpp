#include "velto-nimbrel-core/models/quantized_starcoder2/model.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::quantized_starcoder2 {
namespace {

using quantized_llama::AttentionImplementation;
using tensor::GgufValue;
namespace fs = std::filesystem;

tiny_text_model::Options starcoder2() {
    tiny_text_model::Options o;
    o.arch = "starcoder2";
    return o;
}

QuantizedStarcoder2Model build(const fs::path& path, bool paged = false) {
    return tiny_text_model::build_on_cpu(path, quantized_starcoder2_from_gguf,
                                         paged ? AttentionImplementation::PagedAttention : AttentionImplementation::Eager);
}

TEST(QuantizedStarcoder2, GreedyTokensMatchNaiveReference) {
    auto cases = tiny_text_model::block_type_cases(starcoder2(), false);
    auto o = starcoder2();
    o.drop = {"starcoder2.rope.freq_base"};  // the base is then 100000
    o.seed = 7;
    cases.push_back({"q8_0 default rope base", o});
    tiny_text_model::expect_cases_follow_reference("qsc2", cases, [](const fs::path& p) { return build(p); },
                                                   quantized_starcoder2_forward);
}

TEST(QuantizedStarcoder2, GreedyTokensMatchLlamaCpp) {
    tiny_text_model::expect_block_types_like_llama_cpp(
        "qsc2", starcoder2(), [](const fs::path& p) { return build(p); }, quantized_starcoder2_forward, false);
}

TEST(QuantizedStarcoder2, RopeBaseAndRecord) {
    struct Case {
        const char* name;
        std::map<std::string, GgufValue> set;
        std::set<std::string> drop;
        float base;
    };
    const std::vector<Case> cases = {
        {"given", {{"starcoder2.rope.freq_base", GgufValue(5000.f)}}, {}, 5000.f},
        {"absent", {}, {"starcoder2.rope.freq_base"}, 100000.f},
        {"as f64", {{"starcoder2.rope.freq_base", GgufValue(5000.0)}}, {}, 100000.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = starcoder2();
        o.set = c.set;
        o.drop = c.drop;
        const fs::path path = tiny_text_model::temp_file("qsc2", "record.gguf");
        tiny_text_model::write(path, o);
        auto files = gguf::open_gguf_shards({path});
        EXPECT_EQ(read_starcoder2_gguf_params(utils::GgufMetadata{"starcoder2", files.content.all_metadata})
                      .rope_freq_base,
                  c.base);
    }
    const fs::path path = tiny_text_model::temp_file("qsc2", "record.gguf");
    tiny_text_model::write(path, starcoder2());
    const QuantizedStarcoder2Model m = build(path);
    ASSERT_EQ(m.layers.size(), 2u);
    EXPECT_EQ(m.max_seq_len, 128u);
    EXPECT_FALSE(m.layers[0].attention_params.sliding_window.has_value());
    EXPECT_TRUE(m.layer_norm.has_value());
}

TEST(QuantizedStarcoder2, RefusedFiles) {
    const std::vector<tiny_text_model::RefusalCase> cases = {
        {"llama", {{"general.architecture", GgufValue("llama")}}, {}, "Expected `starcoder2` architecture, got `llama`."},
        {"only the rms epsilon",
         {{"starcoder2.attention.layer_norm_rms_epsilon", GgufValue(1e-5f)}},
         {"starcoder2.attention.layer_norm_epsilon"},
         "Tokenizer is missing required props"},
        {"context length as u64", {{"starcoder2.context_length", GgufValue(std::uint64_t{128})}}, {},
         "starcoder2.context_length"},
        {"kv heads not dividing", {{"starcoder2.attention.head_count_kv", GgufValue(std::uint32_t{3})}}, {},
         "The attention head count 4 is not a multiple of the KV head count 3"},
        {"tied", {}, {"output.weight"}, "Cannot find tensor info for output.weight"},
        {"no query bias", {}, {"blk.0.attn_q.bias"}, "Cannot find tensor info for blk.0.attn_q.bias"},
        {"no feed-forward norm bias", {}, {"blk.1.ffn_norm.bias"}, "Cannot find tensor info for blk.1.ffn_norm.bias"},
        {"paged attention", {}, {}, "Paged attention requires the CUDA or Metal feature flags.", true},
    };
    tiny_text_model::expect_refusals("qsc2", starcoder2(), cases,
                                     [](const fs::path& p, bool paged) { build(p, paged); });
}

}  // namespace
}  // namespace velto_nimbrel_core::models::quantized_starcoder2
