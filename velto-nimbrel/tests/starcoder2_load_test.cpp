// A tiny random StarCoder2 checkpoint in a fake hub repository loads through
// the text model builder with the architecture read from config.json, an
// automatic device map and in-situ Q8_0: the loader's list names exactly the
// checkpoint's projections (the MLP's c_fc among them), each of them becomes
// a Q8_0 layer, and the engine answers a chat request.

#include "velto-nimbrel/text_model_builder.hpp"

#include "platform/tensor/quantized/ggml_dtype.hpp"
#include "platform/tensor/random.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/engine_handle.hpp"
#include "velto-nimbrel-core/models/starcoder2/model.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_pipeline.hpp"
#include "velto-nimbrel-core/pipeline/testing/tiny_model.hpp"
#include "velto-nimbrel-core/request.hpp"
#include "velto-nimbrel-core/response.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"
#include "velto-nimbrel-quant/distributed/layers.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/pending_layer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace velto_nimbrel {
namespace {

namespace fs = std::filesystem;
using velto_nimbrel_core::pipeline::testing::tokenizer_json;
using tensor::DType;
using tensor::Tensor;

constexpr std::size_t kVocab = 48, kHidden = 64, kInter = 96, kLayers = 2, kHeads = 4, kKv = 2, kHeadDim = 16;

const std::string kConfig = fmt::format(R"({{"architectures": ["Starcoder2ForCausalLM"], "vocab_size": {},
    "hidden_size": {}, "intermediate_size": {}, "num_hidden_layers": {}, "num_attention_heads": {},
    "num_key_value_heads": {}, "hidden_act": "gelu_pytorch_tanh", "max_position_embeddings": 128,
    "norm_epsilon": 1e-05, "rope_theta": 100000.0, "use_bias": true, "sliding_window": 16,
    "bos_token_id": 1, "eos_token_id": 2}})",
                                        kVocab, kHidden, kInter, kLayers, kHeads, kKv);

const char* const kProjections[] = {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
                                    "self_attn.o_proj", "mlp.c_fc",         "mlp.c_proj"};

std::map<std::string, Tensor> checkpoint() {
    std::vector<std::pair<std::string, tensor::Shape>> specs{{"model.embed_tokens.weight", {kVocab, kHidden}},
                                                             {"model.norm.weight", {kHidden}},
                                                             {"model.norm.bias", {kHidden}}};
    const std::size_t outs[] = {kHeads * kHeadDim, kKv * kHeadDim, kKv * kHeadDim, kHidden, kInter, kHidden};
    const std::size_t ins[] = {kHidden, kHidden, kHidden, kHeads * kHeadDim, kHidden, kInter};
    for (std::size_t l = 0; l < kLayers; ++l) {
        for (std::size_t p = 0; p < std::size(kProjections); ++p) {
            const std::string n = fmt::format("model.layers.{}.{}", l, kProjections[p]);
            specs.push_back({n + ".weight", {outs[p], ins[p]}});
            specs.push_back({n + ".bias", {outs[p]}});
        }
        for (const char* n : {"input_layernorm", "post_attention_layernorm"})
            for (const char* part : {"weight", "bias"}) specs.push_back({fmt::format("model.layers.{}.{}.{}", l, n, part), {kHidden}});
    }
    tensor::Generator g(29);
    std::map<std::string, Tensor> out;
    for (const auto& [name, shape] : specs) {
        const bool norm = name.find("norm") != std::string::npos;
        out.emplace(name, tensor::randn(shape, norm ? 1.0 : 0.0, norm ? 0.1 : 0.15, DType::F32, &g));
    }
    return out;
}


TEST(Starcoder2Load, DetectedAutoMappedQ8_0QuantisesTheListedProjectionsAndAnswers) {
    pv_testing::TempDir dir;
    core::utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "cache").string());
    env.set("HF_HOME", (dir / "home").string());
    env.set("HF_TOKEN", std::nullopt);
    env.set("NIMBREL_NO_MMAP", std::nullopt);
    const fs::path repo = dir / "repos" / "tiny" / "starcoder2";
    fs::create_directories(repo);
    const auto tensors = checkpoint();
    tensor::save_safetensors(tensors, repo / "model.safetensors");
    pv_testing::write_text(repo / "config.json", kConfig);
    pv_testing::write_text(repo / "tokenizer.json", tokenizer_json(kVocab));
    pv_testing::write_text(repo / "tokenizer_config.json",
                           R"({"bos_token": "<s>", "eos_token": "</s>",
                               "chat_template": "{% for m in messages %}{{ m['content'] }}{% endfor %}"})");
    fake_hub::FakeHub hub({.root = dir / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
    env.set("HF_ENDPOINT", hub.endpoint());

    // The loader's list names every projection weight and bias, and nothing else.
    const auto list = core::normal_arch_loader(std::nullopt)->immediate_isq_patterns(kConfig);
    std::set<std::string> chosen, want;
    for (const auto& [name, t] : tensors)
        for (const auto& p : list)
            if (p.search(name)) chosen.insert(name);
    for (std::size_t l = 0; l < kLayers; ++l)
        for (const char* p : kProjections)
            for (const char* part : {"weight", "bias"}) want.insert(fmt::format("model.layers.{}.{}.{}", l, p, part));
    EXPECT_EQ(chosen, want);

    TextModelBuilder b("tiny/starcoder2");
    b.token_source = TokenSource{TokenSource::NoToken{}};
    b.isq.value = IsqType::Q8_0;
    core::SharedPipeline pipeline = b.load();
    {
        auto guard = pipeline->lock();
        auto* normal = dynamic_cast<core::pipeline::normal::NormalPipeline*>(&*guard);
        ASSERT_TRUE(normal);
        auto* model = dynamic_cast<core::models::starcoder2::Starcoder2Model*>(&normal->model());
        ASSERT_TRUE(model);
        const auto layers = model->quantizable_layers();
        ASSERT_EQ(layers.size(), 1 + 6 * kLayers);
        for (const auto& l : layers) {
            velto_nimbrel_quant::QuantMethodHandle layer = *l.slot;
            if (const auto* pending = dynamic_cast<const velto_nimbrel_quant::PendingIsqLayer*>(layer.get()))
                layer = pending->resolve();
            // A biased projection keeps its bias in the parallel wrapper around the quantised layer.
            if (const auto* wrapper = dynamic_cast<const velto_nimbrel_quant::ParallelWrapper*>(layer.get()))
                layer = wrapper->inner();
            const auto* q = dynamic_cast<const velto_nimbrel_quant::GgufMatMul*>(layer.get());
            ASSERT_TRUE(q && q->qweight()) << layer->debug_string();
            EXPECT_EQ(q->qweight()->dtype(), tensor::GgmlDType::Q8_0) << layer->debug_string();
        }
    }

    auto handle = b.start(std::move(pipeline));
    auto [tx, rx] = runtime::channel<core::Response>(1);
    core::GenerationRequest g;
    g.payload = core::ChatMessagesPayload{
        core::ChatMessages{json::Value::object({{"role", "user"}, {"content", "w3 w17 w9 w30 w11"}})}, {}, {}};
    g.sampling.max_len = 6;
    g.sampling.temperature = 0.0;
    g.response_channel = tx;
    g.stream = false;
    ASSERT_TRUE(std::get<core::RequestSender>(handle->sender_for_model(std::nullopt)).send(core::Request::generate(std::move(g))));
    auto response = rx.recv();
    ASSERT_TRUE(response);
    auto result = core::into_result(std::move(*response));
    if (auto* failure = std::get_if<std::unique_ptr<core::ResponseFailure>>(&result))
        FAIL() << core::failure_message(**failure);
    const auto* done = std::get_if<core::ChatCompletion>(&std::get<core::ResponseAnswer>(result));
    ASSERT_TRUE(done);
    ASSERT_EQ(done->choices.size(), 1u);
    EXPECT_EQ(done->usage.prompt_tokens, 5u);
    EXPECT_GE(done->usage.completion_tokens, 1u);
    EXPECT_LE(done->usage.completion_tokens, 6u);
}

}  // namespace
}  // namespace velto_nimbrel
