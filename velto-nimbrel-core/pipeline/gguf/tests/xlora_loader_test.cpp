// The GGUF loader's adapter road: adapter files on disk (stored under their
// published names), the X-LoRA Llama built through the architecture table,
// the pipeline running the adapter step and resetting its request state.

#include "velto-nimbrel-core/pipeline/gguf/gguf_loader.hpp"
#include "velto-nimbrel-core/pipeline/gguf/gguf_pipeline.hpp"
#include "velto-nimbrel-core/pipeline/gguf/model_params.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/gguf_writer/tiny_models.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

namespace velto_nimbrel_core::pipeline::gguf {
namespace {

namespace fs = std::filesystem;
using tensor::Shape;
using tensor::Tensor;

struct F32 final : DtypeRequest {
    tensor::DType choose(const std::vector<const tensor::Device*>&) const override { return tensor::DType::F32; }
};

Tensor random(std::mt19937_64& g, std::vector<std::size_t> dims, float std) {
    std::normal_distribution<float> d(0.f, std);
    std::size_t n = 1;
    for (auto x : dims) n *= x;
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return tensor::from_vector(v, Shape(dims));
}

constexpr std::size_t kHidden = 256, kKv = 128, kLayers = 2;

class XLoraGgufLoader : public ::testing::Test {
protected:
    void SetUp() override {
        gguf_writer::TinyLlamaOptions o;
        o.matrices = tensor::GgmlDType::Q8_0;
        o.embedding = tensor::GgmlDType::Q8_0;
        o.head = tensor::GgmlDType::Q8_0;
        gguf_writer::write_tiny_llama(dir_ / "tiny.gguf", o);
        std::mt19937_64 g(9);
        std::map<std::string, std::uint64_t> layers;
        for (std::size_t n = 1; n <= 2; ++n) {
            std::map<std::string, Tensor> file;
            for (std::size_t l = 0; l < kLayers; ++l)
                for (const auto& [module, out] : {std::pair{"q_proj", kHidden}, std::pair{"v_proj", kKv}}) {
                    const std::string p = fmt::format("model.layers.{}.self_attn.{}", l, module);
                    if (n == 1) layers.emplace(p, layers.size());
                    file["base_model.model." + p + ".lora_A.weight"] = random(g, {4, kHidden}, 0.06f);
                    file["base_model.model." + p + ".lora_B.weight"] = random(g, {out, 4}, 0.3f);
                }
            tensor::save_safetensors(file, dir_ / fmt::format("a{}.safetensors", n));
        }
        tensor::save_safetensors({{"last.weight", random(g, {2, kHidden}, 1.f)}, {"last.bias", random(g, {2}, 1.f)}},
                                 dir_ / "xlora_classifier.safetensors");
        lora::LoraConfig config;
        config.r = 4;
        config.lora_alpha = 8;
        config.target_modules = {"q_proj", "v_proj"};
        auto& a = paths_.adapter_paths;
        a.kind = normal::AdapterPaths::Kind::XLora;
        a.adapter_configs.emplace();
        a.adapter_configs->push_back({{"1", "a1"}, config});
        a.adapter_configs->push_back({{"2", "a2"}, config});
        a.adapter_safetensors.emplace();
        a.adapter_safetensors->emplace_back("a1", dir_ / "a1.safetensors");
        a.adapter_safetensors->emplace_back("a2", dir_ / "a2.safetensors");
        a.classifier_path = dir_ / "xlora_classifier.safetensors";
        a.xlora_order.emplace().base_model_id = "base";
        a.xlora_order->layers = layers;
        lora::XLoraConfig x;
        x.hidden_size = kHidden;
        x.scaling_pass_value = 0.5;
        a.xlora_config = x;
        paths_.filenames = {dir_ / "tiny.gguf"};
    }

    GGUFLoader loader(AdapterKind kind, std::optional<std::size_t> freeze = std::nullopt) const {
        GgufLoaderSettings s;
        s.quantized_model_id = "tiny/llama-GGUF";
        s.kind = GgufLoaderSettings::quantized_gguf_kind();
        s.kind.tag = ModelKind::Tag::QuantizedAdapter;
        s.kind.adapter = kind;
        s.tgt_non_granular_index = freeze;
        return GGUFLoader(std::move(s));
    }

    static ErasedInputs prompt() {
        TextModelInputs in;
        in.input_ids = tensor::from_vector<std::uint32_t>({5, 270, 31, 300}, {1, 4});
        in.seqlen_offsets = {0};
        in.context_lens = {{3, 1}};
        return ErasedInputs::of(std::move(in));
    }

    static Tensor logits_of(ForwardResult r) { return std::get<CausalGenerationResult>(std::move(r)).logits; }

    pv_testing::TempDir dir_;
    normal::LocalModelPaths paths_;
    F32 f32_;
};

TEST_F(XLoraGgufLoader, LoadsAndStepsThroughTheAdapterModel) {
    GgufLoadOptions options;
    options.silent = true;
    SharedPipeline shared = loader(AdapterKind::XLora, 0).load_from_paths(paths_, f32_, options, gguf_model_table());
    auto guard = shared->lock();
    EXPECT_TRUE(guard->metadata()->is_xlora);
    ASSERT_EQ(guard->cache().kind(), velto_nimbrel_core::ModelCache::Kind::Full);
    const Tensor got = logits_of(guard->run_forward(prompt(), false));

    // The same model built directly from the same files gives the same step.
    auto files = velto_nimbrel_core::gguf::open_gguf_shards(paths_.filenames);
    const AdapterParams adapters = load_quantized_adapter_builders(paths_, tensor::Device::cpu(), true, true);
    auto direct = models::quantized_llama::xlora_quantized_llama_new_gguf(
        {files.content, tensor::Device::cpu(), nullptr, AttentionImplementation::Eager, tensor::DType::F32}, adapters);
    ASSERT_TRUE(direct.classifier);
    EXPECT_EQ(direct.classifier->n_lora_layers(), 4u);
    EXPECT_TRUE(direct.layers[1].wv.has_adapters());
    const Tensor ids = tensor::from_vector<std::uint32_t>({5, 270, 31, 300}, {1, 4});
    const Tensor want =
        models::quantized_llama::xlora_quantized_llama_forward(direct, ids, ids, {0}, {0}, false, std::nullopt, {{3, 1}});
    const std::vector<float> d = tensor::abs(got - want).contiguous().to_vec<float>();
    EXPECT_LE(*std::max_element(d.begin(), d.end()), 1e-5f);

    // The prompt step froze its scalings (target 0); a request reset drops them.
    auto& full = kv_cache::concrete(guard->cache()).full();
    EXPECT_TRUE(full.scalings_lock()->has_value());
    guard->reset_request_state();
    EXPECT_FALSE(full.scalings_lock()->has_value());
}

TEST_F(XLoraGgufLoader, PlainLoraMergesAndRefusalsNameTheirCause) {
    GgufLoadOptions options;
    options.silent = true;
    paths_.adapter_paths.xlora_config.reset();
    SharedPipeline shared = loader(AdapterKind::Lora).load_from_paths(paths_, f32_, options, gguf_model_table());
    EXPECT_FALSE(shared->lock()->metadata()->is_xlora);
    EXPECT_EQ(logits_of(shared->lock()->run_forward(prompt(), false)).dims(), (std::vector<std::size_t>{1, 1, 320}));

    // An X-LoRA load whose adapter files lack the classifier.
    paths_.adapter_paths.classifier_path.reset();
    try {
        loader(AdapterKind::XLora).load_from_paths(paths_, f32_, options, gguf_model_table());
        ADD_FAILURE() << "loaded";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("classifier"), std::string::npos) << e.what();
    }
}

// A quantised adapter model is never quantised in place: the load refuses an
// in-situ type before reading anything, and the pipeline refuses to requantise.
TEST_F(XLoraGgufLoader, AdapterModelsRefuseInSituQuantisation) {
    GgufLoadOptions options;
    options.silent = true;
    options.isq_type = velto_nimbrel_quant::IsqType::Q4K;
    normal::LocalModelPaths missing = paths_;
    missing.filenames = {dir_ / "absent.gguf"};
    try {
        loader(AdapterKind::XLora).load_from_paths(missing, f32_, options, gguf_model_table());
        ADD_FAILURE() << "loaded";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "You are trying to in-situ quantize a GGUF model. This will not do anything.");
    }
    options.isq_type.reset();
    SharedPipeline refused = loader(AdapterKind::XLora).load_from_paths(paths_, f32_, options, gguf_model_table());
    SharedPipeline untouched = loader(AdapterKind::XLora).load_from_paths(paths_, f32_, options, gguf_model_table());
    auto guard = refused->lock();
    try {
        guard->requantize(velto_nimbrel_quant::IsqType::Q4K);
        ADD_FAILURE() << "requantized";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "You are trying to in-situ requantize a GGML model. This will not do anything.");
    }
    const Tensor after = logits_of(guard->run_forward(prompt(), false));
    const Tensor want = logits_of(untouched->lock()->run_forward(prompt(), false));
    EXPECT_EQ(after.to_vec<float>(), want.to_vec<float>());
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::gguf
