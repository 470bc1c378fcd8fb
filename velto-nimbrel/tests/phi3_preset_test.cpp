// The prompt enhancer's Phi-3.5-mini preset end to end: a random BF16
// checkpoint of the preset's repository in a hub cache loads through the text
// model builder as the preset sets it (architecture from config.json,
// automatic device map, in-situ Q4K), every projection on Phi-3's list is a
// Q4K layer, and the engine answers a chat request. The narrow copy runs
// in one test program; the real shapes (7.6 GB written to a temporary folder)
// in a slow one.

#include "velto-nimbrel/tests/phi3_checkpoint.hpp"
#include "velto-nimbrel/text_model_builder.hpp"

#include "platform/tensor/quantized/ggml_dtype.hpp"
#include "platform/tensor/quantized/qtensor.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/engine_handle.hpp"
#include "velto-nimbrel-core/models/phi3/model.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_pipeline.hpp"
#include "velto-nimbrel-core/request.hpp"
#include "velto-nimbrel-core/response.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/pending_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace velto_nimbrel {
namespace {

namespace fs = std::filesystem;
using phi3_checkpoint::Phi3Shape;

constexpr const char* kRepo = "microsoft/Phi-3.5-mini-instruct";


// One chat request's whole answer.
core::ChatCompletion chat(core::EngineHandle& handle, const std::string& text, std::size_t max_tokens) {
    auto [tx, rx] = runtime::channel<core::Response>(1);
    core::GenerationRequest g;
    core::ChatMessages messages{json::Value::object({{"role", "user"}, {"content", text}})};
    g.payload = core::ChatMessagesPayload{std::move(messages), {}, {}};
    g.sampling.max_len = max_tokens;
    g.sampling.temperature = 0.0;
    g.response_channel = tx;
    g.stream = false;
    auto sender = handle.sender_for_model(std::nullopt);
    EXPECT_TRUE(std::holds_alternative<core::RequestSender>(sender));
    EXPECT_TRUE(std::get<core::RequestSender>(sender).send(core::Request::generate(std::move(g))));
    auto response = rx.recv();
    EXPECT_TRUE(response);
    if (!response) return {};
    auto result = core::into_result(std::move(*response));
    if (auto* failure = std::get_if<std::unique_ptr<core::ResponseFailure>>(&result)) {
        ADD_FAILURE() << core::failure_message(**failure);
        return {};
    }
    auto* done = std::get_if<core::ChatCompletion>(&std::get<core::ResponseAnswer>(result));
    EXPECT_TRUE(done);
    return done ? *done : core::ChatCompletion{};
}

void run_preset(const Phi3Shape& shape) {
    if (phi3_checkpoint::phi3_tokenizer_json().empty())
        GTEST_SKIP() << "tools/tokenizer_reference/node_modules is not installed";
    pv_testing::TempDir dir;
    velto_nimbrel_core::utils::testing::EnvGuard env;
    env.set("HF_HUB_CACHE", (dir / "hub").string());
    env.set("HF_HOME", (dir / "home").string());
    env.set("HF_TOKEN", std::nullopt);
    env.set("HF_ENDPOINT", "http://127.0.0.1:9");  // nothing may be fetched
    env.set("NIMBREL_NO_MMAP", std::nullopt);
    phi3_checkpoint::write_phi3_cache(dir / "hub", kRepo, shape, 35);

    // The preset's settings.
    TextModelBuilder b(kRepo);
    b.token_source = TokenSource{TokenSource::Literal{"hf_test"}};
    b.isq.value = IsqType::Q4K;
    core::SharedPipeline pipeline = b.load();
    {
        auto guard = pipeline->lock();
        auto* normal = dynamic_cast<core::pipeline::normal::NormalPipeline*>(&*guard);
        ASSERT_TRUE(normal);
        auto* model = dynamic_cast<core::models::phi3::Phi3Model*>(&normal->model());
        ASSERT_TRUE(model);
        const auto layers = model->quantizable_layers();
        ASSERT_EQ(layers.size(), 4 * shape.layers + 1);  // the head, then qkv, o, gate-up and down per layer
        // The weights the head and the first layer were quantised from are the
        // written values (from the checkpoint's own generator, not read back).
        const std::vector<std::string> checked = {"lm_head.weight", "model.layers.0.self_attn.qkv_proj.weight",
                                                  "model.layers.0.self_attn.o_proj.weight",
                                                  "model.layers.0.mlp.gate_up_proj.weight",
                                                  "model.layers.0.mlp.down_proj.weight"};
        const auto entries = phi3_checkpoint::phi3_tensors(shape);
        for (std::size_t i = 0; i < layers.size(); ++i) {
            // Every queued quantisation job has ended when the load returns.
            velto_nimbrel_quant::QuantMethodHandle ready = *layers[i].slot;
            if (const auto* pending = dynamic_cast<const velto_nimbrel_quant::PendingIsqLayer*>(ready.get())) {
                ASSERT_NE(pending->state_name(), "Pending");
                ready = pending->resolve();
            }
            const auto* q = dynamic_cast<const velto_nimbrel_quant::GgufMatMul*>(ready.get());
            ASSERT_TRUE(q && q->qweight()) << ready->debug_string();
            EXPECT_EQ(q->qweight()->dtype(), tensor::GgmlDType::Q4K) << ready->debug_string();
            if (i >= checked.size()) continue;
            SCOPED_TRACE(checked[i]);
            const auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == checked[i]; });
            ASSERT_NE(at, entries.end());
            const std::size_t rows = at->shape[0], cols = at->shape[1];
            std::vector<float> values(rows * cols);
            phi3_checkpoint::random_f32_values(static_cast<std::size_t>(at - entries.begin()), *at, 35, 0, values.size(),
                                               values.data());
            const tensor::QTensor want =
                tensor::QTensor::quantize(tensor::from_vector(values, tensor::Shape{rows, cols}), tensor::GgmlDType::Q4K);
            const auto got = q->qweight()->bytes();
            ASSERT_EQ(got.size(), want.bytes().size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want.bytes().begin()));
        }
    }
    auto handle = b.start(std::move(pipeline));
    const core::ChatCompletion answer = chat(*handle, "Describe a red fox in snow.", 6);
    ASSERT_EQ(answer.choices.size(), 1u);
    // "<|user|>\n" + the text + "<|end|>\n<|assistant|>\n"; random weights may end early.
    EXPECT_GT(answer.usage.prompt_tokens, 8u);
    EXPECT_GE(answer.usage.completion_tokens, 1u);
    EXPECT_LE(answer.usage.completion_tokens, 6u);
    EXPECT_TRUE(answer.choices[0].finish_reason == "length" || answer.choices[0].finish_reason == "stop")
        << answer.choices[0].finish_reason;
}

#ifndef PV_PHI3_REAL_SHAPE
TEST(Phi3Preset, NarrowCheckpointLoadsQuantisedAndAnswers) { run_preset(Phi3Shape::narrow()); }
#else
TEST(Phi3Preset, RealShapeCheckpointLoadsQuantisedAndAnswers) { run_preset(Phi3Shape::real()); }
#endif

}  // namespace
}  // namespace velto_nimbrel
