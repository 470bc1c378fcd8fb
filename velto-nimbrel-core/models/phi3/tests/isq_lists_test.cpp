// The Phi-3 lists: what the text loader's immediate list quantises while
// loading, the model's own quantisable, importance-matrix and residual lists,
// and a Q4K model decoding as an F32 model over the dequantised weights.

#include "velto-nimbrel-core/models/phi3/model.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"

#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"
#include "velto-nimbrel-core/pipeline/loaders/isq_patterns.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/tensor/safetensors.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "platform/tensor/reduce.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace velto_nimbrel_core::models::phi3 {
namespace {

using namespace models::testing;

constexpr std::size_t kLayers = 2, kWidth = 256, kVocab = 64;

const std::string kConfig = fmt::format(R"({{"architectures": ["Phi3ForCausalLM"], "vocab_size": {},
    "hidden_act": "silu", "hidden_size": {}, "intermediate_size": 256, "num_hidden_layers": {},
    "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-05, "rope_theta": 10000.0,
    "max_position_embeddings": 64, "original_max_position_embeddings": 64, "tie_word_embeddings": false}})",
                                        kVocab, kWidth, kLayers);

TensorSpecs specs() {
    TensorSpecs s{{"model.embed_tokens.weight", {kVocab, kWidth}}, {"model.norm.weight", {kWidth}},
                  {"lm_head.weight", {kVocab, kWidth}}};
    for (std::size_t l = 0; l < kLayers; ++l) {
        const std::string p = fmt::format("model.layers.{}.", l);
        s.push_back({p + "self_attn.qkv_proj.weight", {(4 + 2 * 2) * 64, kWidth}});
        s.push_back({p + "self_attn.o_proj.weight", {kWidth, kWidth}});
        s.push_back({p + "mlp.gate_up_proj.weight", {512, kWidth}});
        s.push_back({p + "mlp.down_proj.weight", {kWidth, 256}});
        s.push_back({p + "input_layernorm.weight", {kWidth}});
        s.push_back({p + "post_attention_layernorm.weight", {kWidth}});
    }
    return s;
}

bool selected(const std::vector<velto_nimbrel_quant::Pattern>& list, const std::string& name) {
    for (const auto& p : list)
        if (p.search(name)) return true;
    return false;
}

// Greedy tokens: the prompt in one step, then `n` single-token steps.
std::vector<std::uint32_t> greedy(TextModel& m, std::vector<std::uint32_t> ids, std::size_t n) {
    const std::size_t prompt = ids.size();
    std::size_t pos = 0, step = prompt;
    for (std::size_t k = 0; k < n; ++k) {
        const std::vector<std::uint32_t> chunk(ids.begin() + pos, ids.begin() + pos + step);
        const Tensor t = tensor::from_vector(chunk, Shape{1, step});
        const Tensor logits = m.forward(t, {pos}, {{step - 1, 1}}, {pos + step}, std::nullopt, {});
        const auto next = tensor::argmax(logits.to_dtype(DType::F32).reshape({kVocab}), 0).to_dtype(DType::I64);
        ids.push_back(static_cast<std::uint32_t>(next.to_vec<std::int64_t>()[0]));
        pos += step;
        step = 1;
    }
    return std::vector<std::uint32_t>(ids.begin() + static_cast<std::ptrdiff_t>(prompt), ids.end());
}

TEST(Phi3IsqLists, ImmediateQ4KQuantisesExactlyTheListedLayers) {
    const auto loader = normal_arch_loader(NormalLoaderKind::Phi3);
    const auto list = loader->immediate_isq_patterns(kConfig);
    // The checkpoint's names: the projections and the head, never a norm or the embedding.
    std::set<std::string> chosen;
    for (const auto& [name, shape] : specs())
        if (selected(list, name)) chosen.insert(name);
    std::set<std::string> want{"lm_head.weight"};
    for (std::size_t l = 0; l < kLayers; ++l)
        for (const char* p : {"self_attn.qkv_proj", "self_attn.o_proj", "mlp.gate_up_proj", "mlp.down_proj"})
            want.insert(fmt::format("model.layers.{}.{}.weight", l, p));
    EXPECT_EQ(chosen, want);

    const Checkpoint ck(random_tensors(specs(), 41));
    std::unique_ptr<Phi3Model> m;
    {
        velto_nimbrel_quant::LoadScope scope(
            velto_nimbrel_quant::IsqSettingsRequest{velto_nimbrel_quant::IsqType::Q4K, list, {}, nullptr});
        m = phi3_model_new(kConfig, ck.weights(DType::F32), LoadingMetadata{}, AttentionImplementation::Eager);
        scope.finish();
    }
    const auto layers = m->quantizable_layers();
    ASSERT_EQ(layers.size(), 1 + 4 * kLayers);
    for (const auto& l : layers) EXPECT_EQ((*l.slot)->name(), "gguf") << (*l.slot)->debug_string();

    // The reference: an F32 model whose listed weights are the dequantised ones.
    auto tensors = ck.tensors;
    std::size_t at = 0;
    tensors["lm_head.weight"] = (*layers[at++].slot)->dequantize_weight().to_dtype(DType::F32);
    for (std::size_t l = 0; l < kLayers; ++l)
        for (const char* p : {"self_attn.qkv_proj", "self_attn.o_proj", "mlp.gate_up_proj", "mlp.down_proj"})
            tensors[fmt::format("model.layers.{}.{}.weight", l, p)] =
                (*layers[at++].slot)->dequantize_weight().to_dtype(DType::F32);
    const Checkpoint dequantised(tensors);
    auto reference =
        phi3_model_new(kConfig, dequantised.weights(DType::F32), LoadingMetadata{}, AttentionImplementation::Eager);
    // The quantised products round their activations to 8 bits, so greedy
    // tokens may part at a near-tie: the prompt step's logits are compared.
    const std::vector<std::uint32_t> prompt{1, 5, 9, 13, 2, 7};
    const std::size_t n = prompt.size(), start = 0;
    const Tensor ids = tensor::from_vector(prompt, Shape{1, n});
    auto logits = [&](TextModel& model) {
        return model.forward(ids, {start}, {{n - 1, 1}}, {n}, std::nullopt, {}).to_dtype(DType::F32).to_vec<float>();
    };
    const std::vector<float> got = logits(*m), ref = logits(*reference);
    ASSERT_EQ(got.size(), ref.size());
    double diff = 0, mag = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        diff = std::max(diff, std::abs(double(got[i]) - ref[i]));
        mag = std::max(mag, std::abs(double(ref[i])));
    }
    EXPECT_LT(diff, 0.15 * mag);
}

TEST(Phi3IsqLists, PositionsNamesAndResidualTensors) {
    const Checkpoint ck(random_tensors(specs(), 43));
    auto m = phi3_model_new(kConfig, ck.weights(DType::F32), LoadingMetadata{}, AttentionImplementation::Eager);
    const auto layers = m->quantizable_layers();
    ASSERT_EQ(layers.size(), 9u);
    EXPECT_EQ(layers[0].slot, &m->ends.lm_head);
    EXPECT_FALSE(layers[0].layer);
    for (std::size_t i = 0; i < kLayers; ++i) {
        const std::size_t b = 1 + 4 * i;
        EXPECT_EQ(layers[b].slot, &m->layers[i].self_attn.qkv_proj);
        EXPECT_EQ(layers[b + 1].slot, &m->layers[i].self_attn.o_proj);
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(layers[b + k].layer, std::optional<std::size_t>(i));
    }
    const auto again = m->quantizable_layers();
    for (std::size_t k = 0; k < layers.size(); ++k) EXPECT_EQ(again[k].slot, layers[k].slot);

    const auto names = m->imatrix_layer_names();
    ASSERT_EQ(names.size(), layers.size());
    EXPECT_FALSE(names[0]);
    EXPECT_EQ(names[1 + 4 * 1 + 2], std::optional<std::string>("blk.1.ffn_up.weight"));
    EXPECT_EQ(names[1], std::optional<std::string>("blk.0.attn_qkv.weight"));
    EXPECT_EQ(names[2], std::optional<std::string>("blk.0.attn_output.weight"));
    EXPECT_EQ(names[8], std::optional<std::string>("blk.1.ffn_down.weight"));

    std::set<std::string> residual;
    for (const auto& [name, t] : m->residual_tensors()) residual.insert(name);
    std::set<std::string> want{"model.embed_tokens.weight", "model.norm.weight"};
    for (std::size_t l = 0; l < kLayers; ++l) {
        want.insert(fmt::format("model.layers.{}.input_layernorm.weight", l));
        want.insert(fmt::format("model.layers.{}.post_attention_layernorm.weight", l));
    }
    EXPECT_EQ(residual, want);
}

TEST(Phi3IsqLists, RealMiniCheckpointNamesSelectEveryProjectionAndNothingElse) {
    const std::string text = base::read_file(std::string(PV_SOURCE_DIR) +
                                             "/velto-nimbrel-core/models/phi3/tests/phi-3.5-mini-instruct.json");
    const auto list = normal_arch_loader(NormalLoaderKind::Phi3)->immediate_isq_patterns(text);
    const std::size_t n = json::read<Config>(text).num_hidden_layers;
    std::size_t chosen = 0, names = 0;
    auto check = [&](const std::string& name, bool want) {
        ++names;
        chosen += selected(list, name) ? 1 : 0;
        EXPECT_EQ(selected(list, name), want) << name;
    };
    check("lm_head.weight", true);
    check("model.embed_tokens.weight", false);
    check("model.norm.weight", false);
    for (std::size_t l = 0; l < n; ++l) {
        for (const char* p : {"self_attn.qkv_proj", "self_attn.o_proj", "mlp.gate_up_proj", "mlp.down_proj"})
            check(fmt::format("model.layers.{}.{}.weight", l, p), true);
        for (const char* p : {"input_layernorm", "post_attention_layernorm"})
            check(fmt::format("model.layers.{}.{}.weight", l, p), false);
    }
    EXPECT_EQ(chosen, 1 + 4 * n);
    EXPECT_EQ(n, 32u);
}

// The model through the generic quantisation steps, with companion files.
class View final : public pipeline::isq::QuantizableModel {
public:
    explicit View(Phi3Model& m) : m_(m) {}
    pipeline::isq::QuantizableLayers quantizable_layers() override { return {m_.quantizable_layers(), m_.layer_mapper()}; }
    std::vector<std::optional<std::string>> imatrix_layer_names() const override { return m_.imatrix_layer_names(); }
    ResidualTensors residual_tensors() const override { return m_.residual_tensors(); }

private:
    Phi3Model& m_;
};

std::unique_ptr<Phi3Model> rebuild(const std::filesystem::path& residual, const std::filesystem::path& shard) {
    const auto filter = normal_arch_loader(NormalLoaderKind::Phi3)->isq_layer_patterns(kConfig);
    LoadingMetadata md;
    md.loading_isq = true;
    auto m = phi3_model_new(kConfig,
                            velto_nimbrel_quant::safetensors_mmap_load_b({residual}, DType::F32, tensor::Device::cpu(),
                                                                         {}, filter),
                            std::move(md), AttentionImplementation::Eager);
    View(*m).load_from_artifacts(tensor::Device::cpu(), nullptr, true, {shard});
    return m;
}

TEST(Phi3IsqLists, RebuiltFromItsUqffSetAloneDecodesAsTheQuantisedModel) {
    const Checkpoint ck(random_tensors(specs(), 47));
    auto m = phi3_model_new(kConfig, ck.weights(DType::F32), LoadingMetadata{}, AttentionImplementation::Eager);
    const std::filesystem::path out = ck.dir / "uqff" / "model.uqff";
    pipeline::isq::QuantizeRequest r;
    r.dtype = velto_nimbrel_quant::IsqType::Q8_0;
    r.silent = true;
    r.write_uqff = out;
    r.companion_files.config = kConfig;
    r.companion_files.tokenizer = std::make_shared<const tokenizers::Tokenizer>(tokenizers::Tokenizer::from_json(
        R"({"version":"1.0","model":{"type":"WordLevel","vocab":{"a":0},"unk_token":"a"}})"));
    View(*m).quantize(std::move(r));
    const std::vector<std::uint32_t> prompt{3, 8, 21, 4, 60};
    const auto want = greedy(*m, prompt, 9);

    const auto residual = out.parent_path() / "residual.safetensors", shard = out.parent_path() / "model-0.uqff";
    auto rebuilt = rebuild(residual, shard);
    for (const auto& l : rebuilt->quantizable_layers()) EXPECT_EQ((*l.slot)->name(), "gguf");
    EXPECT_EQ(greedy(*rebuilt, prompt, 9), want);

    // A residual file without one of its names fails the rebuild naming it.
    auto tensors = tensor::load_safetensors(residual);
    tensors.erase("model.layers.1.post_attention_layernorm.weight");
    const auto partial = ck.dir / "partial.safetensors";
    tensor::save_safetensors(tensors, partial);
    try {
        (void)rebuild(partial, shard);
        FAIL() << "rebuilt without a residual tensor";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("model.layers.1.post_attention_layernorm.weight"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::phi3
