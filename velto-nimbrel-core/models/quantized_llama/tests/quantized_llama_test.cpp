#include "velto-nimbrel-core/models/quantized_llama/model.hpp"
#include "velto-nimbrel-core/models/quantized_llama/layer_progress.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velto_nimbrel_core::models::quantized_llama {
namespace {

using tensor::GgmlDType;
using tensor::GgufValue;
namespace fs = std::filesystem;

fs::path temp_file(const std::string& name) { return tiny_text_model::temp_file("qllama", name); }

QuantizedLlama build(const fs::path& path, AttentionImplementation attn = AttentionImplementation::Eager) {
    return tiny_text_model::build_on_cpu(path, quantized_llama_from_gguf, attn);
}

TEST(QuantizedLlama, GreedyTokensMatchNaiveReference) {
    struct Case {
        const char* name;
        tiny_text_model::Options o;
        float tolerance = 0.05f;  // of the largest prompt logit
    };
    std::vector<Case> cases;
    {
        tiny_text_model::Options o;
        o.matrices = o.embedding = o.head = GgmlDType::F32;
        cases.push_back({"f32 blocks", o, 1e-4f});
    }
    cases.push_back({"q8_0 untied", {}});
    {
        tiny_text_model::Options o;
        o.matrices = GgmlDType::Q4K;
        o.embedding = GgmlDType::Q4K;
        o.head = GgmlDType::Q6K;
        o.seed = 7;
        cases.push_back({"q4k/q6k untied", o, 0.1f});
        o.tied = true;
        o.seed = 2;
        cases.push_back({"q4k tied", o, 0.1f});
    }
    {
        tiny_text_model::Options o;
        o.arch = "mistral3";
        o.seed = 3;
        cases.push_back({"mistral3 q8_0", o});
        o = {};
        o.experts = 4;
        o.experts_used = 2;
        o.seed = 4;
        cases.push_back({"packed experts q8_0", o});
    }
    const std::vector<std::uint32_t> prompt{5, 77, 140, 9, 260}, p2{33, 2, 301, 64, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = temp_file(fmt::format("greedy{}.gguf", &c - cases.data()));
        tiny_text_model::write(path, c.o);
        const tiny_text_model::Reference ref(path);
        QuantizedLlama m = build(path);
        auto forward = [&](const tensor::Tensor& ids, const auto& offsets, auto spans) {
            return quantized_llama_forward(m, ids, offsets, std::move(spans), std::nullopt);
        };
        tiny_text_model::expect_greedy_matches(forward, ref, {prompt, p2}, 17, c.tolerance,
                                               c.o.matrices == GgmlDType::F32);
        EXPECT_EQ(m.cache->lock()->caches[0].current_seq_len(), prompt.size() + 16);
    }
}

TEST(QuantizedLlama, BuildRecord) {
    tiny_text_model::Options o;
    o.tied = true;
    o.drop = {"llama.context_length", "llama.rope.freq_base"};
    const fs::path path = temp_file("record.gguf");
    tiny_text_model::write(path, o);
    const QuantizedLlama m = build(path);
    ASSERT_EQ(m.layers.size(), 2u);
    EXPECT_EQ(m.max_seq_len, 4096u);
    EXPECT_EQ(m.layers[0].head_dim, 64u);
    EXPECT_EQ(m.layers[0].attention_params.kv_groups, 2u);
    EXPECT_FLOAT_EQ(m.layers[0].attention_params.score_scale, 1.0f / std::sqrt(64.0f));
    EXPECT_EQ(m.layers[0].rotary, m.layers[1].rotary);
    EXPECT_EQ(m.layers[0].rotary->cos.dim(0), 4096u);
    EXPECT_EQ(m.output->dequantize_weight().dims(), (std::vector<std::size_t>{320, 256}));
}

TEST(TokenTable, RowsAreThoseOfTheWholeTableDequantised) {
    std::mt19937 g(3);
    std::normal_distribution<float> d(0.f, 1.f);
    std::vector<float> v(37 * 256);
    for (float& x : v) x = d(g);
    const tensor::Tensor dense = tensor::from_vector(v, tensor::Shape{37, 256});
    const std::vector<std::uint32_t> ids{0, 36, 5, 5, 17, 2};
    for (GgmlDType t : {GgmlDType::Q6K, GgmlDType::Q4K, GgmlDType::Q8_0, GgmlDType::F16, GgmlDType::F32}) {
        SCOPED_TRACE(tensor::ggml_dtype_name(t));
        const TokenTable table{tensor::QTensor::quantize(dense, t)};
        const tensor::Tensor whole = table.table.dequantize();
        const tensor::Tensor got = table.forward(tensor::from_vector(ids, tensor::Shape{2, 3}));
        ASSERT_EQ(got.dims(), (std::vector<std::size_t>{2, 3, 256}));
        const auto rows = got.to_vec<float>(), all = whole.to_vec<float>();
        for (std::size_t i = 0; i < ids.size(); ++i)
            for (std::size_t j = 0; j < 256; ++j) ASSERT_EQ(rows[i * 256 + j], all[ids[i] * 256 + j]) << i << " " << j;
    }
    const TokenTable table{tensor::QTensor::quantize(dense, GgmlDType::Q8_0)};
    EXPECT_THROW(table.forward(tensor::from_vector(std::vector<std::uint32_t>{3, 37}, tensor::Shape{1, 2})), base::Error);
    EXPECT_THROW(table.forward(tensor::from_vector(std::vector<float>{1}, tensor::Shape{1, 1})), base::Error);
}

TEST(QuantizedLlama, RefusedFiles) {
    const std::vector<tiny_text_model::RefusalCase> cases = {
        {"other architecture", {{"general.architecture", GgufValue("qwen2")}}, {},
         "Expected one of `[\"llama\", \"mistral3\"]` architectures, got `qwen2`."},
        {"missing key", {}, {"llama.block_count"}, "Tokenizer is missing required props"},
        {"mistyped key", {{"llama.block_count", GgufValue(1.5f)}}, {}, "`llama.block_count`"},
        {"no heads", {{"llama.attention.head_count", GgufValue(std::uint32_t{0})}}, {},
         "The attention head count is 0"},
        {"no kv heads", {{"llama.attention.head_count_kv", GgufValue(std::uint32_t{0})}}, {},
         "The attention KV head count is 0"},
        {"kv heads not dividing", {{"llama.attention.head_count_kv", GgufValue(std::uint32_t{3})}}, {},
         "The attention head count 4 is not a multiple of the KV head count 3"},
        {"head sizes differ",
         {{"llama.attention.key_length", GgufValue(std::uint32_t{64})},
          {"llama.attention.value_length", GgufValue(std::uint32_t{32})}},
         {},
         "Expected key_length == value_length, got 64 != 32"},
        {"missing tensor", {}, {"blk.1.attn_k.weight"}, "Cannot find tensor info for blk.1.attn_k.weight"},
        {"experts stated, dense tensors", {{"llama.expert_count", GgufValue(std::uint32_t{8})}}, {},
         "Cannot find tensor info for blk.0.ffn_gate_inp.weight"},
        {"paged attention", {}, {}, "Paged attention requires the CUDA or Metal feature flags.", true},
    };
    tiny_text_model::expect_refusals("qllama", {}, cases, [](const fs::path& p, bool paged) {
        build(p, paged ? AttentionImplementation::PagedAttention : AttentionImplementation::Eager);
    });
}

// Router rows given by hand: equal weights go to the lower expert index, and
// an expert id beyond the stacked experts is refused.
TEST(QuantizedLlama, ExpertRouting) {
    constexpr std::size_t kHidden = 8, kFfn = 8, kExperts = 4;
    auto linear = [](const std::vector<float>& w, std::size_t rows, std::size_t cols) {
        return velto_nimbrel_quant::GgufMatMul::create(
            tensor::QTensor::quantize(tensor::from_vector(w, tensor::Shape{rows, cols}), GgmlDType::F32));
    };
    std::mt19937_64 g(3);
    std::normal_distribution<float> nd(0.f, 0.5f);
    auto random = [&](std::size_t n) {
        std::vector<float> v(n);
        for (auto& x : v) x = nd(g);
        return v;
    };
    std::vector<std::vector<float>> gate, up, down;
    LlamaMoe moe;
    moe.experts_per_token = 2;
    for (std::size_t e = 0; e < kExperts; ++e) {
        gate.push_back(random(kFfn * kHidden));
        up.push_back(random(kFfn * kHidden));
        down.push_back(random(kHidden * kFfn));
        moe.experts.push_back({linear(gate[e], kFfn, kHidden), linear(down[e], kHidden, kFfn), linear(up[e], kFfn, kHidden)});
    }
    const std::vector<float> x = random(2 * kHidden);
    auto expert = [&](std::size_t e, const float* h) {
        std::vector<float> m(kFfn), out(kHidden, 0.f);
        for (std::size_t i = 0; i < kFfn; ++i) {
            double a = 0, b = 0;
            for (std::size_t c = 0; c < kHidden; ++c) a += gate[e][i * kHidden + c] * h[c], b += up[e][i * kHidden + c] * h[c];
            m[i] = float(a / (1 + std::exp(-a)) * b);
        }
        for (std::size_t r = 0; r < kHidden; ++r)
            for (std::size_t i = 0; i < kFfn; ++i) out[r] += down[e][r * kFfn + i] * m[i];
        return out;
    };
    struct Case {
        const char* name;
        std::vector<float> router;  // rows: experts (and more), columns: hidden
        std::size_t rows;
        std::vector<std::size_t> chosen;  // per token: the two experts, equal weights
        std::string error;
    };
    std::vector<float> zeros(kExperts * kHidden, 0.f), beyond((kExperts + 1) * kHidden, 0.f);
    for (std::size_t c = 0; c < kHidden; ++c) beyond[kExperts * kHidden + c] = 100.f * std::abs(x[c]) + 100.f;
    const std::vector<Case> cases = {
        {"all equal: the two lowest", zeros, kExperts, {0, 1}, ""},
        {"id beyond the experts", beyond, kExperts + 1, {}, "Expert 4 chosen by the router is beyond the 4 experts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        moe.router = linear(c.router, c.rows, kHidden);
        const auto input = tensor::from_vector(x, tensor::Shape{1, 2, kHidden});
        if (!c.error.empty()) {
            try {
                moe.forward(input);
                ADD_FAILURE() << "routed";
            } catch (const base::Error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        const auto got = moe.forward(input).flatten_all().to_vec<float>();
        for (std::size_t t = 0; t < 2; ++t) {
            const auto a = expert(c.chosen[0], x.data() + t * kHidden), b = expert(c.chosen[1], x.data() + t * kHidden);
            for (std::size_t r = 0; r < kHidden; ++r) EXPECT_NEAR(got[t * kHidden + r], 0.5f * (a[r] + b[r]), 1e-4f);
        }
    }
}

TEST(QuantizedLlama, MoeRefusals) {
    struct Case {
        const char* name;
        std::uint32_t used;
        std::set<std::string> drop;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"more used than experts", 5, {}, "5 experts per token asked of 4 experts"},
        {"packed down missing", 2, {"blk.0.ffn_down_exps.weight"}, "Cannot find tensor info for blk.0.ffn_down_exps.weight"},
        {"per-expert form", 2, {"blk.0.ffn_gate_exps.weight"}, "Cannot find tensor info for blk.0.ffn_gate.0.weight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tiny_text_model::Options o;
        o.experts = 4;
        o.experts_used = c.used;
        o.drop = c.drop;
        const fs::path path = temp_file("moe_refused.gguf");
        tiny_text_model::write(path, o);
        try {
            build(path);
            ADD_FAILURE() << "built";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}


TEST(QuantizedLlama, GreedyTokensMatchLlamaCpp) {
    tiny_text_model::expect_block_types_like_llama_cpp("qllama", {}, [](const fs::path& f) { return build(f); },
                                                       quantized_llama_forward);
    // Q4K/Q6K untied as well.
    tiny_text_model::Options o;
    o.matrices = o.embedding = GgmlDType::Q4K;
    o.head = GgmlDType::Q6K;
    o.seed = 2;
    tiny_text_model::expect_greedy_like_llama_cpp(fs::path(PV_SOURCE_DIR) / "tools" / "llama_oracle",
                                                  temp_file("oracle_untied.gguf"), o,
                                                  [](const fs::path& f) { return build(f); }, quantized_llama_forward);
}

}  // namespace
}  // namespace velto_nimbrel_core::models::quantized_llama

namespace velto_nimbrel_core::models {
namespace {

TEST(LayerProgress, YieldsTheRangeThenFinishes) {
    struct Case {
        std::size_t start, end;
        std::vector<std::size_t> yields;
    };
    const std::vector<Case> cases = {{0, 3, {0, 1, 2}}, {2, 4, {2, 3}}, {0, 0, {}}, {5, 2, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end);
        LayerProgress bar = layer_progress_iter("Loading repeating layers", utils::new_progress_group(), c.start, c.end);
        EXPECT_EQ(bar.length(), c.yields.size());
        std::vector<std::size_t> got;
        while (auto i = layer_progress_next(bar)) got.push_back(*i);
        EXPECT_EQ(got, c.yields);
        EXPECT_TRUE(bar.finished());
        EXPECT_FALSE(layer_progress_next(bar));
    }
    {
        const utils::ProgressSuppressionGuard silent(true);
        EXPECT_TRUE(layer_progress_iter("m", nullptr, 0, 2).hidden());
    }
    LayerProgress bar = layer_progress_iter("Loading repeating layers", nullptr, 0, 4);
    layer_progress_next(bar);
    EXPECT_EQ(bar.line().substr(0, 37), "Loading repeating layers: [00:00:00] ");
    EXPECT_NE(bar.line().find("[##########>-----------------------------] 1/4"), std::string::npos) << bar.line();
}

}  // namespace
}  // namespace velto_nimbrel_core::models
