// Quantised-model parameters: the plain GGML entry point builds the Llama, and
// the adapter weights of X-LoRA-kind adapter files are read into one reader
// (classifier only for X-LoRA) with preload adapters in readers of their own.

#include "velto-nimbrel-core/pipeline/gguf/model_params.hpp"

#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::pipeline::gguf {
namespace {

namespace fs = std::filesystem;
using tensor::Tensor;

Tensor filled(std::vector<std::size_t> dims, float v) {
    std::size_t n = 1;
    for (auto d : dims) n *= d;
    return tensor::from_vector(std::vector<float>(n, v), tensor::Shape(dims));
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(ModelParams, TheGgmlEntryPointBuildsTheLlama) {
    tensor::GgmlContent content;
    content.hparams = {.n_vocab = 4, .n_embd = 32, .n_mult = 1, .n_head = 4, .n_layer = 0, .n_rot = 8, .ftype = 0};
    const auto q = [](std::vector<std::size_t> dims) { return tensor::QTensor::quantize(filled(dims, 0.5f), tensor::GgmlDType::F32); };
    content.tensors.emplace("tok_embeddings.weight", q({4, 32}));
    content.tensors.emplace("norm.weight", q({32}));
    content.tensors.emplace("output.weight", q({4, 32}));
    const auto m = load_from_ggml_params<models::quantized_llama::QuantizedLlama>(
        ModelParams::quantized(GgmlParams{std::move(content), 2, tensor::DType::F32}));
    EXPECT_EQ(m.max_seq_len, 4096u);
    EXPECT_EQ(m.hidden_size, 32u);
}

TEST(ModelParams, AdapterWeightsOfQuantisedModels) {
    pv_testing::TempDir dir;
    const std::string q_a = "base_model.model.model.layers.0.self_attn.q_proj.lora_A.weight";
    tensor::save_safetensors({{q_a, filled({2, 4}, 1.f)}}, dir / "a1.safetensors");
    tensor::save_safetensors({{q_a, filled({2, 4}, 2.f)}}, dir / "a2.safetensors");
    tensor::save_safetensors({{"internal_xlora_classifier.inner.0.weight", filled({3, 3}, 3.f)}},
                             dir / "xlora_classifier.safetensors");
    tensor::save_safetensors({{q_a, filled({2, 4}, 4.f)}}, dir / "pre.safetensors");
    pv_testing::write_text(dir / "pre.txt", "not weights");

    lora::LoraConfig config;
    config.r = 2;
    config.lora_alpha = 4;
    normal::LocalModelPaths paths;
    auto& a = paths.adapter_paths;
    a.kind = normal::AdapterPaths::Kind::XLora;
    a.adapter_configs.emplace();
    a.adapter_configs->push_back({{"1", "a1"}, config});
    a.adapter_configs->push_back({{"2", "a2"}, config});
    a.adapter_safetensors.emplace();
    a.adapter_safetensors->emplace_back("a1", dir / "a1.safetensors");
    a.adapter_safetensors->emplace_back("a2", dir / "a2.safetensors");
    a.classifier_path = dir / "xlora_classifier.safetensors";
    a.xlora_order.emplace().base_model_id = "base/model";

    for (const bool xlora : {false, true}) {
        SCOPED_TRACE(xlora ? "X-LoRA" : "LoRA");
        AdapterParams p = load_quantized_adapter_builders(paths, tensor::Device::cpu(), true, xlora);
        EXPECT_EQ(p.lora_config, &*a.adapter_configs) << "borrowed";
        EXPECT_EQ(p.ordering, &*a.xlora_order);
        EXPECT_FALSE(p.preload_adapters) << "absent, not empty";
        const std::string first = "model.layers.0.self_attn.q_proj.lora_A.1.weight";
        const std::string second = "model.layers.0.self_attn.q_proj.lora_A.2.weight";
        ASSERT_TRUE(p.weights.contains_tensor(first));
        ASSERT_TRUE(p.weights.contains_tensor(second));
        EXPECT_EQ(p.weights.get_unchecked_dtype(second, tensor::DType::F32).to_vec<float>()[0], 2.f);
        EXPECT_EQ(p.weights.contains_tensor("internal_xlora_classifier.inner.0.weight"), xlora);
    }

    a.lora_preload_adapter_info.emplace();
    a.lora_preload_adapter_info->insert({"pre", {dir / "pre.safetensors", config}});
    AdapterParams p = load_quantized_adapter_builders(paths, tensor::Device::cpu(), true, false);
    ASSERT_TRUE(p.preload_adapters);
    const auto& [weights, pre_config] = p.preload_adapters->at("pre");
    EXPECT_EQ(weights.get_unchecked_dtype("model.layers.0.self_attn.q_proj.lora_A.weight", tensor::DType::F32).to_vec<float>()[0], 4.f);
    EXPECT_EQ(pre_config.r, 2u);

    a.lora_preload_adapter_info->insert_or_assign("pre", std::pair{dir / "pre.txt", config});
    EXPECT_NE(error_of([&] { load_quantized_adapter_builders(paths, tensor::Device::cpu(), true, false); })
                  .find("Unexpected extension `txt`"),
              std::string::npos);
    a.lora_preload_adapter_info.reset();
    a.classifier_path.reset();
    EXPECT_NE(error_of([&] { load_quantized_adapter_builders(paths, tensor::Device::cpu(), true, true); }), "no error");
    a.adapter_safetensors.reset();
    EXPECT_NE(error_of([&] { load_quantized_adapter_builders(paths, tensor::Device::cpu(), true, false); }), "no error");
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::gguf
